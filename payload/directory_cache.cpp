#include "payload/directory_cache.h"

#include <cstdlib>

#include "base/report.h"
#include "base/text.h"
#include "paths_env/path_template.h"
#include "platform/platform.h"

void release_known_directories(DirectoryCache *cache) {
  for (int slot = 0; slot < cache->count; ++slot) std::free(cache->known[slot]);
  cache->count = 0;
}

static void remember_directory(DirectoryCache *cache, const char16_t *directory) {
  char16_t *copy = duplicate_text(directory);
  // Without a copy the directory is simply not remembered; it will be asked for again.
  if (copy == nullptr) return;
  cache->known[cache->count++] = copy;
}

// The home directory is known to exist: the upward search below it stops there. It is only a
// shortcut: without a home directory (no HOME and no passwd entry, as in containers) the upward
// search simply goes on to the root. Asked once per cache.
static void seed_known_directories(DirectoryCache *cache) {
  if (cache->home_asked) return;
  cache->home_asked = true;
  char16_t home[PATH_CAPACITY];
  if (!expand_path_template(home, u"{HOME}", PATH_CAPACITY)) return;
  remember_directory(cache, home);
  if (cache->count == 0) report_error("Error, couldn't allocate memory.");
}

bool create_directory_cached(DirectoryCache *cache, const char16_t *directory) {
  if (cache->count == 0) seed_known_directories(cache);
  // Newest first: the walk lists a directory's files right after it has made the directory.
  for (int slot = cache->count - 1; slot >= 0; --slot)
    if (text_equal(cache->known[slot], directory)) return true;
  if (is_drive_designator(directory)) return true;
  if (create_directory(directory) == DirectoryCreation::failed) return false;
  if (cache->count < KNOWN_DIRECTORY_SLOTS) remember_directory(cache, directory);
  return true;
}

// Position of the last separator before end, at position 1 or more; 0 when there is none.
static size_t last_separator_before(const char16_t *path, size_t end) {
  for (size_t i = end; i > 1; --i)
    if (path[i - 1] == path_separator()) return i - 1;
  return 0;
}

// Works on one buffer instead of a frame per level, so that any depth that fits in a path can be
// made. On the way up each level that cannot be made is cut off at its separator; on the way
// down the separators are put back one at a time and each such level is tried once more, after
// the level above it.
void create_parent_directories(DirectoryCache *cache, const char16_t *file_path) {
  char16_t directory[PATH_CAPACITY];
  copy_text(directory, file_path, PATH_CAPACITY);
  size_t parent_end = last_separator_before(directory, text_length(directory));
  if (parent_end == 0) return;
  directory[parent_end] = 0;
  size_t top_end = parent_end;
  bool top_exists = create_directory_cached(cache, directory);
  while (!top_exists) {
    size_t above = last_separator_before(directory, top_end);
    if (above == 0) break;
    directory[above] = 0;
    top_end = above;
    top_exists = create_directory_cached(cache, directory);
  }
  // Nothing lies above the topmost level that failed: it gets its second attempt as it is.
  if (!top_exists) create_directory_cached(cache, directory);
  while (top_end != parent_end) {
    directory[top_end] = path_separator();
    while (directory[top_end] != 0) ++top_end;
    create_directory_cached(cache, directory);
  }
}
