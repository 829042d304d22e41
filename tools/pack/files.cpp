// File helpers: whole-file reads and writes, and paths of the running packer.
#include "pack.h"

#include "host.h"

#include <cerrno>

namespace pack {

std::string errno_text(int err) { return host_error_text(err); }

void write_all(int fd, const void *data, size_t size, const std::string &what) {
  const char *p = static_cast<const char *>(data);
  // One call may write only part of the data, so the loop goes on with the remainder; size 0 makes
  // no call at all.
  while (size > 0) {
    const int64_t n = host_write(fd, p, size);
    if (n < 0) throw PackError(display(what) + ": cannot write: " + errno_text(errno));
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void write_text_file(const std::string &path, const std::string &text) {
  HostHandle file(host_create_file(path));
  if (!file.is_open()) throw PackError(display(path) + ": cannot create: " + errno_text(errno));
  write_all(file.get(), text.data(), text.size(), path);
  if (file.close() != 0) throw PackError(display(path) + ": cannot write: " + errno_text(errno));
}

std::string read_file(const std::string &path) {
  const HostHandle file(host_open_file(path));
  if (!file.is_open()) throw PackError(display(path) + ": cannot open: " + errno_text(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const int64_t n = host_read(file.get(), buf, sizeof buf);
    if (n < 0) throw PackError(display(path) + ": cannot read: " + errno_text(errno));
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

std::string self_exe_path() {
  const std::string path = host_self_exe_path();
  if (path.empty())
    throw PackError(std::string("/proc/self/exe: cannot read: ") + errno_text(errno));
  return path;
}

// "a/b" gives "a", "/x" gives "/" and "x" gives "."; a trailing slash counts, so "a/b/" gives
// "a/b".
std::string parent_dir(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Links are followed, so a link to a regular file passes; a path that cannot be examined gives
// false.
bool is_regular_file(const std::string &path) {
  NodeInfo info;
  return host_stat(path, true, &info) && info.kind == NodeKind::Regular;
}

}  // namespace pack
