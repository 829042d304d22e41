#include "base/tree_removal.h"

#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "platform/platform.h"

static bool is_dot_entry(const char16_t *name) {
  return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

// The names of a directory's entries, "." and ".." left out, one after another with their
// terminators, in a heap block that the caller frees. Taking them all before descending keeps one
// listing open at a time however deep the tree, so descriptors cannot run out (POSIX). False when
// the directory cannot be listed or the names do not fit in memory.
static bool list_entry_names(RunDirectory run, const char16_t *path, char16_t **names,
                             size_t *count) {
  char16_t name[ENTRY_NAME_UNITS];
  ListingHandle listing = open_directory_listing(run, path, name, ENTRY_NAME_UNITS);
  if (listing == nullptr) return false;
  size_t used = 0;
  size_t capacity = 0;
  bool complete = true;
  *names = nullptr;
  *count = 0;
  do {
    if (is_dot_entry(name)) continue;
    size_t units = text_length(name) + 1;
    if (used + units > capacity) {
      size_t grown = capacity == 0 ? 1024 : 2 * capacity;
      auto *larger = static_cast<char16_t *>(std::realloc(*names, grown * sizeof(char16_t)));
      if (larger == nullptr) {
        complete = false;
        break;
      }
      *names = larger;
      capacity = grown;
    }
    std::memcpy(*names + used, name, units * sizeof(char16_t));
    used += units;
    ++*count;
  } while (next_directory_entry(listing, name, ENTRY_NAME_UNITS));
  close_directory_listing(listing);
  if (!complete) {
    std::free(*names);
    *names = nullptr;
  }
  return complete;
}

static bool remove_directory_tree(RunDirectory run, const char16_t *path);

// What removes an entry once deleting it as a file has failed, by what the entry turned out to
// be. The file call never deletes through a link, and never a directory.
static bool remove_after_failed_deletion(RunDirectory run, const char16_t *path, PathKind kind) {
  switch (kind) {
    case PathKind::unreadable:
      return true;
    case PathKind::directory_link:
      return remove_directory(run, path);
    case PathKind::file_link:
      return false;
    case PathKind::file:
      // A read-only file (Windows) goes once its attribute is cleared.
      return make_removable(run, path) && delete_file(run, path);
    case PathKind::directory:
      break;
  }
  return remove_directory_tree(run, path);
}

// Nearly every entry of an unpacked tree is a file: deleting it first spares asking each one's
// kind. A directory refuses the file call (POSIX unlinkat without AT_REMOVEDIR, Windows
// DeleteFileW), and only then is the kind asked.
static bool remove_entry(RunDirectory run, const char16_t *path) {
  if (delete_file(run, path)) return true;
  return remove_after_failed_deletion(run, path, query_path_kind(run, path));
}

static bool remove_entries_and_directory(RunDirectory run, const char16_t *path) {
  char16_t *names = nullptr;
  size_t count = 0;
  if (!list_entry_names(run, path, &names, &count)) return false;
  bool all_removed = true;
  size_t path_length = text_length(path);
  const char16_t *name = names;
  for (size_t i = 0; i < count; ++i, name += text_length(name) + 1) {
    // Child paths live on the heap, sized to fit: the application may nest deeper than any fixed
    // buffer, and a handler thread's stack is small.
    size_t name_length = text_length(name);
    auto *child = static_cast<char16_t *>(
        std::malloc((path_length + 1 + name_length + 1) * sizeof(char16_t)));
    if (child == nullptr) {
      all_removed = false;
      continue;
    }
    std::memcpy(child, path, path_length * sizeof(char16_t));
    child[path_length] = path_separator();
    std::memcpy(child + path_length + 1, name, (name_length + 1) * sizeof(char16_t));
    if (!remove_entry(run, child)) all_removed = false;
    std::free(child);
  }
  std::free(names);
  return remove_directory(run, path) && all_removed;
}

static bool remove_directory_tree(RunDirectory run, const char16_t *path) {
  if (remove_entries_and_directory(run, path)) return true;
  // The application may have left the directory read-only (Windows) or without its owner's write
  // permission (POSIX), which keeps it or its entries in place: once that is lifted, again.
  return make_removable(run, path) && remove_entries_and_directory(run, path);
}

// The top is asked its kind before anything is deleted: what stands at the run directory's name
// may no longer be the directory claimed, and only the directory call tells them apart.
bool remove_tree(RunDirectory run, const char16_t *path) {
  PathKind kind = query_path_kind(run, path);
  if ((kind == PathKind::file || kind == PathKind::file_link) && delete_file(run, path))
    return true;
  return remove_after_failed_deletion(run, path, kind);
}

bool remove_tree_with_retries(RunDirectory run, const char16_t *path, int *attempts) {
  int unused = 0;
  int *made = attempts != nullptr ? attempts : &unused;
  for (*made = 1; *made <= REMOVAL_ATTEMPTS; ++*made) {
    if (remove_tree(run, path)) return true;
    sleep_milliseconds(REMOVAL_PAUSE_MS);
  }
  *made = REMOVAL_ATTEMPTS;
  return false;
}
