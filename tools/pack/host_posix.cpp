// The packer's system operations on Linux and other POSIX systems: handles are file
// descriptors.
#include "host.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pack {

namespace {

void fill(const struct stat &st, NodeInfo *info) {
  info->kind = S_ISREG(st.st_mode)    ? NodeKind::Regular
               : S_ISDIR(st.st_mode)  ? NodeKind::Directory
               : S_ISLNK(st.st_mode)  ? NodeKind::Link
               : S_ISFIFO(st.st_mode) ? NodeKind::Fifo
               : S_ISSOCK(st.st_mode) ? NodeKind::Socket
               : S_ISCHR(st.st_mode)  ? NodeKind::CharDevice
               : S_ISBLK(st.st_mode)  ? NodeKind::BlockDevice
                                      : NodeKind::Other;
  info->size = static_cast<uint64_t>(st.st_size);
  info->device = st.st_dev;
  info->inode = st.st_ino;
}

void (*interruption_cleanup)() = nullptr;

// Runs inside a signal handler, so the cleanup may use async-signal-safe calls only. Restoring the
// default action and raising the signal again makes the process die of that signal, which is what
// its parent then sees.
void on_interruption(int sig) {
  if (interruption_cleanup) interruption_cleanup();
  signal(sig, SIG_DFL);
  raise(sig);
}

// There is room for one saved mask, so holds must not nest: a second one would save the already
// blocked mask, and the release would restore that.
sigset_t held_previous;

// Collects the absolute directories of one loader configuration file in their order and follows
// its includes. The depth limit ends files that include each other; a file that cannot be opened
// adds nothing.
void read_ld_so_conf(const std::string &path, int depth, std::vector<std::string> &dirs) {
  if (depth > 8) return;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find() gives npos and the whole line is kept.
    line = line.substr(0, line.find('#'));
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    if (line.compare(0, 8, "include ") == 0 || line.compare(0, 8, "include\t") == 0) {
      std::string pattern = line.substr(line.find_first_not_of(" \t", 8));
      if (pattern[0] != '/') pattern = path.substr(0, path.find_last_of('/')) + "/" + pattern;
      glob_t g;
      // glob() sorts its matches, so the included files are read in name order.
      if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) read_ld_so_conf(g.gl_pathv[i], depth + 1, dirs);
      globfree(&g);
    } else if (line[0] == '/') {
      dirs.push_back(line);
    }
  }
}

}  // namespace

std::vector<std::string> host_arguments(int argc, char **argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void host_prepare_streams() {}

std::string host_internal_path(const std::string &given) { return given; }

bool host_is_absolute(const std::string &path) { return !path.empty() && path[0] == '/'; }

std::string host_current_dir() {
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return "";
  return cwd;
}

std::string host_real_path(const std::string &path) {
  // With a null buffer realpath allocates the result, which has to be freed here.
  char *r = realpath(path.c_str(), nullptr);
  if (!r) return "";
  std::string out(r);
  std::free(r);
  return out;
}

std::string host_self_exe_path() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink writes no terminating null, so the string is built from the returned count.
  return std::string(buf, static_cast<size_t>(n));
}

int host_processor_count() {
  cpu_set_t set;
  // The affinity mask counts the processors this process may run on, which can be fewer than the
  // machine has. The number of online processors is the fallback, and the result is at least 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

bool host_stderr_is_terminal() { return isatty(2) == 1; }

std::string host_error_text(int err) { return std::strerror(err); }

bool host_stat(const std::string &path, bool follow_links, NodeInfo *info) {
  struct stat st;
  // lstat describes a link itself, stat its target; a dangling link therefore fails only when
  // links are followed.
  if ((follow_links ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return false;
  fill(st, info);
  return true;
}

int host_open_dir(const std::string &path) {
  return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int host_open_file(const std::string &path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int host_open_file_at(int dir, const std::string &name) {
  // O_NONBLOCK keeps the open from waiting when the member is a FIFO without a writer, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  return openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

int host_open_dir_at(int dir, const std::string &name) {
  // O_NOFOLLOW makes a link fail, so walking down a tree cannot leave it through a linked
  // directory.
  return openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool host_stat_at(int dir, const std::string &name, bool follow_links, NodeInfo *info) {
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return false;
  fill(st, info);
  return true;
}

bool host_fstat(int handle, NodeInfo *info) {
  struct stat st;
  if (fstat(handle, &st) != 0) return false;
  fill(st, info);
  return true;
}

bool host_list_dir(int dir, std::vector<std::string> *names) {
  // closedir() also closes the descriptor it was given, so it gets a duplicate and the caller's
  // handle stays open.
  const int list_fd = dup(dir);
  DIR *d = list_fd < 0 ? nullptr : fdopendir(list_fd);
  if (!d) {
    const int err = errno;
    if (list_fd >= 0) close(list_fd);
    errno = err;
    return false;
  }
  bool ok = true;
  for (;;) {
    // readdir() returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent *de = readdir(d);
    if (!de) {
      ok = errno == 0;
      break;
    }
    const std::string name = de->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  // closedir() may change errno, which still holds the reason of a failed read.
  const int err = errno;
  closedir(d);
  errno = err;
  return ok;
}

int host_close(int handle) { return close(handle); }

// Starts again when a signal interrupts the call before any byte is moved. The count may be
// smaller than asked, and 0 means the end of the file; the write and the positioned calls below
// retry in the same way.
int64_t host_read(int handle, void *data, size_t size) {
  for (;;) {
    const ssize_t n = read(handle, data, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

int64_t host_write(int handle, const void *data, size_t size) {
  for (;;) {
    const ssize_t n = write(handle, data, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

int64_t host_pread(int handle, void *data, size_t size, uint64_t offset) {
  for (;;) {
    const ssize_t n = pread(handle, data, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

int64_t host_pwrite(int handle, const void *data, size_t size, uint64_t offset) {
  for (;;) {
    const ssize_t n = pwrite(handle, data, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

int64_t host_position(int handle) { return lseek(handle, 0, SEEK_CUR); }

const void *host_map(int handle, size_t size) {
  // The mapping outlives the handle, which may be closed while the memory is in use. A size of 0
  // is refused by mmap and gives null.
  void *base = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, handle, 0);
  return base == MAP_FAILED ? nullptr : base;
}

void host_unmap(const void *base, size_t size) { munmap(const_cast<void *>(base), size); }

int host_create_file(const std::string &path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// mkostemp's six characters, and those of the names given to unnamed files.
constexpr char TEMP_NAME_LETTERS[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t TEMP_NAME_RANDOM = 6;

int host_create_temp_file(const std::string &prefix, std::string *path) {
  std::string templ = prefix + "XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  const int fd = mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return fd;
  *path = buf.data();
  // Held for the file's whole life: a later run takes only unheld temporaries for leftovers.
  flock(fd, LOCK_EX | LOCK_NB);
  return fd;
}

int host_create_unnamed_file(const std::string &directory) {
#ifdef O_TMPFILE
  const int fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) flock(fd, LOCK_EX | LOCK_NB);
  return fd;
#else
  (void)directory;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

bool host_name_unnamed_file(int handle, const std::string &prefix, unsigned mode,
                            std::string *path) {
  if (fchmod(handle, static_cast<mode_t>(mode)) != 0) return false;
  char own_entry[64];
  std::snprintf(own_entry, sizeof own_entry, "/proc/self/fd/%d", handle);
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[TEMP_NAME_RANDOM];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return false;
    std::string candidate = prefix;
    for (unsigned char byte : random) candidate += TEMP_NAME_LETTERS[byte % 62];
    if (linkat(AT_FDCWD, own_entry, AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      *path = candidate;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

void host_remove_stale_temps(const std::string &prefix) {
  const size_t slash = prefix.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : prefix.substr(0, slash + 1);
  const std::string start = prefix.substr(slash == std::string::npos ? 0 : slash + 1);
  DIR *listing = opendir(directory.c_str());
  if (listing == nullptr) return;
  const int directory_fd = dirfd(listing);
  while (struct dirent *entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() != start.size() + TEMP_NAME_RANDOM || name.compare(0, start.size(), start) != 0)
      continue;
    if (name.find_first_not_of(TEMP_NAME_LETTERS, start.size()) != std::string::npos) continue;
    struct stat st;
    if (fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != geteuid())
      continue;
    const int fd = openat(directory_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A live run holds its temporary locked; a killed one's lock went with it.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) unlinkat(directory_fd, name.c_str(), 0);
    close(fd);
  }
  closedir(listing);
}

bool host_replace(const std::string &from, const std::string &to) {
  // rename() is atomic but works only within one file system; across two it fails.
  return rename(from.c_str(), to.c_str()) == 0;
}

bool host_set_mode(const std::string &path, unsigned mode) {
  return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

// What a file created with open(..., 0666) would get.
unsigned host_new_file_mode() {
  // The mask can be read only by setting it, so it is 0 for a moment and must be put back at once.
  // A mask of 022 gives 0644.
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// unlink is async-signal-safe, and the plain char pointer means no string has to be allocated in
// the handler.
void host_remove_file_now(const char *path) { unlink(path); }

void host_on_interruption(void (*cleanup)()) {
  // Set before the handlers are installed, so that a signal arriving right after finds it.
  interruption_cleanup = cleanup;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_interruption;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void host_hold_interruptions() {
  sigset_t interruptions;
  sigemptyset(&interruptions);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interruptions, sig);
  // A blocked signal is not lost: it stays pending and is delivered when the saved mask comes
  // back.
  sigprocmask(SIG_BLOCK, &interruptions, &held_previous);
}

void host_release_interruptions() { sigprocmask(SIG_SETMASK, &held_previous, nullptr); }

bool host_create_temp_dir(const std::string &prefix, std::string *path) {
  std::string templ = prefix + "XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return false;
  *path = buf.data();
  return true;
}

bool host_make_dir_at(int dir, const std::string &name) {
  return mkdirat(dir, name.c_str(), 0777) == 0;
}

// Every file may be a program of the application, as the launcher unpacks it.
int host_create_file_at(int dir, const std::string &name) {
  return openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0777);
}

unsigned host_new_dir_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0777 & ~mask;
}

// rename() replaces an empty directory in one step.
bool host_move_dir(const std::string &from, const std::string &to) {
  return rename(from.c_str(), to.c_str()) == 0;
}

void host_remove_dir_now(const char *path) { rmdir(path); }

bool host_has_windows_names() { return false; }

// The directories of /etc/ld.so.conf (which ldconfig puts in its cache) and the loader's
// built-in ones, multiarch included.
std::vector<std::string> host_linux_library_dirs() {
  std::vector<std::string> dirs;
  // The configured directories come before the built-in ones; directories that are repeated or do
  // not exist are not filtered out.
  read_ld_so_conf("/etc/ld.so.conf", 0, dirs);
  for (const char *builtin : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64",
                              "/usr/lib64", "/lib", "/usr/lib"})
    dirs.push_back(builtin);
  return dirs;
}

}  // namespace pack
