#include "pack_test_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

namespace packtest {

std::string pack_exe() { return OMBRIX_PACK_EXE; }

// Reads until the end and needs no size beforehand. Zero bytes are kept, because append is given
// the length.
std::string read_file(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  std::string data;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  close(fd);
  return data;
}

void write_file(const std::string &path, const std::string &data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. Empty data
  // skips the loop and leaves an empty file.
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) throw std::runtime_error("cannot write " + path);
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// The path must contain a slash: without one, rfind finds nothing and the whole path would be made
// a directory.
void put(const std::string &path, const std::string &data) {
  make_dirs(path.substr(0, path.rfind('/')));
  write_file(path, data);
}

void make_dirs(const std::string &path) {
  // Makes every prefix that ends before a slash, then the path itself: "/a/b" gives "/a" and
  // "/a/b". Starting at 1 skips the root. Errors are ignored because parents usually exist.
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

bool exists(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link counts as existing even when its target does
  // not.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string &path) {
  std::vector<std::string> names;
  DIR *d = opendir(path.c_str());
  // A directory that cannot be opened gives the same empty list as an empty one. The names come in
  // the order of readdir, so a caller that needs an order must sort them.
  if (!d) return names;
  while (const dirent *de = readdir(d))
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
      names.push_back(de->d_name);
  closedir(d);
  return names;
}

static void read_tree_into(const std::string &dir, const std::string &prefix,
                           std::map<std::string, std::string> &tree) {
  for (const std::string &name : list_dir(dir)) {
    const std::string path = dir + "/" + name, rel = prefix + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot examine " + path);
    if (S_ISDIR(st.st_mode)) {
      tree[rel] = "<dir>";
      read_tree_into(path, rel + "/", tree);
    } else {
      tree[rel] = S_ISREG(st.st_mode) ? read_file(path) : "<other>";
    }
  }
}

std::map<std::string, std::string> read_tree(const std::string &dir) {
  std::map<std::string, std::string> tree;
  read_tree_into(dir, "", tree);
  return tree;
}

std::string make_scratch_dir() {
  const char *env = std::getenv("TMPDIR");
  // A relative TMPDIR is passed over for /tmp, so the returned path stays valid in a process that
  // changes its directory.
  std::string templ = std::string(env && env[0] == '/' ? env : "/tmp") + "/pack_tests.XXXXXX";
  // mkdtemp replaces the X's in place and so needs a writable, terminated buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  return buf.data();
}

// Works below any depth: the tests build trees whose paths exceed PATH_MAX.
static void remove_at(int dir_fd, const std::string &name) {
  struct stat st;
  // Links are not followed: a link to a directory is removed itself and its target stays.
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(dir_fd, name.c_str(), 0);
    return;
  }
  fchmodat(dir_fd, name.c_str(), 0755, 0);  // directories a test made unreadable
  const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // The names are collected before anything is deleted, so removal does not disturb the running
    // readdir.
    std::vector<std::string> names;
    if (DIR *d = fdopendir(fd)) {
      while (const dirent *de = readdir(d))
        if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
          names.push_back(de->d_name);
      // The stream owns fd after fdopendir, so the children must be removed before closedir ends
      // it.
      for (const std::string &n : names) remove_at(dirfd(d), n);
      closedir(d);
    } else {
      close(fd);
    }
  }
  unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
}

void remove_tree(const std::string &path) { remove_at(AT_FDCWD, path); }

void write_deep(const std::string &base, const std::string &rel, const std::string &data) {
  int dir_fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  // Goes down one component at a time relative to an open directory, so no call sees the full
  // path: "a/b/f" makes and opens a, then b, and leaves "f" for the file. A directory that cannot
  // be opened turns dir_fd into -1, the later calls fail, and the throw at the end reports it.
  for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string component = rel.substr(start, slash - start);
    mkdirat(dir_fd, component.c_str(), 0755);
    const int next = openat(dir_fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(dir_fd);
    dir_fd = next;
  }
  const int fd =
      openat(dir_fd, rel.substr(start).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  close(dir_fd);
  if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
    throw std::runtime_error("cannot create " + rel);
  close(fd);
}

// Creates the application and output directories; the output file is only named, for the packer to
// write.
void ScratchApp::make_scratch_app(const std::string &out_name) {
  root = make_scratch_dir();
  app = root + "/app";
  out_dir = root + "/out";
  out = out_dir + "/" + out_name;
  make_dirs(app);
  make_dirs(out_dir);
}

std::string find_in_path(const std::string &name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char *p = std::getenv("PATH");
  std::string dirs = p ? p : "/usr/bin:/bin";
  size_t start = 0;
  // An empty entry stands for the current directory: "/a::/b" tries /a, then ".", then /b. The
  // first executable match wins.
  for (;;) {
    const size_t colon = dirs.find(':', start);
    const std::string dir =
        dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return "";
    start = colon + 1;
  }
}

RunResult run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
              const std::string &cwd) {
  const std::string dir = make_scratch_dir();
  // Files, unlike pipes, cannot fill up and block the child while the parent waits for it.
  const std::string out_path = dir + "/out", err_path = dir + "/err";
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // An empty value removes the variable, so a test cannot set one to the empty string. This
    // comes before execvp, which therefore searches the new PATH.
    for (const auto &kv : env) {
      if (kv.second.empty())
        unsetenv(kv.first.c_str());
      else
        setenv(kv.first.c_str(), kv.second.c_str(), 1);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit ends the child without running the exit handlers or flushing the output buffers it
    // inherited from the test program.
    _exit(127);
  }
  RunResult r;
  int status = 0;
  waitpid(pid, &status, 0);
  // As in a shell, death by a signal is 128 plus its number: signal 9 gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  remove_tree(dir);
  return r;
}

RunResult run_pack(const std::vector<std::string> &args,
                   const std::map<std::string, std::string> &env) {
  std::vector<std::string> argv{pack_exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, env);
}

// The same length and seed give the same bytes, and a longer result starts with the shorter one.
// Bits from 16 up are used because the low bits of such a generator repeat quickly. The 20 choices
// include the literal's own terminator, so zero comes up twice.
std::string pseudo_random(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Small alphabet: compressible, but not trivially.
    s[i] = static_cast<char>("ombrix-payload\n\0\x01\xfe\x80"[(x >> 16) % 20]);
  }
  return s;
}

// Expects valid UTF-8, since a sequence cut short would be read past its end. The bytes C3 A9 give
// 0xE9; F0 9F 98 80 give 0x1F600, which becomes the pair D83D DE00.
std::u16string u16(const std::string &utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char b = static_cast<unsigned char>(utf8[i]);
    uint32_t cp;
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

static uint64_t le(const std::string &d, size_t at, int bytes) {
  uint64_t v = 0;
  // Starts at the highest byte, so 34 12 gives 0x1234. The cast stops bytes above 0x7F from being
  // extended with sign bits.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  return v;
}

std::string parse_blob(const std::string &d, Blob &b) {
  // Two 8-byte sizes, the zero byte and the 8-byte trailer make 25 bytes around the table and the
  // stream. The entries are appended to b, so it must start out empty.
  if (d.size() < 25) return "blob shorter than header and trailer";
  b.table_size = le(d, 0, 8);
  b.stream_size = le(d, 8, 8);
  // Checking both sizes against the length first keeps the sum from wrapping around.
  if (b.table_size > d.size() || b.stream_size > d.size() ||
      25 + b.table_size + b.stream_size != d.size())
    return "the table and stream sizes do not account for the blob's length";
  size_t at = 16;
  const size_t end = 16 + b.table_size;
  bool last = false;
  while (!last) {
    // Flag 4 marks the last entry, so at least one entry is required. The checks keep `at` from
    // passing `end`, without which this subtraction would wrap.
    if (end - at < 12) return "entry table ends inside a record";
    BlobEntry e;
    e.flags = static_cast<uint32_t>(le(d, at, 4));
    e.size = le(d, at + 4, 8);
    at += 12;
    for (;;) {
      if (end - at < 2) return "name runs past the table";
      const char16_t u = static_cast<char16_t>(le(d, at, 2));
      at += 2;
      if (u == 0) break;
      e.name.push_back(u);
    }
    if (e.flags > 7) return "flags above 7";
    if (e.flags & 2) return "unexpected link entry";
    last = (e.flags & 4) != 0;
    b.entries.push_back(e);
  }
  if (at != end) return "bytes left after the last entry";
  b.frame = d.substr(end, b.stream_size);
  // The zero byte and the trailer are stored unchecked, for the caller to compare.
  b.zero_byte = static_cast<uint8_t>(d[end + b.stream_size]);
  b.trailer = le(d, end + b.stream_size + 1, 8);
  uint64_t total = 0;
  for (const BlobEntry &e : b.entries) total += e.size;
  b.content.assign(total + 1, '\0');  // one spare byte shows a frame that yields too much
  const size_t got =
      ZSTD_decompress(&b.content[0], b.content.size(), b.frame.data(), b.frame.size());
  if (ZSTD_isError(got)) return std::string("frame does not decode: ") + ZSTD_getErrorName(got);
  // One byte too many gives total + 1 here; a frame longer than that already failed above, as the
  // buffer was too small.
  if (got != total)
    return "frame yields " + std::to_string(got) + " bytes, entries need " + std::to_string(total);
  b.content.resize(total);
  return "";
}

bool has_file_open_in(int pid, const std::string &directory) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string &fd : list_dir(fds)) {
    char target[4096];
    const ssize_t length = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    if (std::string(target, static_cast<size_t>(length)).rfind(directory + "/", 0) == 0)
      return true;
  }
  return false;
}

int start_pack_until_it_writes(const std::string &app, const std::string &out,
                               const std::string &out_dir) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execl(pack_exe().c_str(), "ombrix-pack", "--blob-only", "--no-check", "--level", "22",
          "--threads", "0", app.c_str(), "main.so", "-o", out.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (!has_file_open_in(pid, out_dir)) {
    if (waitpid(pid, &status, WNOHANG) == pid) return -1;
    usleep(1000);
  }
  return pid;
}

size_t find_embedded_record(const std::string &exe) {
  constexpr size_t blob_offset = 256;
  for (size_t at = exe.find("OMBRIXR1"); at != std::string::npos;
       at = exe.find("OMBRIXR1", at + 1)) {
    if (at + blob_offset + 16 > exe.size()) continue;
    const uint64_t blob_size = le(exe, at + 8, 8);
    if (blob_size > exe.size() - at - blob_offset) continue;
    const uint64_t table = le(exe, at + blob_offset, 8);
    const uint64_t stream = le(exe, at + blob_offset + 8, 8);
    if (table < blob_size && stream < blob_size && 25 + table + stream == blob_size) return at;
  }
  return std::string::npos;
}

}  // namespace packtest
