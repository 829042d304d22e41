// Files and directories of the target tree. The tree lies in a directory that other users can
// write to, so nothing here follows a link that someone could have planted, and once the run
// directory is claimed, nothing below it is reached through a name above it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <climits>
#include <cstdio>
#include <new>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_layer.h"

struct PlatformFile {
  int descriptor;
};

struct PlatformListing {
  DIR *directory;
};

// The run directory once claimed, and the temporary directory it was made in. Written once,
// before run_claimed is set; read by the main thread and the console handler's thread alike.
static std::string run_path;  // as the logic spells it
static std::string run_name;
static int run_parent = -1;
static int run_directory = -1;
static std::atomic<bool> run_claimed{false};

// Where a path's final name is to be looked up: in `directory` (AT_FDCWD, or an open directory
// that release_anchor closes when `owned`). `run` marks the run directory itself.
struct AnchoredPath {
  int directory = AT_FDCWD;
  bool owned = false;
  bool run = false;
  std::string name;
  // Below the run directory, found from the set of open directories: the path relative to it.
  std::string below_run;
};

static void release_anchor(AnchoredPath *anchor) {
  if (anchor->owned) close(anchor->directory);
}

// Steps from directory into relative's directories one at a time, never through a link, and
// leaves the final name. Nothing can climb out: "." and ".." are refused.
static bool anchor_below(int directory, const std::string &relative, AnchoredPath *anchor) {
  anchor->directory = directory;
  for (size_t start = 0;;) {
    size_t end = relative.find('/', start);
    std::string element = relative.substr(start, end == std::string::npos ? end : end - start);
    bool dots = element == "." || element == "..";
    if (end == std::string::npos || dots) {
      if (element.empty() || dots) {
        release_anchor(anchor);
        record_error(EINVAL);
        return false;
      }
      anchor->name = element;
      return true;
    }
    start = end + 1;
    if (element.empty()) continue;
    int next =
        openat(anchor->directory, element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = errno;
    release_anchor(anchor);
    if (next < 0) {
      record_error(error);
      return false;
    }
    anchor->directory = next;
    anchor->owned = true;
  }
}

// ---- The directories the walk is in ------------------------------------------------------------

// The walk makes its tree in table order, where consecutive entries mostly share a directory.
// Each directory it goes into is opened once, one step at a time from the run directory and never
// through a link, and kept in a small fixed set, so that its files and subdirectories are made by
// name relative to it instead of walking their paths down again. The removal uses the set the
// same way. It is let go at the end of the walk and at the start of each removal attempt, and a
// removed directory leaves it, so that a descriptor is never kept for longer than one pass over
// the tree: a directory moved away since is not followed.
constexpr int OPEN_DIRECTORY_SLOTS = 8;

struct OpenDirectory {
  std::string relative;  // below the run directory, "/"-separated; descriptor -1: a free slot
  int descriptor = -1;
  uint64_t last_use = 0;
};

static std::mutex open_directories_lock;
static OpenDirectory open_directories[OPEN_DIRECTORY_SLOTS];
static uint64_t open_directories_clock;

static void forget_open_directories() {
  for (OpenDirectory &slot : open_directories) {
    if (slot.descriptor >= 0) close(slot.descriptor);
    slot.descriptor = -1;
    slot.relative.clear();
  }
}

static bool is_inside(const std::string &relative, const std::string &directory) {
  return relative.size() > directory.size() && relative[directory.size()] == '/' &&
         relative.compare(0, directory.size(), directory) == 0;
}

// A directory removed, with all that was inside it: its descriptors name nothing any more.
static void forget_open_directories_at(const std::string &relative) {
  for (OpenDirectory &slot : open_directories) {
    if (slot.descriptor < 0) continue;
    if (slot.relative != relative && !is_inside(slot.relative, relative)) continue;
    close(slot.descriptor);
    slot.descriptor = -1;
    slot.relative.clear();
  }
}

void release_walk_directories() {
  std::lock_guard<std::mutex> guard(open_directories_lock);
  forget_open_directories();
}

// Keeps a descriptor just opened, in place of the one used longest ago. That is never the
// directory the step came from, which was used just before.
static void keep_open_directory(const std::string &relative, int descriptor) {
  OpenDirectory *victim = &open_directories[0];
  for (OpenDirectory &slot : open_directories)
    if (slot.descriptor < 0 || slot.last_use < victim->last_use) {
      victim = &slot;
      if (slot.descriptor < 0) break;
    }
  if (victim->descriptor >= 0) close(victim->descriptor);
  victim->relative = relative;
  victim->descriptor = descriptor;
  victim->last_use = ++open_directories_clock;
}

// A descriptor of the directory at relative (below the run directory; empty: the run directory
// itself), from the set or opened from the nearest directory of the set above it. Valid while
// open_directories_lock is held; -1 with the error recorded when a step cannot be opened.
static int open_walk_directory(const std::string &relative) {
  if (relative.empty()) return run_directory;
  OpenDirectory *nearest = nullptr;
  for (OpenDirectory &slot : open_directories) {
    if (slot.descriptor < 0) continue;
    if (slot.relative == relative) {
      slot.last_use = ++open_directories_clock;
      return slot.descriptor;
    }
    if (is_inside(relative, slot.relative) &&
        (nearest == nullptr || slot.relative.size() > nearest->relative.size()))
      nearest = &slot;
  }
  int directory = run_directory;
  size_t start = 0;
  if (nearest != nullptr) {
    nearest->last_use = ++open_directories_clock;
    directory = nearest->descriptor;
    start = nearest->relative.size() + 1;
  }
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string element = relative.substr(start, end - start);
    int next = openat(directory, element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      record_error(errno);
      return -1;
    }
    keep_open_directory(relative.substr(0, end), next);
    directory = next;
    start = end + 1;
  }
  return directory;
}

// Splits a path inside the run directory into its directory (relative to the run directory) and
// its final name, when every element is a plain name; anything else goes the general way, which
// refuses it as before.
static bool split_walk_path(const std::string &native, std::string *directory, std::string *name) {
  if (!is_inside(native, run_path)) return false;
  std::string relative = native.substr(run_path.size() + 1);
  for (size_t start = 0;;) {
    size_t end = relative.find('/', start);
    size_t length = (end == std::string::npos ? relative.size() : end) - start;
    if (length == 0 || (length == 1 && relative[start] == '.') ||
        (length == 2 && relative[start] == '.' && relative[start + 1] == '.'))
      return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  size_t last = relative.rfind('/');
  *directory = last == std::string::npos ? std::string() : relative.substr(0, last);
  *name = last == std::string::npos ? relative : relative.substr(last + 1);
  return true;
}

// A path's last directory and final name. At and below the claimed run directory, the walk
// starts from its descriptor. Elsewhere the kernel takes a path whole only below PATH_MAX bytes;
// the application may nest deeper, and 4095 units of UTF-16 can need more bytes than that, so a
// longer path is walked one directory at a time.
static bool anchor_path(const char16_t *path, AnchoredPath *anchor) {
  std::string native = native_from_text(path);
  *anchor = AnchoredPath();
  if (run_claimed.load(std::memory_order_acquire)) {
    if (native == run_path) {
      anchor->directory = run_parent;
      anchor->run = true;
      anchor->name = run_name;
      return true;
    }
    if (native.size() > run_path.size() && native[run_path.size()] == '/' &&
        native.compare(0, run_path.size(), run_path) == 0)
      return anchor_below(run_directory, native.substr(run_path.size() + 1), anchor);
  }
  size_t last = native.rfind('/');
  if (native.size() < PATH_MAX || last == std::string::npos) {
    anchor->name = native;
    return true;
  }
  anchor->name = native.substr(last + 1);
  int directory = native[0] == '/' ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD;
  for (size_t start = 0; directory != -1 && start < last;) {
    size_t end = native.find('/', start);
    if (end == std::string::npos || end > last) end = last;
    std::string element = native.substr(start, end - start);
    start = end + 1;
    if (element.empty()) continue;
    int next = openat(directory, element.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int error = errno;
    if (directory != AT_FDCWD) close(directory);
    directory = next;
    errno = error;
  }
  if (directory == -1) {
    record_error(errno);
    return false;
  }
  anchor->directory = directory;
  anchor->owned = directory != AT_FDCWD;
  return true;
}

// Only a directory of ours that nobody else can enter may receive the unpacked files.
bool is_private_status(const struct stat &status) {
  return S_ISDIR(status.st_mode) && status.st_uid == geteuid() && (status.st_mode & 077) == 0;
}

PrivacyFault private_directory_fault(const char16_t *path) {
  struct stat status = {};
  if (lstat(native_from_text(path).c_str(), &status) != 0)
    return errno == ENOENT || errno == ENOTDIR ? PrivacyFault::missing : PrivacyFault::unexaminable;
  if (S_ISLNK(status.st_mode)) return PrivacyFault::link;
  if (!S_ISDIR(status.st_mode)) return PrivacyFault::not_directory;
  if (status.st_uid != geteuid()) return PrivacyFault::other_owner;
  if (status.st_mode & (S_IWGRP | S_IWOTH)) return PrivacyFault::others_can_write;
  if (status.st_mode & (S_IRGRP | S_IROTH)) return PrivacyFault::others_can_read;
  if (status.st_mode & (S_IXGRP | S_IXOTH)) return PrivacyFault::others_can_enter;
  return PrivacyFault::none;
}

static bool is_private_entry(int directory, const char *name) {
  struct stat status = {};
  return fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && is_private_status(status);
}

// ---- Claiming the run directory ---------------------------------------------------------------------

// Only this user and root may own what the way to the run directory passes through, and a
// directory that others may write to must be sticky: then nobody else can rename or replace
// what lies in it.
static bool only_we_can_replace_entries(const struct stat &status) {
  return (status.st_uid == geteuid() || status.st_uid == 0) &&
         ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (status.st_mode & S_ISVTX) != 0);
}

enum class Chain { unshared, shared, failed };

static Chain check_directory(int directory) {
  struct stat status = {};
  if (directory < 0 || fstat(directory, &status) != 0) {
    record_error(errno);
    return Chain::failed;
  }
  return only_we_can_replace_entries(status) ? Chain::unshared : Chain::shared;
}

// Pushes a path's elements so that the first one is taken next.
static void push_elements(const std::string &path, std::vector<std::string> *pending) {
  size_t end = path.size();
  while (end > 0) {
    size_t slash = path.rfind('/', end - 1);
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (end > start) pending->push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    end = slash;
  }
}

static bool read_link_at(int directory, const char *name, std::string *target) {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    ssize_t length = readlinkat(directory, name, buffer.data(), buffer.size());
    if (length < 0) return false;
    if (static_cast<size_t>(length) < buffer.size()) {
      target->assign(buffer.data(), static_cast<size_t>(length));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Opens the directory at path (absolute) the way the kernel would reach it, following its links,
// and checks every directory and link on the way; `unshared` hands over the descriptor.
static Chain open_unshared_directory(const std::string &path, int *result) {
  constexpr int LINK_LIMIT = 40;
  std::vector<std::string> pending;
  push_elements(path, &pending);
  int directory = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  Chain chain = check_directory(directory);
  for (int links = 0; chain == Chain::unshared && !pending.empty();) {
    std::string element = pending.back();
    pending.pop_back();
    if (element == ".") continue;
    struct stat status = {};
    if (fstatat(directory, element.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      record_error(errno);
      chain = Chain::failed;
      break;
    }
    if (S_ISLNK(status.st_mode)) {
      // A link that only we or root can have made, in a directory that only we or root can
      // change: the walk goes on through its target.
      std::string target;
      if (status.st_uid != geteuid() && status.st_uid != 0) {
        chain = Chain::shared;
      } else if (++links > LINK_LIMIT || !read_link_at(directory, element.c_str(), &target)) {
        record_error(links > LINK_LIMIT ? ELOOP : errno);
        chain = Chain::failed;
      } else {
        push_elements(target, &pending);
        if (target[0] == '/') {
          close(directory);
          directory = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
          chain = check_directory(directory);
        }
      }
      continue;
    }
    int next = openat(directory, element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) record_error(errno);
    close(directory);
    directory = next;
    chain = next < 0 ? Chain::failed : check_directory(directory);
  }
  if (chain == Chain::unshared) {
    *result = directory;
  } else if (directory >= 0) {
    close(directory);
  }
  return chain;
}

// The run directory's record, once made: its name in the directory that its descriptor holds.
// Taken (exchange) by whichever thread gives it up first.
static std::string run_record_name;
static int run_record_directory = -1;
static std::atomic<bool> run_record_made{false};

// In the checked temporary directory, before the run directory: a run killed from here on
// leaves the record, and a later sweep removes what stands beside it.
static void make_run_record(int parent, const std::string &native, const std::string &record) {
  if (record.empty() || run_record_made.load()) return;
  size_t last = record.rfind('/');
  if (last == std::string::npos || record.compare(0, last + 1, native, 0, native.rfind('/') + 1) != 0)
    return;
  std::string name = record.substr(last + 1);
  int directory = fcntl(parent, F_DUPFD_CLOEXEC, 0);
  if (directory < 0) return;
  int descriptor =
      openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    close(directory);
    return;
  }
  close(descriptor);
  run_record_name = name;
  run_record_directory = directory;
  run_record_made.store(true);
}

void release_run_directory_record(bool remove) {
  if (!run_record_made.exchange(false)) return;
  if (remove) unlinkat(run_record_directory, run_record_name.c_str(), 0);
  close(run_record_directory);
}

void give_up_run_record_at_exit() { release_run_directory_record(true); }

// Makes the directory at path (absolute), or takes the one standing there, when it is ours
// alone and nobody else can replace entries on the way to it; `claimed` hands over descriptors
// of it and of its parent. A record (a path beside it, or empty) is made first.
static RunDirectoryClaim claim_directory(const std::string &native, const std::string &record,
                                         int *parent_result, int *directory_result) {
  size_t last = native.rfind('/');
  if (native.empty() || native[0] != '/' || last + 1 == native.size()) {
    record_error(EINVAL);
    return RunDirectoryClaim::failed;
  }
  std::string name = native.substr(last + 1);
  int parent = -1;
  switch (open_unshared_directory(last == 0 ? "/" : native.substr(0, last), &parent)) {
    case Chain::shared:
      return RunDirectoryClaim::shared;
    case Chain::failed:
      return RunDirectoryClaim::failed;
    case Chain::unshared:
      break;
  }
  make_run_record(parent, native, record);
  if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    record_error(errno);
    close(parent);
    return RunDirectoryClaim::failed;
  }
  // Whatever stands at the name now is opened as it is, never followed, and must be ours alone.
  int directory = openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status = {};
  if (directory < 0 || fstat(directory, &status) != 0 || !is_private_status(status)) {
    if (directory >= 0) close(directory);
    close(parent);
    record_error(EEXIST);
    return RunDirectoryClaim::taken;
  }
  *parent_result = parent;
  *directory_result = directory;
  return RunDirectoryClaim::claimed;
}

RunDirectoryClaim claim_run_directory(const char16_t *path, const char16_t *record) {
  std::string native = native_from_text(path);
  // Claimed once already (the launcher marks it in use before the walk fills it).
  if (run_claimed.load(std::memory_order_acquire) && native == run_path)
    return RunDirectoryClaim::claimed;
  int parent = -1;
  int directory = -1;
  RunDirectoryClaim claim = claim_directory(
      native, record != nullptr ? native_from_text(record) : std::string(), &parent, &directory);
  if (claim != RunDirectoryClaim::claimed) return claim;
  // A run that gave up its first directory (a cached run gone over to the temporary directory)
  // claims a second: the first one's descriptors go with it.
  if (run_claimed.load(std::memory_order_acquire)) {
    release_walk_directories();
    close(run_parent);
    close(run_directory);
  }
  run_path = native;
  run_name = native.substr(native.rfind('/') + 1);
  run_parent = parent;
  run_directory = directory;
  run_claimed.store(true, std::memory_order_release);
  mark_claimed_run_directory(directory);
  return RunDirectoryClaim::claimed;
}

RunDirectoryClaim claim_private_directory(const char16_t *path) {
  int parent = -1;
  int directory = -1;
  RunDirectoryClaim claim =
      claim_directory(native_from_text(path), std::string(), &parent, &directory);
  if (claim != RunDirectoryClaim::claimed) return claim;
  close(directory);
  close(parent);
  return RunDirectoryClaim::claimed;
}

// ---- Records of run directories ------------------------------------------------------------------

// Only this user can have made it: in a directory where others may write, a file of theirs, or
// a second name of one of ours, proves nothing.
bool inspect_run_record(const char16_t *path, uint64_t *modified) {
  struct stat status = {};
  if (lstat(native_from_text(path).c_str(), &status) != 0) {
    record_error(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() || status.st_nlink != 1) return false;
  *modified = filetime_from_timespec(status.st_mtim);
  return true;
}

// ---- Files and directories -------------------------------------------------------------------------

static DirectoryCreation make_directory_at(int directory, const char *name) {
  if (mkdirat(directory, name, 0700) == 0) return DirectoryCreation::created;
  if (errno != EEXIST) {
    record_error(errno);
    return DirectoryCreation::failed;
  }
  if (is_private_entry(directory, name)) return DirectoryCreation::already_exists;
  record_error(EEXIST);
  return DirectoryCreation::failed;
}

// Nearly every name of a payload is new in a fresh run directory, and an exclusive creation asks
// nothing of an existing file. A name that exists (a payload that carries it twice) is truncated
// and rewritten.
static int create_file_at(int directory, const char *name) {
  int descriptor =
      openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (descriptor < 0 && errno == EEXIST)
    descriptor =
        openat(directory, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (descriptor < 0) record_error(errno);
  return descriptor;
}

// anchor_path, with what lies below the claimed run directory found from the set of open
// directories; guard then holds the set, so that the descriptor stays open for the call.
static bool anchor_from_set(const char16_t *path, AnchoredPath *anchor,
                            std::unique_lock<std::mutex> *guard) {
  std::string native = native_from_text(path);
  std::string below, name;
  if (!run_claimed.load(std::memory_order_acquire) || !split_walk_path(native, &below, &name))
    return anchor_path(path, anchor);
  *guard = std::unique_lock<std::mutex>(open_directories_lock);
  *anchor = AnchoredPath();
  anchor->directory = open_walk_directory(below);
  if (anchor->directory < 0) return false;
  anchor->below_run = native.substr(run_path.size() + 1);
  anchor->name = name;
  return true;
}

DirectoryCreation create_directory(const char16_t *path) {
  std::unique_lock<std::mutex> guard;
  AnchoredPath anchor;
  if (!anchor_from_set(path, &anchor, &guard)) return DirectoryCreation::failed;
  DirectoryCreation result = anchor.run ? DirectoryCreation::already_exists
                                        : make_directory_at(anchor.directory, anchor.name.c_str());
  release_anchor(&anchor);
  return result;
}

// A file opened by open_at relative to the directory that holds it (anchored as every path of
// the run is); null with the error recorded when it cannot be.
static FileHandle open_anchored_file(const char16_t *path, int (*open_at)(int, const char *)) {
  auto *file = new (std::nothrow) PlatformFile{-1};
  if (file == nullptr) {
    record_error(ENOMEM);
    return nullptr;
  }
  std::unique_lock<std::mutex> guard;
  AnchoredPath anchor;
  if (anchor_from_set(path, &anchor, &guard)) {
    file->descriptor = open_at(anchor.directory, anchor.name.c_str());
    release_anchor(&anchor);
  }
  if (file->descriptor < 0) {
    delete file;
    return nullptr;
  }
  return file;
}

FileHandle open_file_for_writing(const char16_t *path) {
  return open_anchored_file(path, create_file_at);
}

bool write_file(FileHandle file, const void *data, uint32_t count) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  size_t remaining = count;
  while (remaining > 0) {
    ssize_t written = write(file->descriptor, bytes, remaining);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      record_error(written < 0 ? errno : ENOSPC);
      return false;
    }
    bytes += written;
    remaining -= static_cast<size_t>(written);
  }
  return true;
}

bool close_file(FileHandle file) {
  // Linux releases the descriptor whatever close reports, so it is never closed twice; an error
  // means that written data may not have reached the file.
  bool closed = close(file->descriptor) == 0;
  if (!closed) record_error(errno);
  delete file;
  return closed;
}

static int open_for_reading_at(int directory, const char *name) {
  int descriptor = openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (descriptor < 0) record_error(errno);
  return descriptor;
}

FileHandle open_file_for_reading(const char16_t *path) {
  return open_anchored_file(path, open_for_reading_at);
}

bool read_file(FileHandle file, void *data, uint32_t count, uint32_t *read_count) {
  for (;;) {
    ssize_t got = read(file->descriptor, data, count);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      record_error(errno);
      return false;
    }
    *read_count = static_cast<uint32_t>(got);
    return true;
  }
}

PathKind query_path_kind(const char16_t *path) {
  std::unique_lock<std::mutex> guard;
  AnchoredPath anchor;
  if (!anchor_from_set(path, &anchor, &guard)) return PathKind::unreadable;
  // The run directory is asked first in each removal attempt: that attempt finds every directory
  // below it afresh.
  if (anchor.run) release_walk_directories();
  PathKind kind = PathKind::unreadable;
  struct stat status = {};
  if (anchor.run) {
    // The run directory is the one claimed, wherever someone may have moved it since.
    if (fstat(run_directory, &status) == 0) kind = PathKind::directory;
  } else if (fstatat(anchor.directory, anchor.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    record_error(errno);
  } else if (S_ISLNK(status.st_mode)) {
    struct stat target = {};
    bool to_directory =
        fstatat(anchor.directory, anchor.name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
    kind = to_directory ? PathKind::directory_link : PathKind::file_link;
  } else {
    kind = S_ISDIR(status.st_mode) ? PathKind::directory : PathKind::file;
  }
  release_anchor(&anchor);
  return kind;
}

bool delete_file(const char16_t *path) {
  std::unique_lock<std::mutex> guard;
  AnchoredPath anchor;
  if (!anchor_from_set(path, &anchor, &guard)) return false;
  bool deleted = unlinkat(anchor.directory, anchor.name.c_str(), 0) == 0;
  if (!deleted) record_error(errno);
  release_anchor(&anchor);
  return deleted;
}

// The run directory's name goes only while it still names the directory claimed: if someone
// has put something else there, nothing of ours is left at the name to remove.
static bool remove_run_directory() {
  struct stat at_name = {}, claimed = {};
  if (fstatat(run_parent, run_name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    record_error(errno);
    return false;
  }
  if (fstat(run_directory, &claimed) != 0 || at_name.st_dev != claimed.st_dev ||
      at_name.st_ino != claimed.st_ino)
    return true;
  if (unlinkat(run_parent, run_name.c_str(), AT_REMOVEDIR) == 0) return true;
  record_error(errno);
  return false;
}

// A link to a directory goes as a link; what it points to is never touched.
bool remove_directory(const char16_t *path) {
  std::unique_lock<std::mutex> guard;
  AnchoredPath anchor;
  if (!anchor_from_set(path, &anchor, &guard)) return false;
  if (anchor.run) {
    release_walk_directories();
    return remove_run_directory();
  }
  // Nearly always a directory: a link refuses the directory call, and only then is it asked for.
  bool removed = unlinkat(anchor.directory, anchor.name.c_str(), AT_REMOVEDIR) == 0;
  int error = errno;
  struct stat status = {};
  if (!removed && error == ENOTDIR &&
      fstatat(anchor.directory, anchor.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(status.st_mode)) {
    removed = unlinkat(anchor.directory, anchor.name.c_str(), 0) == 0;
    error = errno;
  }
  if (!removed) record_error(error);
  if (removed && !anchor.below_run.empty()) forget_open_directories_at(anchor.below_run);
  release_anchor(&anchor);
  return removed;
}

bool make_removable(const char16_t *path) {
  std::unique_lock<std::mutex> guard;
  AnchoredPath anchor;
  if (!anchor_from_set(path, &anchor, &guard)) return false;
  int directory = anchor.run ? run_directory
                             : openat(anchor.directory, anchor.name.c_str(),
                                      O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status = {};
  bool changed = false;
  if (directory >= 0 && fstat(directory, &status) == 0 && status.st_uid == geteuid() &&
      (status.st_mode & S_IRWXU) != S_IRWXU) {
    // chmod has no form for a descriptor opened for its path only; the descriptor's entry in
    // /proc names exactly the directory opened, which was no link.
    char own_entry[64];
    std::snprintf(own_entry, sizeof own_entry, "/proc/self/fd/%d", directory);
    changed = chmod(own_entry, (status.st_mode & 07777) | S_IRWXU) == 0;
    if (!changed) record_error(errno);
  }
  if (directory >= 0 && !anchor.run) close(directory);
  release_anchor(&anchor);
  return changed;
}

static void deliver_entry_name(const char *entry, char16_t *name, size_t capacity) {
  std::u16string text = text_from_native(entry);
  // Names here are at most 255 bytes, far below the logic's buffer; a longer one is cut.
  if (text.size() >= capacity) text.resize(capacity - 1);
  deliver_text(text, name, capacity);
}

static bool read_next_entry(PlatformListing *listing, char16_t *name, size_t capacity) {
  errno = 0;
  struct dirent *entry = readdir(listing->directory);
  if (entry == nullptr) {
    record_error(errno != 0 ? errno : ENOENT);
    return false;
  }
  deliver_entry_name(entry->d_name, name, capacity);
  return true;
}

ListingHandle open_directory_listing(const char16_t *directory, char16_t *name, size_t capacity) {
  auto *listing = new (std::nothrow) PlatformListing{nullptr};
  if (listing == nullptr) {
    record_error(ENOMEM);
    return nullptr;
  }
  // Opened without following a link, so a directory swapped for a link is not entered.
  std::unique_lock<std::mutex> guard;
  AnchoredPath anchor;
  if (!anchor_from_set(directory, &anchor, &guard)) {
    delete listing;
    return nullptr;
  }
  int descriptor = anchor.run ? openat(run_directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                              : openat(anchor.directory, anchor.name.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) record_error(errno);
  release_anchor(&anchor);
  if (descriptor >= 0) {
    listing->directory = fdopendir(descriptor);
    if (listing->directory == nullptr) {
      record_error(errno);
      close(descriptor);
    }
  }
  if (listing->directory == nullptr) {
    delete listing;
    return nullptr;
  }
  // A listing that delivers nothing still yields "." so that the caller goes on to remove the
  // directory itself.
  if (!read_next_entry(listing, name, capacity)) deliver_entry_name(".", name, capacity);
  return listing;
}

bool next_directory_entry(ListingHandle listing, char16_t *name, size_t capacity) {
  return read_next_entry(listing, name, capacity);
}

void close_directory_listing(ListingHandle listing) {
  closedir(listing->directory);
  delete listing;
}

void release_payload_pages(const void *begin, size_t length) {
  uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(begin) + length) & ~(page - 1);
  // The pages are a read-only view of the executable: dropped ones are read back if touched.
  if (end > first) madvise(reinterpret_cast<void *>(first), end - first, MADV_DONTNEED);
}

struct PlatformOwnImage {
  int descriptor;
  bool readable;
};

// A descriptor of the file itself, never a name looked up again: /proc/self/exe leads to the
// file this process runs (and a program that runs it, like a memory checker, hands out that
// file when it is opened, though not when it is asked by name).
OwnImageHandle open_own_image() {
  bool readable = true;
  int descriptor = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (descriptor < 0 && errno == EACCES) {
    readable = false;
    descriptor = open("/proc/self/exe", O_PATH | O_CLOEXEC);
  }
  if (descriptor < 0) {
    record_error(errno);
    return nullptr;
  }
  auto *image = new (std::nothrow) PlatformOwnImage{descriptor, readable};
  if (image == nullptr) {
    close(descriptor);
    record_error(ENOMEM);
  }
  return image;
}

bool own_image_readable(OwnImageHandle image) { return image->readable; }

bool query_own_image_size(OwnImageHandle image, uint64_t *size) {
  struct stat status = {};
  if (fstat(image->descriptor, &status) != 0) {
    record_error(errno);
    return false;
  }
  *size = static_cast<uint64_t>(status.st_size);
  return true;
}

bool read_own_image(OwnImageHandle image, uint64_t offset, void *buffer, size_t count) {
  auto *bytes = static_cast<unsigned char *>(buffer);
  while (count > 0) {
    ssize_t read = pread(image->descriptor, bytes, count, static_cast<off_t>(offset));
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) {
      // Nothing more where more was due: the file has become shorter.
      record_error(read == 0 ? EIO : errno);
      return false;
    }
    bytes += read;
    offset += static_cast<uint64_t>(read);
    count -= static_cast<size_t>(read);
  }
  return true;
}

void close_own_image(OwnImageHandle image) {
  if (image == nullptr) return;
  close(image->descriptor);
  delete image;
}

// Paths here have no drive part.
bool is_drive_designator(const char16_t *) { return false; }

void sleep_milliseconds(uint32_t milliseconds) {
  struct timespec remaining = {static_cast<time_t>(milliseconds / 1000),
                               static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}
