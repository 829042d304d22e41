// Removing what earlier runs left behind: the run directories of killed runs in the temporary
// directory, and in the cache the directories of other versions, unfinished unpackings and
// directories set aside. Nothing is removed that a process marks in use or still runs from,
// that is not a private directory of this user (never a link), or whose name is not of a form
// this product makes; in the temporary directory, which anyone may use, nothing without the
// record that the run which made it left beside it.
#pragma once

#include <cstddef>
#include <cstdint>

// A run directory or an unpacking younger than this may still be between its creation and its
// mark: it is left alone (FILETIME units: 10 s).
constexpr uint64_t LEFTOVER_MINIMUM_AGE = 100000000ull;
// At most this many directories are removed, and this many entries looked at, per run: a run
// never spends long on what others left.
constexpr int LEFTOVER_REMOVALS_PER_RUN = 16;
constexpr int LEFTOVER_ENTRIES_PER_RUN = 65536;

// The form of the run directory's name (base/run_directory_name.h).
bool is_run_directory_name(const char16_t *name);

// What follows a run directory's name in the name of its record, beside it.
constexpr char16_t RUN_RECORD_SUFFIX[] = u".ombrix";

// "<run directory name>.ombrix": the form of a run directory's record.
bool is_run_record_name(const char16_t *name);

enum class Leftover {
  keep,
  // Made with a mark that follows its creation: removed in place once old enough.
  run_directory,
  // A run directory of the temporary directory, where anyone may make directories of any name:
  // as run_directory, and only where the record its run made stands beside it.
  recorded_run_directory,
  // A run directory's record: removed once its directory is gone and it is old enough.
  run_record,
  // Reused by later runs: moved aside first, so that nobody starts using it between the test
  // and the removal.
  published_directory,
  // Taken out of use under a name nobody looks for: removed in place.
  set_aside
};
using LeftoverClassifier = Leftover (*)(const char16_t *name, const void *context);

// Removes the directory when no process uses it (none marks it, none runs from it); with a
// non-empty aside it is first moved there. True when it is gone.
bool remove_unused_directory(const char16_t *path, const char16_t *aside);

// Looks through directory and removes the leftovers that classify names. A published
// directory is moved to its name followed by aside_suffix before it is removed.
void sweep_leftovers(const char16_t *directory, LeftoverClassifier classify, const void *context,
                     const char16_t *aside_suffix);

// True when sweep_leftovers would try to remove something there (whether it is in use is not
// asked: that takes it for removal).
bool leftovers_present(const char16_t *directory, LeftoverClassifier classify, const void *context,
                       const char16_t *aside_suffix);

// The killed runs' directories beside the run directory (default mode, after the hosting
// instance has started), and the records whose directories are gone.
void sweep_killed_runs(const char16_t *run_directory);

// Default mode: the path of the run directory's record, the proof for later runs' sweeps that a
// run of ours made the directory (claim_run_directory makes it first). False where it would not
// fit; the run then goes without one, and its directory, if the run is killed, is never swept.
bool compose_run_record_path(const char16_t *run_directory, char16_t *record);
