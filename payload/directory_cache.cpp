#include "payload/directory_cache.h"

#include "launcher/report.h"
#include "paths_env/path_template.h"
#include "paths_env/text.h"
#include "platform/platform.h"

constexpr size_t PATH_CAPACITY = 4096;

static char16_t *known_directories[KNOWN_DIRECTORY_SLOTS];
static int known_count = 0;

int known_directory_count() { return known_count; }
const char16_t *known_directory(int slot) { return known_directories[slot]; }

static void remember_directory(const char16_t *directory) {
  char16_t *copy = duplicate_text(directory);
  // Without a copy the directory is simply not remembered; it will be asked for again.
  if (copy == nullptr) return;
  known_directories[known_count++] = copy;
}

// The home directory is known to exist: the upward search below it stops there. It is only a
// shortcut: without a home directory (no HOME and no passwd entry, as in containers) the upward
// search simply goes on to the root. Asked once; a cache left empty does not ask again.
static bool home_seed_asked = false;

static void seed_known_directories() {
  if (home_seed_asked) return;
  home_seed_asked = true;
  char16_t home[PATH_CAPACITY];
  if (!expand_path_template(home, u"{HOME}", PATH_CAPACITY)) return;
  remember_directory(home);
  if (known_count == 0) report_error("Error, couldn't allocate memory.");
}

static bool is_drive_designator(const char16_t *directory) {
  return path_separator() == u'\\' && directory[0] != 0 && directory[1] == u':' &&
         directory[2] == 0;
}

bool create_directory_cached(const char16_t *directory) {
  if (known_count == 0) seed_known_directories();
  // Newest first: the walk lists a directory's files right after it has made the directory.
  for (int slot = known_count - 1; slot >= 0; --slot)
    if (text_equal(known_directories[slot], directory)) return true;
  if (is_drive_designator(directory)) return true;
  if (create_directory(directory) == DirectoryCreation::failed) return false;
  if (known_count < KNOWN_DIRECTORY_SLOTS) remember_directory(directory);
  return true;
}

void create_parent_directories(const char16_t *file_path) {
  char16_t parent[PATH_CAPACITY];
  copy_text(parent, file_path, PATH_CAPACITY);
  size_t length = text_length(parent);
  size_t separator = 0;
  for (size_t i = length; i > 1; --i)
    if (parent[i - 1] == path_separator()) {
      separator = i - 1;
      break;
    }
  if (separator == 0) return;
  parent[separator] = 0;
  if (create_directory_cached(parent)) return;
  create_parent_directories(parent);
  create_directory_cached(parent);
}
