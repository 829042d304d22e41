// Files and directories of the target tree. The tree lies in a directory that other users can
// write to, so nothing here follows a link that someone could have planted.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "platform/platform.h"
#include "platform/posix/posix_text.h"

struct PlatformFile {
  int descriptor;
};

struct PlatformListing {
  DIR *directory;
};

DirectoryCreation create_directory(const char16_t *path) {
  std::string native = native_from_text(path);
  if (mkdir(native.c_str(), 0700) == 0) return DirectoryCreation::created;
  int error = errno;
  if (error != EEXIST) {
    record_error(error);
    return DirectoryCreation::failed;
  }
  // Only a directory of ours that nobody else can enter may receive the unpacked files.
  struct stat status = {};
  if (lstat(native.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
      status.st_uid == geteuid() && (status.st_mode & 077) == 0)
    return DirectoryCreation::already_exists;
  record_error(EEXIST);
  return DirectoryCreation::failed;
}

FileHandle open_file_for_writing(const char16_t *path) {
  auto *file = new (std::nothrow) PlatformFile{-1};
  if (file == nullptr) {
    record_error(ENOMEM);
    return nullptr;
  }
  file->descriptor = open(native_from_text(path).c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (file->descriptor < 0) {
    record_error(errno);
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

void close_file(FileHandle file) {
  if (close(file->descriptor) != 0) record_error(errno);
  delete file;
}

PathKind query_path_kind(const char16_t *path) {
  std::string native = native_from_text(path);
  struct stat status = {};
  if (lstat(native.c_str(), &status) != 0) {
    record_error(errno);
    return PathKind::unreadable;
  }
  if (S_ISLNK(status.st_mode)) {
    struct stat target = {};
    bool to_directory = stat(native.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    return to_directory ? PathKind::directory_link : PathKind::file_link;
  }
  return S_ISDIR(status.st_mode) ? PathKind::directory : PathKind::file;
}

bool delete_file(const char16_t *path) {
  if (unlink(native_from_text(path).c_str()) == 0) return true;
  record_error(errno);
  return false;
}

// A link to a directory goes as a link; what it points to is never touched.
bool remove_directory(const char16_t *path) {
  std::string native = native_from_text(path);
  struct stat status = {};
  bool link = lstat(native.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
  if ((link ? unlink(native.c_str()) : rmdir(native.c_str())) == 0) return true;
  record_error(errno);
  return false;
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
  int descriptor = open(native_from_text(directory).c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor >= 0) listing->directory = fdopendir(descriptor);
  if (listing->directory == nullptr) {
    record_error(errno);
    if (descriptor >= 0) close(descriptor);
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

void sleep_milliseconds(uint32_t milliseconds) {
  struct timespec remaining = {static_cast<time_t>(milliseconds / 1000),
                               static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}
