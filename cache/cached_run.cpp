#include "cache/cached_run.h"

#include <cstring>
#include <mutex>

#include "base/report.h"
#include "base/shared_state.h"
#include "base/text.h"
#include "cache/leftovers.h"
#include "launcher/shutdown.h"  // remove_tree, remove_tree_with_retries
#include "payload/directory_cache.h"
#include "payload/payload_reader.h"
#include "payload/payload_walk.h"
#include "payload/table_check.h"
#include "paths_env/run_identity.h"

#define CACHE_SHARED_FORMAT                                                                        \
  "Error, other users can replace entries in or above the cache directory '%ls'.\n"
#define CACHE_UNUSABLE_FORMAT "Error, couldn't use the cache directory '%ls'.\n"

// ".new_" or ".old_", the run's identity values and a digit.
constexpr size_t SUFFIX_CAPACITY = 8 + 3 * GENERATED_VALUE_CAPACITY;
// How often a run tries to publish its unpacking when what stands at the final name has to be
// set aside first.
constexpr int PUBLISH_ATTEMPTS = 3;

// The cached run of this process, main thread only.
static struct {
  bool active;
  CacheStamp stamp;
  char16_t root[PATH_CAPACITY];
  char16_t published[PATH_CAPACITY];
  // The table's first file below the published directory, once that passed its check; the
  // application may hold on to it until the process ends.
  char16_t main_library[PATH_CAPACITY];
  // "_<pid>_<time_us>_<random>": this run's part of the names it makes beside the published one.
  char16_t identity[SUFFIX_CAPACITY];
  DirectoryMark published_mark;
  // Reads the table for the check of a published directory.
  TableReader table;
} run;

void read_cache_stamp(const uint8_t *stamp, CacheStamp *result) {
  *result = {};
  uint8_t mode = stamp[CACHE_STAMP_MODE_OFFSET];
  if (mode == CACHE_MODE_TEMPORARY) return;
  if (mode != CACHE_MODE_CACHED) report_error(PAYLOAD_HEADER_MESSAGE);
  result->cached = true;
  size_t length = 0;
  for (; length + 1 < CACHE_NAME_CAPACITY; ++length) {
    char16_t unit = read_le16(stamp + CACHE_STAMP_NAME_OFFSET + 2 * length);
    if (unit == 0) break;
    // The name is one component of a path on every system.
    if (unit < 0x20 || unit == u'/' || unit == u'\\' || unit == u':')
      report_error(PAYLOAD_HEADER_MESSAGE);
    result->directory_name[length] = unit;
  }
  if (length == 0) report_error(PAYLOAD_HEADER_MESSAGE);
  result->name_length = length;
  result->directory_name[length++] = u'-';
  static const char HEX[] = "0123456789abcdef";
  for (size_t i = 0; i < CACHE_KEY_BYTES; ++i) {
    uint8_t byte = stamp[CACHE_STAMP_DIGEST_OFFSET + i];
    result->directory_name[length++] = static_cast<char16_t>(HEX[byte >> 4]);
    result->directory_name[length++] = static_cast<char16_t>(HEX[byte & 15]);
  }
  result->directory_name[length] = 0;
}

static void append_separator(char16_t *path) {
  char16_t separator[2] = {path_separator(), 0};
  append_text(path, separator, PATH_CAPACITY);
}

// <user's cache folder><separator><product folder>, without a trailing separator.
static void compute_cache_root(char16_t *root) {
  if (!get_user_cache_directory(root, PATH_CAPACITY))
    report_error("Error, couldn't find the user's cache folder.");
  size_t length = text_length(root);
  while (length > 1 && root[length - 1] == path_separator()) root[--length] = 0;
  if (length + 1 + text_length(product_cache_folder_name()) >= PATH_CAPACITY)
    report_path_error(CACHE_UNUSABLE_FORMAT, root);
  append_separator(root);
  append_text(root, product_cache_folder_name(), PATH_CAPACITY);
}

static void compute_identity(char16_t *identity) {
  char16_t pid[GENERATED_VALUE_CAPACITY];
  char16_t time_us[GENERATED_VALUE_CAPACITY];
  char16_t token[GENERATED_VALUE_CAPACITY];
  const char16_t *pid_text = process_id_value(pid);
  identity[0] = 0;
  append_text(identity, u"_", SUFFIX_CAPACITY);
  append_text(identity, pid_text != nullptr ? pid_text : u"0", SUFFIX_CAPACITY);
  append_text(identity, u"_", SUFFIX_CAPACITY);
  append_text(identity, time_us_value(time_us), SUFFIX_CAPACITY);
  append_text(identity, u"_", SUFFIX_CAPACITY);
  append_text(identity, random_token_value(token), SUFFIX_CAPACITY);
}

// The published directory's name followed by kind ("new", "old") and this run's identity.
static void compose_beside(const char16_t *kind, int attempt, char16_t *path) {
  size_t needed = text_length(run.published) + 5 + text_length(run.identity) + 2;
  if (needed >= PATH_CAPACITY) report_path_error(CACHE_UNUSABLE_FORMAT, run.root);
  copy_text(path, run.published, PATH_CAPACITY);
  append_text(path, u".", PATH_CAPACITY);
  append_text(path, kind, PATH_CAPACITY);
  append_text(path, run.identity, PATH_CAPACITY);
  if (attempt > 0) {
    char16_t digit[3] = {u'_', static_cast<char16_t>(u'0' + attempt), 0};
    append_text(path, digit, PATH_CAPACITY);
  }
}

// The cache folder is made where missing; it must be ours alone, as the temporary directory of
// a run must be.
static void claim_cache_root() {
  RunDirectoryClaim claim = claim_private_directory(run.root);
  if (claim == RunDirectoryClaim::failed) {
    DirectoryCache directories = {};
    char16_t inside[PATH_CAPACITY];
    copy_text(inside, run.root, PATH_CAPACITY);
    append_separator(inside);
    append_text(inside, u"x", PATH_CAPACITY);
    create_parent_directories(&directories, inside);
    release_known_directories(&directories);
    claim = claim_private_directory(run.root);
  }
  if (claim == RunDirectoryClaim::shared) report_path_error(CACHE_SHARED_FORMAT, run.root);
  if (claim != RunDirectoryClaim::claimed) report_path_error(CACHE_UNUSABLE_FORMAT, run.root);
}

// The payload walk's composition: the directory, the separator, the name as the check asks it.
static void compose_main_library_path(const char16_t *relative) {
  copy_text(run.main_library, run.published, PATH_CAPACITY);
  append_separator(run.main_library);
  append_text(run.main_library, relative, PATH_CAPACITY);
}

// Every file of the table present below directory with its size: one query per file, relative
// to the directory and never through a link, no content read (the packer's digest names the
// content, and nothing here writes it).
static bool table_files_in_place(TreeSizes tree, size_t directory_length,
                                 const PayloadSource *payload) {
  PayloadRanges ranges;
  read_source_header(payload, &ranges);
  begin_table_reading(&run.table, payload, &ranges);
  char16_t relative[PATH_CAPACITY];
  for (;;) {
    if (table_position(&run.table) == ranges.table_end) return false;
    PayloadEntry entry;
    read_next_entry(&run.table, &entry);
    if (directory_length + 1 + entry.name_length > MAX_FULL_PATH_UNITS) return false;
    copy_entry_relative_path(&entry, relative);
    uint64_t size = 0;
    if (!query_tree_file_size(tree, relative, &size) || size != entry.size) return false;
    if (run.main_library[0] == 0) compose_main_library_path(relative);
    if (entry.flags & ENTRY_FLAG_LAST) return true;
  }
}

static bool is_whole(const char16_t *directory, const PayloadSource *payload) {
  TreeSizes tree = open_tree_sizes(directory);
  if (tree == nullptr) return false;
  bool whole = table_files_in_place(tree, text_length(directory), payload);
  close_tree_sizes(tree);
  return whole;
}

// The published directory, marked in use by this run (and the processes it starts) when it is
// a private directory that holds every file whole.
static bool take_up_published(const PayloadSource *payload) {
  uint64_t modified = 0;
  if (!inspect_private_directory(run.published, &modified)) return false;
  DirectoryMark mark = mark_directory_in_use(run.published, true);
  if (mark == nullptr) return false;
  run.main_library[0] = 0;
  if (!is_whole(run.published, payload)) {
    release_directory_mark(mark);
    return false;
  }
  run.published_mark = mark;
  return true;
}

bool prepare_cached_directory(const CacheStamp *stamp, bool hosting, const PayloadSource *payload,
                              const uint8_t *table_digest) {
  run.active = true;
  run.stamp = *stamp;
  compute_cache_root(run.root);
  if (text_length(run.root) + 1 + text_length(stamp->directory_name) >= PATH_CAPACITY)
    report_path_error(CACHE_UNUSABLE_FORMAT, run.root);
  copy_text(run.published, run.root, PATH_CAPACITY);
  append_separator(run.published);
  append_text(run.published, stamp->directory_name, PATH_CAPACITY);
  compute_identity(run.identity);
  char16_t unpacking[PATH_CAPACITY];
  compose_beside(u"new", 0, unpacking);
  uint64_t modified = 0;
  if (hosting) {
    // The launcher's own unpacking stands only where it could not be published.
    bool unpublished = inspect_private_directory(unpacking, &modified);
    copy_text(target_directory, unpublished ? unpacking : run.published, PATH_CAPACITY);
    return false;
  }
  // Only read before the cache folder passes its checks: a folder that fails them ends the run
  // before anything found through it is used. A warm start writes nothing and takes the table
  // only as the list of what must be there, so the table's digest is checked only before
  // something is to be created.
  bool whole = take_up_published(payload);
  if (!whole) check_payload_table(payload, table_digest);
  claim_cache_root();
  if (whole) {
    copy_text(target_directory, run.published, PATH_CAPACITY);
    target_directory_kept = true;
    return true;
  }
  copy_text(target_directory, unpacking, PATH_CAPACITY);
  return false;
}

// What stands at the final name and is not a whole directory is moved out of the way (a link is
// moved as a link), and removed when nobody uses it.
static bool set_aside_published(int attempt) {
  char16_t aside[PATH_CAPACITY];
  compose_beside(u"old", attempt, aside);
  if (rename_directory(run.published, aside) != DirectoryRename::renamed) return false;
  uint64_t modified = 0;
  if (inspect_private_directory(aside, &modified)) {
    remove_unused_directory(aside, u"");
  } else {
    remove_tree(aside);  // a link goes as a link
  }
  return true;
}

// The kept flag goes up under the unpacking lock: an event either removes the unpacking before,
// or finds the directory kept.
static bool publish_under_lock(bool rename) {
  std::unique_lock<std::mutex> guard(unpacking_lock);
  give_way_if_console_event(&guard);
  if (rename && rename_directory(target_directory, run.published) != DirectoryRename::renamed)
    return false;
  target_directory_kept = true;
  return true;
}

// Another run published first: this run's copy goes, moved aside before it is removed so that
// its own hosting instance never mistakes it for an unpublished one.
static void discard_unpacking() {
  release_run_directory_mark();
  char16_t aside[PATH_CAPACITY];
  compose_beside(u"old", 0, aside);
  const char16_t *removed = rename_directory(target_directory, aside) == DirectoryRename::renamed
                                ? aside
                                : target_directory;
  remove_tree_with_retries(removed);
}

void publish_cached_directory(const PayloadSource *payload) {
  for (int attempt = 0; attempt < PUBLISH_ATTEMPTS; ++attempt) {
    if (publish_under_lock(true)) return;
    if (take_up_published(payload)) {
      publish_under_lock(false);
      discard_unpacking();
      return;
    }
    if (!set_aside_published(attempt + 1)) break;
  }
  // Nothing could be published: the run goes on from its own unpacking, which is removed at its
  // end as a temporary run directory is.
}

struct VersionSweep {
  const CacheStamp *stamp;
  const char16_t *own_unpacking;
};

static bool is_key_text(const char16_t *text) {
  for (size_t i = 0; i < CACHE_KEY_UNITS; ++i) {
    char16_t unit = text[i];
    if (!((unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'f'))) return false;
  }
  return true;
}

static bool is_identity_text(const char16_t *text) {
  if (text[0] == 0) return false;
  for (; *text != 0; ++text)
    if (!is_token_unit(*text)) return false;
  return true;
}

// "<name>-<key>" of another key, "<name>-<key>.new_<identity>" and "<name>-<key>.old_<identity>"
// of any key; never this run's own.
static Leftover classify_cache_entry(const char16_t *name, const void *context) {
  const auto *sweep = static_cast<const VersionSweep *>(context);
  const CacheStamp *stamp = sweep->stamp;
  size_t name_length = stamp->name_length;
  for (size_t i = 0; i <= name_length; ++i)
    if (name[i] != stamp->directory_name[i]) return Leftover::keep;  // name and its "-"
  const char16_t *key = name + name_length + 1;
  for (size_t i = 0; i < CACHE_KEY_UNITS; ++i)
    if (key[i] == 0) return Leftover::keep;
  if (!is_key_text(key)) return Leftover::keep;
  const char16_t *rest = key + CACHE_KEY_UNITS;
  if (rest[0] == 0)
    return text_equal(name, stamp->directory_name) ? Leftover::keep : Leftover::published_directory;
  if (text_equal(name, sweep->own_unpacking)) return Leftover::keep;
  bool unpacking = rest[0] == u'.' && rest[1] == u'n' && rest[2] == u'e' && rest[3] == u'w';
  bool aside = rest[0] == u'.' && rest[1] == u'o' && rest[2] == u'l' && rest[3] == u'd';
  if (!(unpacking || aside) || rest[4] != u'_' || !is_identity_text(rest + 5))
    return Leftover::keep;
  return unpacking ? Leftover::run_directory : Leftover::set_aside;
}

// What a sweep of the cache folder needs to know of this run.
struct CacheSweepNames {
  char16_t unpacking[PATH_CAPACITY];
  char16_t aside_suffix[SUFFIX_CAPACITY];
  VersionSweep sweep;
};

static void compose_sweep_names(CacheSweepNames *names) {
  compose_beside(u"new", 0, names->unpacking);
  names->sweep = {&run.stamp, names->unpacking + text_length(run.root) + 1};
  copy_text(names->aside_suffix, u".old", SUFFIX_CAPACITY);
  append_text(names->aside_suffix, run.identity, SUFFIX_CAPACITY);
}

const char16_t *warm_start_main_library_path() { return run.main_library; }

bool cached_leftovers_present() {
  CacheSweepNames names;
  compose_sweep_names(&names);
  return leftovers_present(run.root, classify_cache_entry, &names.sweep, names.aside_suffix);
}

void remove_leftovers_after_start() {
  if (!run.active) {
    sweep_killed_runs(target_directory);
    return;
  }
  CacheSweepNames names;
  compose_sweep_names(&names);
  sweep_leftovers(run.root, classify_cache_entry, &names.sweep, names.aside_suffix);
}
