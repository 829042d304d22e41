#include "cache/leftovers.h"

#include <cstdlib>
#include <cstring>

#include "base/run_directory_name.h"
#include "base/text.h"
#include "base/tree_removal.h"
#include "platform/platform.h"

static bool is_digit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }

bool is_run_directory_name(const char16_t *name) {
  size_t i = 0;
  for (; i < RUN_DIRECTORY_PREFIX_UNITS; ++i)
    if (name[i] != RUN_DIRECTORY_PREFIX[i]) return false;
  size_t digits = 0;
  while (is_digit(name[i])) ++i, ++digits;
  if (digits == 0 || digits > RUN_PROCESS_ID_MAX_DIGITS ||
      name[i++] != RUN_DIRECTORY_PART_SEPARATOR)
    return false;
  for (size_t k = 0; k < RUN_TIME_US_DIGITS; ++k, ++i)
    if (!is_digit(name[i])) return false;
  if (name[i++] != RUN_DIRECTORY_PART_SEPARATOR) return false;
  for (size_t k = 0; k < RUN_TOKEN_UNITS; ++k, ++i)
    if (!is_token_unit(name[i])) return false;
  return name[i] == 0;
}

bool is_run_record_name(const char16_t *name) {
  size_t length = text_length(name);
  size_t suffix = text_length(RUN_RECORD_SUFFIX);
  if (length <= suffix || length - suffix >= ENTRY_NAME_UNITS ||
      !text_equal(name + length - suffix, RUN_RECORD_SUFFIX))
    return false;
  char16_t directory[ENTRY_NAME_UNITS] = {0};
  append_units(directory, name, length - suffix, ENTRY_NAME_UNITS);
  return is_run_directory_name(directory);
}

bool compose_run_record_path(const char16_t *run_directory, char16_t *record) {
  if (text_length(run_directory) + text_length(RUN_RECORD_SUFFIX) >= PATH_CAPACITY) return false;
  copy_text(record, run_directory, PATH_CAPACITY);
  append_text(record, RUN_RECORD_SUFFIX, PATH_CAPACITY);
  return true;
}

static bool has_record(const char16_t *run_directory) {
  char16_t record[PATH_CAPACITY];
  uint64_t modified = 0;
  return compose_run_record_path(run_directory, record) && inspect_run_record(record, &modified);
}

static void remove_record_of(const char16_t *run_directory) {
  char16_t record[PATH_CAPACITY];
  uint64_t modified = 0;
  if (compose_run_record_path(run_directory, record) && inspect_run_record(record, &modified))
    delete_file(NO_RUN_DIRECTORY, record);
}

// Taken from new users first (the marks), moved aside where asked, then removed.
static bool take_and_remove(const char16_t *path, const char16_t *aside) {
  DirectoryMark taken = nullptr;
  if (take_directory_for_removal(path, &taken) != DirectoryUse::unused) return false;
  const char16_t *removed = path;
  if (aside[0] != 0) {
    bool moved = rename_directory(path, aside) == DirectoryRename::renamed;
    if (!moved) {
      release_directory_mark(taken);
      return false;
    }
    removed = aside;
  }
  // Windows lists a directory only once the exclusive handle is closed; in place, nobody takes up
  // a run directory again, and moved aside, nobody looks for it under its new name.
  release_directory_mark(taken);
  return remove_tree(NO_RUN_DIRECTORY, removed);
}

// Whether a running instance marks the directory, asked without keeping it: the check for
// processes that lost their marks (which on Windows opens the directory's files) is made only
// where no mark tells already.
static bool is_marked(const char16_t *path) {
  DirectoryMark taken = nullptr;
  if (take_directory_for_removal(path, &taken) != DirectoryUse::unused) return true;
  release_directory_mark(taken);
  return false;
}

// A process that lost its marks still runs from where it ran: that is asked before the
// directory is taken, and the marks keep out whoever comes later.
bool remove_unused_directory(const char16_t *path, const char16_t *aside) {
  if (is_marked(path)) return false;
  bool in_use = true;
  find_directories_in_use(&path, 1, &in_use);
  return !in_use && take_and_remove(path, aside);
}

static void compose_child(const char16_t *directory, const char16_t *name, char16_t *path) {
  copy_text(path, directory, PATH_CAPACITY);
  char16_t separator[2] = {path_separator(), 0};
  append_text(path, separator, PATH_CAPACITY);
  append_text(path, name, PATH_CAPACITY);
}

static bool fits_beside(const char16_t *directory, const char16_t *name, size_t extra) {
  // The 1 is the separator, and the strict comparison leaves room for the terminator. With extra
  // as the suffix length, the path and its aside form both fit.
  return text_length(directory) + 1 + text_length(name) + extra < PATH_CAPACITY;
}

// Names are collected first so that removing entries never disturbs the listing.
static char16_t *collect_candidates(const char16_t *directory, LeftoverClassifier classify,
                                    const void *context, size_t *count) {
  *count = 0;
  char16_t name[ENTRY_NAME_UNITS];
  ListingHandle listing =
      open_directory_listing(NO_RUN_DIRECTORY, directory, name, ENTRY_NAME_UNITS);
  if (listing == nullptr) return nullptr;
  size_t used = 0;
  size_t capacity = 0;
  char16_t *names = nullptr;
  int seen = 0;
  do {
    if (++seen > LEFTOVER_ENTRIES_PER_RUN) break;
    if (classify(name, context) == Leftover::keep) continue;
    size_t units = text_length(name) + 1;
    if (used + units > capacity) {
      size_t grown = capacity == 0 ? 1024 : 2 * capacity;
      auto *larger = static_cast<char16_t *>(std::realloc(names, grown * sizeof(char16_t)));
      if (larger == nullptr) break;
      names = larger;
      capacity = grown;
    }
    std::memcpy(names + used, name, units * sizeof(char16_t));
    used += units;
    ++*count;
  } while (next_directory_entry(listing, name, ENTRY_NAME_UNITS));
  close_directory_listing(listing);
  return names;
}

// The candidate that a sweep would take: a private directory (never a link), a run directory
// only once it is old enough, and one of the temporary directory only with its record. Writes
// its path.
static bool is_removable(const char16_t *directory, const char16_t *name, Leftover kind,
                         uint64_t now, size_t extra, char16_t *path) {
  if (kind == Leftover::keep || kind == Leftover::run_record) return false;
  if (!fits_beside(directory, name, extra)) return false;
  compose_child(directory, name, path);
  uint64_t modified = 0;
  if (!inspect_private_directory(path, &modified)) return false;
  bool young = modified > now || now - modified < LEFTOVER_MINIMUM_AGE;
  if ((kind == Leftover::run_directory || kind == Leftover::recorded_run_directory) && young)
    return false;
  return kind != Leftover::recorded_run_directory || has_record(path);
}

// A record whose directory is gone (a run killed between the two, or one whose removal of its
// directory left the record), once it is old enough that its run would have made the directory.
static void remove_stale_record(const char16_t *directory, const char16_t *name, uint64_t now) {
  if (!fits_beside(directory, name, 0)) return;
  char16_t record[PATH_CAPACITY];
  compose_child(directory, name, record);
  uint64_t modified = 0;
  if (!inspect_run_record(record, &modified)) return;
  if (modified > now || now - modified < LEFTOVER_MINIMUM_AGE) return;
  char16_t run_directory[PATH_CAPACITY] = {0};
  append_units(run_directory, record, text_length(record) - text_length(RUN_RECORD_SUFFIX),
               PATH_CAPACITY);
  uint64_t directory_modified = 0;
  if (!inspect_private_directory(run_directory, &directory_modified))
    delete_file(NO_RUN_DIRECTORY, record);
}

void sweep_leftovers(const char16_t *directory, LeftoverClassifier classify, const void *context,
                     const char16_t *aside_suffix) {
  size_t count = 0;
  char16_t *names = collect_candidates(directory, classify, context, &count);
  // The paths of the directories taken, asked all at once whether anyone uses them.
  auto *paths = static_cast<char16_t(*)[PATH_CAPACITY]>(
      std::malloc(LEFTOVER_REMOVALS_PER_RUN * sizeof(char16_t[PATH_CAPACITY])));
  if (paths == nullptr) {
    std::free(names);
    return;
  }
  Leftover kinds[LEFTOVER_REMOVALS_PER_RUN];
  const char16_t *asked[LEFTOVER_REMOVALS_PER_RUN];
  size_t taken = 0;
  uint64_t now = system_time_as_filetime();
  size_t suffix_length = text_length(aside_suffix);
  const char16_t *name = names;
  for (size_t i = 0; i < count && taken < LEFTOVER_REMOVALS_PER_RUN;
       ++i, name += text_length(name) + 1) {
    Leftover kind = classify(name, context);
    if (kind == Leftover::run_record) {
      remove_stale_record(directory, name, now);
      continue;
    }
    if (!is_removable(directory, name, kind, now, suffix_length, paths[taken]) ||
        is_marked(paths[taken]))
      continue;
    kinds[taken] = kind;
    asked[taken] = paths[taken];
    ++taken;
  }
  bool in_use[LEFTOVER_REMOVALS_PER_RUN];
  find_directories_in_use(asked, taken, in_use);
  for (size_t i = 0; i < taken; ++i) {
    if (in_use[i]) continue;
    char16_t aside[PATH_CAPACITY] = {0};
    if (kinds[i] == Leftover::published_directory) {
      copy_text(aside, paths[i], PATH_CAPACITY);
      append_text(aside, aside_suffix, PATH_CAPACITY);
    }
    if (take_and_remove(paths[i], aside) && kinds[i] == Leftover::recorded_run_directory)
      remove_record_of(paths[i]);
  }
  std::free(paths);
  std::free(names);
}

bool leftovers_present(const char16_t *directory, LeftoverClassifier classify, const void *context,
                       const char16_t *aside_suffix) {
  size_t count = 0;
  char16_t *names = collect_candidates(directory, classify, context, &count);
  uint64_t now = system_time_as_filetime();
  size_t suffix_length = text_length(aside_suffix);
  bool present = false;
  const char16_t *name = names;
  for (size_t i = 0; i < count && !present; ++i, name += text_length(name) + 1) {
    char16_t path[PATH_CAPACITY];
    present = is_removable(directory, name, classify(name, context), now, suffix_length, path);
  }
  std::free(names);
  return present;
}

// Context for the classifier; own_name points into the caller's path, which must outlive the
// sweep.
struct RunDirectorySweep {
  const char16_t *own_name;
};

// Neither this run's own directory nor its record.
static Leftover classify_temporary_entry(const char16_t *name, const void *context) {
  const auto *sweep = static_cast<const RunDirectorySweep *>(context);
  size_t own_length = text_length(sweep->own_name);
  bool own = true;
  for (size_t i = 0; own && i < own_length; ++i) own = name[i] == sweep->own_name[i];
  if (own && (name[own_length] == 0 || text_equal(name + own_length, RUN_RECORD_SUFFIX)))
    return Leftover::keep;
  if (is_run_directory_name(name)) return Leftover::recorded_run_directory;
  return is_run_record_name(name) ? Leftover::run_record : Leftover::keep;
}

void sweep_killed_runs(const char16_t *run_directory) {
  char16_t parent[PATH_CAPACITY];
  copy_text(parent, run_directory, PATH_CAPACITY);
  size_t end = text_length(parent);
  while (end > 0 && parent[end - 1] != path_separator()) --end;
  // No parent remains when there is no separator or only a leading one.
  if (end <= 1) return;
  // For "/tmp/onefile_x" end is 5: the name starts there and the parent is cut to "/tmp".
  RunDirectorySweep sweep = {run_directory + end};
  parent[end - 1] = 0;
  sweep_leftovers(parent, classify_temporary_entry, &sweep, u"");
}
