// File helpers: whole-file reads and writes, and paths of the running packer.
#include "pack.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pack {

std::string errno_text(int err) { return std::strerror(err); }

void write_all(int fd, const void *data, size_t size, const std::string &what) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PackError(display(what) + ": cannot write: " + errno_text(errno));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void write_text_file(const std::string &path, const std::string &text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw PackError(display(path) + ": cannot create: " + errno_text(errno));
  try {
    write_all(fd, text.data(), text.size(), path);
  } catch (...) {
    close(fd);
    throw;
  }
  if (close(fd) != 0) throw PackError(display(path) + ": cannot write: " + errno_text(errno));
}

std::string read_file(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw PackError(display(path) + ": cannot open: " + errno_text(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      throw PackError(display(path) + ": cannot read: " + errno_text(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

void copy_file(const std::string &from, const std::string &to) {
  write_text_file(to, read_file(from));
}

std::string self_exe_path() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw PackError(std::string("/proc/self/exe: cannot read: ") + errno_text(errno));
  return std::string(buf, static_cast<size_t>(n));
}

std::string parent_dir(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool is_regular_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace pack
