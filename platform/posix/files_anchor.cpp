// Anchoring: the directory descriptor that a path's final name is looked up in. The tree lies in a
// directory that other users can write to, so nothing here follows a link that someone could
// have planted, and once the run directory is claimed, nothing below it is reached through a
// name above it.
#include "platform/posix/files_anchor.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <new>

#include "platform/posix/posix_layer.h"

static bool open_step(SystemDirectory directory, const char16_t *name, size_t length,
                      SystemDirectory *opened) {
  std::string element = native_from_text(std::u16string(name, length).c_str());
  int next = openat(static_cast<int>(directory), element.c_str(),
                    O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (next < 0) {
    record_error(errno);
    return false;
  }
  *opened = next;
  return true;
}

static void close_step(SystemDirectory directory) { close(static_cast<int>(directory)); }

static const DirectorySteps DESCRIPTOR_STEPS = {open_step, close_step};

PlatformRunDirectory *make_run_directory_claim(const std::string &native, int parent,
                                               int directory) {
  auto *claim = new (std::nothrow) PlatformRunDirectory;
  if (claim == nullptr) {
    close(parent);
    close(directory);
    record_error(ENOMEM);
    return nullptr;
  }
  claim->path = text_from_native(native.c_str());
  claim->name = native.substr(native.rfind('/') + 1);
  claim->parent = parent;
  claim->directory = directory;
  claim->set.steps = &DESCRIPTOR_STEPS;
  return claim;
}

RunDirectory share_run_directory(RunDirectory run) {
  PlatformRunDirectory *claim = run.claim;
  if (claim == nullptr) return NO_RUN_DIRECTORY;
  int parent = fcntl(claim->parent, F_DUPFD_CLOEXEC, 0);
  int directory = parent < 0 ? -1 : fcntl(claim->directory, F_DUPFD_CLOEXEC, 0);
  if (directory < 0) {
    record_error(errno);
    if (parent >= 0) close(parent);
    return NO_RUN_DIRECTORY;
  }
  RunDirectory shared;
  shared.claim = make_run_directory_claim(native_from_text(claim->path.c_str()), parent, directory);
  return shared;
}

void release_run_directory(RunDirectory run) {
  PlatformRunDirectory *claim = run.claim;
  if (claim == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(claim->lock);
    forget_set_directories(&claim->set);
  }
  close(claim->parent);
  close(claim->directory);
  delete claim;
}

// It is let go at the end of the walk and at the start of each removal attempt, and a removed
// directory leaves it, so that a descriptor is never kept for longer than one pass over the
// tree: a directory moved away since is not followed.
void release_walk_directories(RunDirectory run) {
  if (run.claim == nullptr) return;
  std::lock_guard<std::mutex> guard(run.claim->lock);
  forget_set_directories(&run.claim->set);
}

void release_anchor(AnchoredPath *anchor) {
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

// True for the claimed run directory itself and for what lies below it.
static bool lies_in_claim(const std::string &native, const std::string &run_native) {
  return native == run_native ||
         (native.size() > run_native.size() && native[run_native.size()] == '/' &&
          native.compare(0, run_native.size(), run_native) == 0);
}

// At the claimed run directory itself, or below it by a path that the set cannot take (an empty
// element): from its descriptors, one step at a time.
static bool anchor_in_claim(const PlatformRunDirectory *claim, const std::string &native,
                            const std::string &run_native, AnchoredPath *anchor) {
  if (native == run_native) {
    anchor->directory = claim->parent;
    anchor->run = true;
    anchor->name = claim->name;
    return true;
  }
  return anchor_below(claim->directory, native.substr(run_native.size() + 1), anchor);
}

// Elsewhere the kernel takes a path whole only below PATH_MAX bytes; the application may nest
// deeper, and 4095 units of UTF-16 can need more bytes than that, so a longer path is walked one
// directory at a time.
static bool anchor_whole(const std::string &native, AnchoredPath *anchor) {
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

bool anchor_path(RunDirectory run, const char16_t *path, AnchoredPath *anchor,
                 std::unique_lock<std::mutex> *guard) {
  *anchor = AnchoredPath();
  PlatformRunDirectory *claim = run.claim;
  SetPath split;
  if (claim != nullptr &&
      split_set_path(claim->path.c_str(), claim->path.size(), path, u"", &split)) {
    *guard = std::unique_lock<std::mutex>(claim->lock);
    SystemDirectory directory = claim->directory;
    if (split.directory_length != 0 &&
        !find_set_directory(&claim->set, claim->directory, split.relative, split.directory_length,
                            &directory))
      return false;
    anchor->directory = static_cast<int>(directory);
    anchor->below_run = split.relative;
    anchor->name = native_from_text(std::u16string(split.name, split.name_length).c_str());
    return true;
  }
  std::string native = native_from_text(path);
  if (claim != nullptr) {
    std::string run_native = native_from_text(claim->path.c_str());
    if (lies_in_claim(native, run_native))
      return anchor_in_claim(claim, native, run_native, anchor);
  }
  return anchor_whole(native, anchor);
}
