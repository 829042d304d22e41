// File operations: making directories and files, writing, reading, asking what a path is and
// removing it, each at the directory that anchoring gives (files_anchor.h); and the
// executable's own file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "platform/platform.h"
#include "platform/posix/files_anchor.h"
#include "platform/posix/posix_layer.h"

struct PlatformFile {
  int descriptor;
};

static bool is_private_entry(int directory, const char *name) {
  struct stat status = {};
  return fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && is_private_status(status);
}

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

DirectoryCreation create_directory(RunDirectory run, const char16_t *path) {
  std::unique_lock<std::mutex> guard;
  AnchoredPath anchor;
  if (!anchor_path(run, path, &anchor, &guard)) return DirectoryCreation::failed;
  DirectoryCreation result = anchor.run ? DirectoryCreation::already_exists
                                        : make_directory_at(anchor.directory, anchor.name.c_str());
  release_anchor(&anchor);
  return result;
}

// A file opened by open_at relative to the directory that holds it (anchored as every path of
// the run is); null with the error recorded when it cannot be.
static FileHandle open_anchored_file(RunDirectory run, const char16_t *path,
                                     int (*open_at)(int, const char *)) {
  auto *file = new (std::nothrow) PlatformFile{-1};
  if (file == nullptr) {
    record_error(ENOMEM);
    return nullptr;
  }
  std::unique_lock<std::mutex> guard;
  AnchoredPath anchor;
  if (anchor_path(run, path, &anchor, &guard)) {
    file->descriptor = open_at(anchor.directory, anchor.name.c_str());
    release_anchor(&anchor);
  }
  if (file->descriptor < 0) {
    delete file;
    return nullptr;
  }
  return file;
}

FileHandle open_file_for_writing(RunDirectory run, const char16_t *path) {
  return open_anchored_file(run, path, create_file_at);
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
  return open_anchored_file(NO_RUN_DIRECTORY, path, open_for_reading_at);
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

PathKind query_path_kind(RunDirectory run, const char16_t *path) {
  std::unique_lock<std::mutex> guard;
  AnchoredPath anchor;
  if (!anchor_path(run, path, &anchor, &guard)) return PathKind::unreadable;
  // The run directory is asked first in each removal attempt: that attempt finds every directory
  // below it afresh.
  if (anchor.run) release_walk_directories(run);
  PathKind kind = PathKind::unreadable;
  struct stat status = {};
  if (anchor.run) {
    // The run directory is the one claimed, wherever someone may have moved it since.
    if (fstat(run.claim->directory, &status) == 0) kind = PathKind::directory;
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

bool delete_file(RunDirectory run, const char16_t *path) {
  std::unique_lock<std::mutex> guard;
  AnchoredPath anchor;
  if (!anchor_path(run, path, &anchor, &guard)) return false;
  bool deleted = unlinkat(anchor.directory, anchor.name.c_str(), 0) == 0;
  if (!deleted) record_error(errno);
  release_anchor(&anchor);
  return deleted;
}

// The run directory's name goes only while it still names the directory claimed: if someone
// has put something else there, nothing of ours is left at the name to remove.
static bool remove_run_directory(const PlatformRunDirectory *claim) {
  struct stat at_name = {}, claimed = {};
  if (fstatat(claim->parent, claim->name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    record_error(errno);
    return false;
  }
  if (fstat(claim->directory, &claimed) != 0 || at_name.st_dev != claimed.st_dev ||
      at_name.st_ino != claimed.st_ino)
    return true;
  if (unlinkat(claim->parent, claim->name.c_str(), AT_REMOVEDIR) == 0) return true;
  record_error(errno);
  return false;
}

// A link to a directory goes as a link; what it points to is never touched.
bool remove_directory(RunDirectory run, const char16_t *path) {
  std::unique_lock<std::mutex> guard;
  AnchoredPath anchor;
  if (!anchor_path(run, path, &anchor, &guard)) return false;
  if (anchor.run) {
    release_walk_directories(run);
    return remove_run_directory(run.claim);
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
  if (removed && !anchor.below_run.empty())
    forget_set_directories_at(&run.claim->set, anchor.below_run.c_str(), anchor.below_run.size());
  release_anchor(&anchor);
  return removed;
}

bool make_removable(RunDirectory run, const char16_t *path) {
  std::unique_lock<std::mutex> guard;
  AnchoredPath anchor;
  if (!anchor_path(run, path, &anchor, &guard)) return false;
  int directory = anchor.run ? run.claim->directory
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
