// Listings of directories, opened the way the other file calls open a path: never through a link
// at its name, and below the claimed run directory from its descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "platform/platform.h"
#include "platform/posix/files_anchor.h"
#include "platform/posix/posix_layer.h"

struct PlatformListing {
  DIR *directory;
};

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

ListingHandle open_directory_listing(RunDirectory run, const char16_t *directory, char16_t *name,
                                     size_t capacity) {
  auto *listing = new (std::nothrow) PlatformListing{nullptr};
  if (listing == nullptr) {
    record_error(ENOMEM);
    return nullptr;
  }
  // Opened without following a link, so a directory swapped for a link is not entered.
  std::unique_lock<std::mutex> guard;
  AnchoredPath anchor;
  if (!anchor_path(run, directory, &anchor, &guard)) {
    delete listing;
    return nullptr;
  }
  int descriptor = anchor.run
                       ? openat(run.claim->directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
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

// The listing's descriptor is the directory as it was opened (never through a link), so a name
// of one element cannot lead anywhere else.
bool delete_listed_file(ListingHandle listing, const char16_t *name, PathKind *kind) {
  *kind = PathKind::unreadable;
  std::string native = native_from_text(name);
  if (native.empty() || native == "." || native == ".." || native.find('/') != std::string::npos) {
    record_error(EINVAL);
    return false;
  }
  int directory = dirfd(listing->directory);
  if (unlinkat(directory, native.c_str(), 0) == 0) return true;
  int error = errno;
  struct stat status = {};
  if (fstatat(directory, native.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    struct stat target = {};
    if (!S_ISLNK(status.st_mode))
      *kind = S_ISDIR(status.st_mode) ? PathKind::directory : PathKind::file;
    else if (fstatat(directory, native.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode))
      *kind = PathKind::directory_link;
    else
      *kind = PathKind::file_link;
  }
  record_error(error);
  return false;
}
