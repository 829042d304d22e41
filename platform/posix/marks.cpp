// Directories in use, publishing and sweeping: flock marks on directory descriptors, renames
// that never replace, and the checks a sweep makes before it removes anything.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_layer.h"

struct PlatformDirectoryMark {
  int descriptor;
};

// The directory itself, never a link standing at its name.
static int open_directory(const char16_t *directory, bool inherited) {
  std::string native = native_from_text(directory);
  int descriptor =
      open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | (inherited ? 0 : O_CLOEXEC));
  if (descriptor < 0) record_error(errno);
  return descriptor;
}

// A mark of the directory open at descriptor, which it takes over: closed again when no mark
// can be made.
static DirectoryMark lock_descriptor(int descriptor, int operation, bool *busy) {
  int result;
  do {
    result = flock(descriptor, operation | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    *busy = errno == EWOULDBLOCK;
    record_error(errno);
    close(descriptor);
    return nullptr;
  }
  auto *mark = new (std::nothrow) PlatformDirectoryMark{descriptor};
  if (mark == nullptr) {
    record_error(ENOMEM);
    close(descriptor);
  }
  return mark;
}

static DirectoryMark lock_directory(const char16_t *directory, bool inherited, int operation,
                                    bool *busy) {
  *busy = false;
  int descriptor = open_directory(directory, inherited);
  if (descriptor < 0) return nullptr;
  return lock_descriptor(descriptor, operation, busy);
}

// Without O_CLOEXEC the descriptor, and with it the lock, goes on into the started processes:
// the lock belongs to the open file, which lives as long as any process keeps it.
DirectoryMark mark_directory_in_use(const char16_t *directory, bool inherited) {
  bool busy = false;
  return lock_directory(directory, inherited, LOCK_SH, &busy);
}

void release_directory_mark(DirectoryMark mark) {
  if (mark == nullptr) return;
  close(mark->descriptor);
  delete mark;
}

DirectoryUse take_directory_for_removal(const char16_t *directory, DirectoryMark *mark) {
  bool busy = false;
  *mark = lock_directory(directory, false, LOCK_EX, &busy);
  if (*mark != nullptr) return DirectoryUse::unused;
  return busy ? DirectoryUse::in_use : DirectoryUse::unavailable;
}

bool inspect_private_directory(const char16_t *path, uint64_t *modified) {
  struct stat status = {};
  if (lstat(native_from_text(path).c_str(), &status) != 0) {
    record_error(errno);
    return false;
  }
  if (!is_private_status(status)) return false;
  *modified = filetime_from_timespec(status.st_mtim);
  return true;
}

DirectoryRename rename_directory(const char16_t *from, const char16_t *to) {
  std::string old_name = native_from_text(from);
  std::string new_name = native_from_text(to);
  // RENAME_NOREPLACE refuses whatever stands at the new name, a link or an empty directory too.
  // A file system or a kernel (before 3.15) without it still refuses a directory with entries,
  // and anything but a directory, at the new name.
  int result = renameat2(AT_FDCWD, old_name.c_str(), AT_FDCWD, new_name.c_str(), RENAME_NOREPLACE);
  if (result != 0 && (errno == EINVAL || errno == ENOSYS))
    result = rename(old_name.c_str(), new_name.c_str());
  if (result == 0) return DirectoryRename::renamed;
  int error = errno;
  record_error(error);
  return error == EEXIST || error == ENOTEMPTY ? DirectoryRename::target_exists
                                               : DirectoryRename::failed;
}

bool get_user_cache_directory(char16_t *output, size_t capacity) {
  return get_local_app_data_directory(output, capacity);
}

const char16_t *product_cache_folder_name() { return u"ombrix"; }

// The run directory's mark: taken once, when it is claimed; released before its removal.
static std::atomic<PlatformDirectoryMark *> run_mark{nullptr};

void mark_claimed_run_directory(int run_directory) {
  if (run_mark.load() != nullptr) return;
  int descriptor = openat(run_directory, ".", O_RDONLY | O_DIRECTORY);
  if (descriptor < 0) return;
  // A mark that cannot be taken leaves the run as it was before marks existed.
  bool busy = false;
  run_mark.store(lock_descriptor(descriptor, LOCK_SH, &busy));
}

void release_run_directory_mark() { release_directory_mark(run_mark.exchange(nullptr)); }
