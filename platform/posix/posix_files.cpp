// Files and directories of the target tree. The tree lies in a directory that other users can
// write to, so nothing here follows a link that someone could have planted.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <new>

#include "platform/platform.h"
#include "platform/posix/posix_text.h"

struct PlatformFile {
  int descriptor;
};

struct PlatformListing {
  DIR *directory;
};

// A path's last directory and final name. The kernel takes a path whole only below PATH_MAX
// bytes; the application may nest deeper below the target directory, and 4095 units of UTF-16
// can need more bytes than that, so a longer path is walked one directory at a time.
struct AnchoredPath {
  int directory;  // AT_FDCWD, or an open directory owned by the anchor
  std::string name;
};

static bool anchor_path(const char16_t *path, AnchoredPath *anchor) {
  std::string native = native_from_text(path);
  anchor->directory = AT_FDCWD;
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
  return true;
}

static void release_anchor(AnchoredPath *anchor) {
  if (anchor->directory != AT_FDCWD) close(anchor->directory);
}

// Only a directory of ours that nobody else can enter may receive the unpacked files.
static bool is_private_entry(int directory, const char *name) {
  struct stat status = {};
  return fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == geteuid() && (status.st_mode & 077) == 0;
}

bool is_private_directory(const char16_t *path) {
  AnchoredPath anchor;
  if (!anchor_path(path, &anchor)) return false;
  bool private_directory = is_private_entry(anchor.directory, anchor.name.c_str());
  if (!private_directory) record_error(EEXIST);
  release_anchor(&anchor);
  return private_directory;
}

DirectoryCreation create_directory(const char16_t *path) {
  AnchoredPath anchor;
  if (!anchor_path(path, &anchor)) return DirectoryCreation::failed;
  DirectoryCreation result = DirectoryCreation::failed;
  if (mkdirat(anchor.directory, anchor.name.c_str(), 0700) == 0) {
    result = DirectoryCreation::created;
  } else if (errno != EEXIST) {
    record_error(errno);
  } else if (is_private_entry(anchor.directory, anchor.name.c_str())) {
    result = DirectoryCreation::already_exists;
  } else {
    record_error(EEXIST);
  }
  release_anchor(&anchor);
  return result;
}

FileHandle open_file_for_writing(const char16_t *path) {
  auto *file = new (std::nothrow) PlatformFile{-1};
  if (file == nullptr) {
    record_error(ENOMEM);
    return nullptr;
  }
  AnchoredPath anchor;
  if (anchor_path(path, &anchor)) {
    file->descriptor = openat(anchor.directory, anchor.name.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (file->descriptor < 0) record_error(errno);
    release_anchor(&anchor);
  }
  if (file->descriptor < 0) {
    delete file;
    return nullptr;
  }
  return file;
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

PathKind query_path_kind(const char16_t *path) {
  AnchoredPath anchor;
  if (!anchor_path(path, &anchor)) return PathKind::unreadable;
  PathKind kind = PathKind::unreadable;
  struct stat status = {};
  if (fstatat(anchor.directory, anchor.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    record_error(errno);
  } else if (S_ISLNK(status.st_mode)) {
    struct stat target = {};
    bool to_directory = fstatat(anchor.directory, anchor.name.c_str(), &target, 0) == 0 &&
                        S_ISDIR(target.st_mode);
    kind = to_directory ? PathKind::directory_link : PathKind::file_link;
  } else {
    kind = S_ISDIR(status.st_mode) ? PathKind::directory : PathKind::file;
  }
  release_anchor(&anchor);
  return kind;
}

bool delete_file(const char16_t *path) {
  AnchoredPath anchor;
  if (!anchor_path(path, &anchor)) return false;
  bool deleted = unlinkat(anchor.directory, anchor.name.c_str(), 0) == 0;
  if (!deleted) record_error(errno);
  release_anchor(&anchor);
  return deleted;
}

// A link to a directory goes as a link; what it points to is never touched.
bool remove_directory(const char16_t *path) {
  AnchoredPath anchor;
  if (!anchor_path(path, &anchor)) return false;
  struct stat status = {};
  bool link = fstatat(anchor.directory, anchor.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISLNK(status.st_mode);
  bool removed = unlinkat(anchor.directory, anchor.name.c_str(), link ? 0 : AT_REMOVEDIR) == 0;
  if (!removed) record_error(errno);
  release_anchor(&anchor);
  return removed;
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
  AnchoredPath anchor;
  if (!anchor_path(directory, &anchor)) {
    delete listing;
    return nullptr;
  }
  int descriptor = openat(anchor.directory, anchor.name.c_str(),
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

void sleep_milliseconds(uint32_t milliseconds) {
  struct timespec remaining = {static_cast<time_t>(milliseconds / 1000),
                               static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}
