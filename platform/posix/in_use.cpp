// Which directories a running process uses, from /proc: one pass over this user's processes for
// all the directories asked at once, reading each one's working directory, open descriptors and
// mappings with fixed buffers. Marks can be lost (a process may close what it inherited); what a
// process has open, mapped or as its working directory it cannot hide from its own user.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_layer.h"

// The file system type of /proc (linux/magic.h).
constexpr long PROC_FILE_SYSTEM = 0x9fa0;
// At most this many directories are asked at once, which is more than a sweep takes.
constexpr size_t MOST_DIRECTORIES = 64;

namespace {

// The buffers of one pass, made once per call: a process's mappings are read in pieces this
// size, its descriptors listed through getdents64 into the second one.
struct ScanBuffers {
  char maps[65536];
  char entries[16384];
  char link[PATH_MAX];
};

struct Directories {
  std::string canonical[MOST_DIRECTORIES];
  bool *in_use;
  size_t count;
  size_t unused;  // not found in use yet: the pass ends early at 0
};

// The kernel's record of linux_dirent64.
struct DirectoryEntry {
  uint64_t inode;
  int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

bool is_at_or_below(const char *path, size_t length, const std::string &directory) {
  size_t size = directory.size();
  return length >= size && std::memcmp(path, directory.data(), size) == 0 &&
         (length == size || path[size] == '/');
}

// A path the kernel shows for a process ("... (deleted)" once the file is gone: still below).
void note_path(Directories *directories, const char *path, size_t length) {
  for (size_t i = 0; i < directories->count; ++i) {
    if (directories->in_use[i] || !is_at_or_below(path, length, directories->canonical[i]))
      continue;
    directories->in_use[i] = true;
    --directories->unused;
  }
}

void note_link(Directories *directories, int directory, const char *name, ScanBuffers *buffers) {
  ssize_t length = readlinkat(directory, name, buffers->link, sizeof buffers->link);
  if (length > 0 && static_cast<size_t>(length) < sizeof buffers->link)
    note_path(directories, buffers->link, static_cast<size_t>(length));
}

void note_descriptors(Directories *directories, int process, ScanBuffers *buffers) {
  int listing = openat(process, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  for (;;) {
    long got = syscall(SYS_getdents64, listing, buffers->entries, sizeof buffers->entries);
    if (got <= 0) break;
    for (long at = 0; at < got && directories->unused > 0;) {
      const auto *entry = reinterpret_cast<const DirectoryEntry *>(buffers->entries + at);
      at += entry->length;
      if (entry->name[0] != '.') note_link(directories, listing, entry->name, buffers);
    }
  }
  close(listing);
}

// A line of maps: "start-end perms offset dev inode   path"; only a path starts with "/" after
// a space (a named anonymous mapping is "[anon:...]").
void note_mapping(Directories *directories, const char *line, size_t length) {
  const char *slash = static_cast<const char *>(std::memchr(line, '/', length));
  if (slash == nullptr || slash == line || slash[-1] != ' ') return;
  note_path(directories, slash, length - static_cast<size_t>(slash - line));
}

void note_mappings(Directories *directories, int process, ScanBuffers *buffers) {
  int maps = openat(process, "maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return;
  size_t filled = 0;
  for (;;) {
    ssize_t got = read(maps, buffers->maps + filled, sizeof buffers->maps - filled);
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
    size_t start = 0;
    while (start < filled) {
      auto *end = static_cast<char *>(std::memchr(buffers->maps + start, '\n', filled - start));
      if (end == nullptr) break;
      note_mapping(directories, buffers->maps + start,
                   static_cast<size_t>(end - (buffers->maps + start)));
      start = static_cast<size_t>(end - buffers->maps) + 1;
    }
    // A line cannot outgrow the buffer (a path is below PATH_MAX); the rest waits for more.
    std::memmove(buffers->maps, buffers->maps + start, filled - start);
    filled -= start;
    if (filled == sizeof buffers->maps) filled = 0;
  }
  close(maps);
}

bool is_process_name(const char *name) {
  if (name[0] == 0) return false;
  for (; *name != 0; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

void note_process(Directories *directories, int proc, const char *name, ScanBuffers *buffers) {
  // /proc/<pid> belongs to the process's user; another user's descriptors are not ours to read,
  // and the owner costs one call.
  struct stat status = {};
  if (fstatat(proc, name, &status, 0) != 0 || status.st_uid != geteuid()) return;
  int process = openat(proc, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (process < 0) return;  // ended meanwhile
  note_link(directories, process, "cwd", buffers);
  if (directories->unused > 0) note_mappings(directories, process, buffers);
  if (directories->unused > 0) note_descriptors(directories, process, buffers);
  close(process);
}

// /proc as this process's own: the process file system, which knows this process. A directory
// in its place (no /proc mounted in a container) would show nobody using anything.
int open_own_proc() {
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return -1;
  struct statfs file_system = {};
  char self[32] = {0};
  char expected[32];
  std::snprintf(expected, sizeof expected, "%ld", static_cast<long>(getpid()));
  if (fstatfs(proc, &file_system) != 0 || file_system.f_type != PROC_FILE_SYSTEM ||
      readlinkat(proc, "self", self, sizeof self - 1) <= 0 || std::strcmp(self, expected) != 0) {
    close(proc);
    return -1;
  }
  return proc;
}

// Every process of /proc but this one, until each directory is found in use.
bool scan_processes(Directories *directories, ScanBuffers *buffers) {
  int proc = open_own_proc();
  if (proc < 0) return false;
  char own[32];
  std::snprintf(own, sizeof own, "%ld", static_cast<long>(getpid()));
  // The listing's names are copied out before a process is read: the same buffer lists its fds.
  char listing[sizeof buffers->entries];
  for (;;) {
    long got = syscall(SYS_getdents64, proc, listing, sizeof listing);
    if (got < 0) {
      close(proc);
      return false;
    }
    if (got == 0) break;
    for (long at = 0; at < got && directories->unused > 0;) {
      const auto *entry = reinterpret_cast<const DirectoryEntry *>(listing + at);
      at += entry->length;
      if (is_process_name(entry->name) && std::strcmp(entry->name, own) != 0)
        note_process(directories, proc, entry->name, buffers);
    }
    if (directories->unused == 0) break;
  }
  close(proc);
  return true;
}

}  // namespace

void find_directories_in_use(const char16_t *const *directories, size_t count, bool *in_use) {
  for (size_t i = 0; i < count; ++i) in_use[i] = true;
  if (count == 0 || count > MOST_DIRECTORIES) return;
  auto *asked = new (std::nothrow) Directories;
  auto *buffers = new (std::nothrow) ScanBuffers;
  if (asked != nullptr && buffers != nullptr) {
    asked->in_use = in_use;
    asked->count = count;
    asked->unused = 0;
    // As the kernel shows them: resolved, whatever links the temporary directory's path holds.
    // One that cannot be resolved stays in use.
    for (size_t i = 0; i < count; ++i) {
      char *resolved = realpath(native_from_text(directories[i]).c_str(), nullptr);
      if (resolved == nullptr) continue;
      asked->canonical[i] = resolved;
      std::free(resolved);
      in_use[i] = false;
      ++asked->unused;
    }
    if (asked->unused > 0 && !scan_processes(asked, buffers))
      for (size_t i = 0; i < count; ++i) in_use[i] = true;
  }
  delete buffers;
  delete asked;
}
