// Which directories a running process uses, from /proc: one pass over this user's processes for
// all the directories asked at once, reading each one's program, working directory, mappings and
// open descriptors with fixed buffers, shared among a few threads. Marks can be lost (a process
// may close what it inherited); what a process has open, mapped or as its working directory it
// cannot hide from its own user.
//
// Printing a process's mappings is most of the cost, so mappings and descriptors are read only
// from processes that started after the oldest directory asked was made: everything that runs
// from a directory (a hosting instance, what it starts; a warm start older than its directory
// hands the application to a hosting instance, see started_before_directory) starts after the
// directory was made, and a process that existed before cannot have inherited a file of it. Program and working directory are read from every process, so an
// older process that changed into the directory or replaced itself by a program of it is still
// seen. Not seen: an older process that opens or maps a file below the directory by itself later
// (an editor opening a log file of it, an older shell replaced by a script of it), and, when the
// wall clock was set back after the directory was made by more than the slack below, what the
// processes started within that step have mapped or open. Where a file system gives no birth
// time, every process is read whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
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

// The pass is shared among up to this many threads: each process costs kernel work (its mappings
// are printed for the reading), and processes are independent.
constexpr unsigned MOST_THREADS = 8;
// Processes a thread takes at a time, and the fewest that are worth a thread of their own.
constexpr size_t PROCESSES_PER_TAKE = 8;
constexpr size_t PROCESSES_PER_THREAD = 32;

// How much earlier than its birth time a directory counts as made: a birth time is taken from a
// coarse clock, a start time is counted in whole clock ticks, and the two clocks are compared
// through their difference now; the slack covers these and small corrections of the wall clock.
constexpr int64_t CLOCK_SLACK_NS = 1000000000;

namespace {

// What one thread reads a process with: its mappings in pieces of this size, its descriptors
// through getdents64 into the second buffer.
struct ScanBuffers {
  char maps[65536];
  char entries[16384];
  char link[PATH_MAX];
};

struct Scan {
  std::string canonical[MOST_DIRECTORIES];
  std::atomic<bool> in_use[MOST_DIRECTORIES];
  size_t count;
  std::atomic<size_t> unused;  // not found in use yet: the pass ends early at 0
  int proc;
  // Processes that started before this boot time (in ns) are read only for their program and
  // working directory; 0 reads every process whole.
  int64_t read_whole_from_ns;
  int64_t tick_ns;
  // The processes to read (all of /proc but this one), handed out PROCESSES_PER_TAKE at a time.
  char (*names)[16];
  size_t name_count;
  std::atomic<size_t> next_name;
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
void note_path(Scan *scan, const char *path, size_t length) {
  for (size_t i = 0; i < scan->count; ++i) {
    if (scan->in_use[i].load(std::memory_order_relaxed) ||
        !is_at_or_below(path, length, scan->canonical[i]))
      continue;
    if (!scan->in_use[i].exchange(true)) --scan->unused;
  }
}

// False when the link cannot be read (a kernel thread has no program, an ended process nothing).
bool note_link(Scan *scan, int directory, const char *name, ScanBuffers *buffers) {
  ssize_t length = readlinkat(directory, name, buffers->link, sizeof buffers->link);
  if (length < 0) return false;
  if (static_cast<size_t>(length) < sizeof buffers->link)
    note_path(scan, buffers->link, static_cast<size_t>(length));
  return true;
}

void note_descriptors(Scan *scan, int process, ScanBuffers *buffers) {
  int listing = openat(process, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  for (;;) {
    long got = syscall(SYS_getdents64, listing, buffers->entries, sizeof buffers->entries);
    if (got <= 0) break;
    for (long at = 0; at < got && scan->unused > 0;) {
      const auto *entry = reinterpret_cast<const DirectoryEntry *>(buffers->entries + at);
      at += entry->length;
      if (entry->name[0] != '.') note_link(scan, listing, entry->name, buffers);
    }
  }
  close(listing);
}

// A line of maps: "start-end perms offset dev inode   path"; only a path starts with "/" after
// a space (a named anonymous mapping is "[anon:...]").
void note_mapping(Scan *scan, const char *line, size_t length) {
  const char *slash = static_cast<const char *>(std::memchr(line, '/', length));
  if (slash == nullptr || slash == line || slash[-1] != ' ') return;
  note_path(scan, slash, length - static_cast<size_t>(slash - line));
}

void note_mappings(Scan *scan, int process, ScanBuffers *buffers) {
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
      note_mapping(scan, buffers->maps + start, static_cast<size_t>(end - (buffers->maps + start)));
      start = static_cast<size_t>(end - buffers->maps) + 1;
    }
    // A line cannot outgrow the buffer (a path is below PATH_MAX); the rest waits for more.
    std::memmove(buffers->maps, buffers->maps + start, filled - start);
    filled -= start;
    if (filled == sizeof buffers->maps) filled = 0;
  }
  close(maps);
}

// When the process started, in clock ticks since boot (field 22 of stat, after the name in
// parentheses, which may hold anything; the fields before it fit the buffer); -1 when it cannot
// be read.
long long start_ticks(int process) {
  int stat = openat(process, "stat", O_RDONLY | O_CLOEXEC);
  if (stat < 0) return -1;
  char line[1024];
  ssize_t got = read(stat, line, sizeof line - 1);
  close(stat);
  if (got <= 0) return -1;
  line[got] = 0;
  const char *at = std::strrchr(line, ')');
  if (at == nullptr) return -1;
  // ") S ppid ..." : field 3 is the state, 19 fields before the start time.
  for (int field = 2; field < 22; ++field) {
    at = std::strchr(at + 1, ' ');
    if (at == nullptr) return -1;
  }
  char *end = nullptr;
  long long ticks = std::strtoll(at + 1, &end, 10);
  return end == at + 1 || ticks < 0 ? -1 : ticks;
}

// Errs towards reading: the process may have started up to a tick after the counted ticks.
bool started_before(int64_t read_whole_from_ns, int64_t tick_ns, int process) {
  if (read_whole_from_ns <= 0) return false;
  long long ticks = start_ticks(process);
  return ticks >= 0 && ticks < (read_whole_from_ns / tick_ns) - 1;
}

bool is_process_name(const char *name) {
  if (name[0] == 0) return false;
  for (; *name != 0; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

// Its program first: one call tells a kernel thread or an ended process (nothing to read), and
// finds a program run from a directory.
void note_process(Scan *scan, const char *name, ScanBuffers *buffers) {
  // /proc/<pid> belongs to the process's user; another user's descriptors are not ours to read,
  // and the owner costs one call.
  struct stat status = {};
  if (fstatat(scan->proc, name, &status, 0) != 0 || status.st_uid != geteuid()) return;
  int process = openat(scan->proc, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (process < 0) return;
  if (note_link(scan, process, "exe", buffers)) {
    note_link(scan, process, "cwd", buffers);
    if (scan->unused > 0 && !started_before(scan->read_whole_from_ns, scan->tick_ns, process)) {
      note_mappings(scan, process, buffers);
      if (scan->unused > 0) note_descriptors(scan, process, buffers);
    }
  }
  close(process);
}

void scan_share(void *argument) {
  auto *scan = static_cast<Scan *>(argument);
  auto *buffers = new (std::nothrow) ScanBuffers;
  if (buffers == nullptr) return;  // the other threads take its share
  while (scan->unused > 0) {
    size_t first = scan->next_name.fetch_add(PROCESSES_PER_TAKE);
    if (first >= scan->name_count) break;
    size_t end = first + PROCESSES_PER_TAKE < scan->name_count ? first + PROCESSES_PER_TAKE
                                                                : scan->name_count;
    for (size_t i = first; i < end && scan->unused > 0; ++i)
      note_process(scan, scan->names[i], buffers);
  }
  delete buffers;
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

// The names of every process of /proc but this one; false when /proc cannot be listed whole.
bool list_processes(Scan *scan) {
  char own[16];
  std::snprintf(own, sizeof own, "%ld", static_cast<long>(getpid()));
  size_t capacity = 0;
  char listing[16384];
  for (;;) {
    long got = syscall(SYS_getdents64, scan->proc, listing, sizeof listing);
    if (got < 0) return false;
    if (got == 0) return true;
    for (long at = 0; at < got;) {
      const auto *entry = reinterpret_cast<const DirectoryEntry *>(listing + at);
      at += entry->length;
      if (!is_process_name(entry->name) || std::strlen(entry->name) >= 16 ||
          std::strcmp(entry->name, own) == 0)
        continue;
      if (scan->name_count == capacity) {
        capacity = capacity == 0 ? 1024 : 2 * capacity;
        auto *larger = static_cast<char(*)[16]>(std::realloc(scan->names, capacity * 16));
        if (larger == nullptr) return false;
        scan->names = larger;
      }
      std::memcpy(scan->names[scan->name_count++], entry->name, std::strlen(entry->name) + 1);
    }
  }
}

// Every process but this one, until each directory is found in use.
bool scan_processes(Scan *scan) {
  scan->proc = open_own_proc();
  if (scan->proc < 0) return false;
  bool listed = list_processes(scan);
  if (listed) {
    unsigned threads = processor_count();
    if (threads > MOST_THREADS) threads = MOST_THREADS;
    if (threads > scan->name_count / PROCESSES_PER_THREAD)
      threads = static_cast<unsigned>(scan->name_count / PROCESSES_PER_THREAD);
    ThreadHandle helpers[MOST_THREADS] = {};
    for (unsigned i = 1; i < threads; ++i) helpers[i] = start_thread(scan_share, scan);
    scan_share(scan);
    for (unsigned i = 1; i < threads; ++i)
      if (helpers[i] != nullptr) join_thread(helpers[i]);
  }
  close(scan->proc);
  return listed;
}

int64_t tick_nanoseconds() {
  long ticks_per_second = sysconf(_SC_CLK_TCK);
  return ticks_per_second > 0 ? 1000000000 / ticks_per_second : 1;
}

int64_t nanoseconds(clockid_t clock) {
  struct timespec now = {};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// When the directory was made (wall clock, ns), never later than it was; 0 when the file system
// or the kernel does not say. Neither the change nor the modification time will do: both can be
// later. The system call itself: a packed executable starts on C libraries without its wrapper.
int64_t birth_time(const char *path) {
  struct statx status = {};
  if (syscall(SYS_statx, AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &status) != 0 ||
      (status.stx_mask & STATX_BTIME) == 0 || status.stx_btime.tv_sec <= 0)
    return 0;
  return static_cast<int64_t>(status.stx_btime.tv_sec) * 1000000000 + status.stx_btime.tv_nsec;
}

// The boot time before which no process can have inherited anything of the directories made
// at these birth times (the oldest less the slack); 0 where one has no birth time, or one was
// made "later than now" (the wall clock was set back since, so the clocks cannot be compared).
int64_t read_whole_from(const int64_t *births, size_t count) {
  int64_t wall_now = nanoseconds(CLOCK_REALTIME);
  int64_t boot_now = nanoseconds(CLOCK_BOOTTIME);
  int64_t oldest = INT64_MAX;
  for (size_t i = 0; i < count; ++i) {
    if (births[i] <= 0 || births[i] > wall_now) return 0;
    if (births[i] < oldest) oldest = births[i];
  }
  int64_t boot = oldest - (wall_now - boot_now) - CLOCK_SLACK_NS;
  return boot > 0 ? boot : 0;
}

}  // namespace

void find_directories_in_use(const char16_t *const *directories, size_t count, bool *in_use) {
  for (size_t i = 0; i < count; ++i) in_use[i] = true;
  if (count == 0 || count > MOST_DIRECTORIES) return;
  auto *scan = new (std::nothrow) Scan;
  if (scan == nullptr) return;
  scan->count = count;
  scan->unused = 0;
  scan->names = nullptr;
  scan->name_count = 0;
  scan->next_name = 0;
  scan->tick_ns = tick_nanoseconds();
  int64_t births[MOST_DIRECTORIES] = {};
  size_t resolved_count = 0;
  // As the kernel shows them: resolved, whatever links the temporary directory's path holds.
  // One that cannot be resolved stays in use.
  for (size_t i = 0; i < count; ++i) {
    char *resolved = realpath(native_from_text(directories[i]).c_str(), nullptr);
    scan->in_use[i] = resolved == nullptr;
    if (resolved == nullptr) continue;
    scan->canonical[i] = resolved;
    births[resolved_count++] = birth_time(resolved);
    std::free(resolved);
    ++scan->unused;
  }
  scan->read_whole_from_ns = read_whole_from(births, resolved_count);
  bool scanned = scan->unused == 0 || scan_processes(scan);
  for (size_t i = 0; i < count; ++i) in_use[i] = !scanned || scan->in_use[i];
  std::free(scan->names);
  delete scan;
}

bool started_before_directory(const char16_t *directory) {
  int64_t birth = birth_time(native_from_text(directory).c_str());
  int own = open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return false;
  bool before = started_before(read_whole_from(&birth, 1), tick_nanoseconds(), own);
  close(own);
  return before;
}
