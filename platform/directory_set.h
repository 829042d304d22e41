// The open directories that the file calls keep below a claimed run directory, shared by both
// layers: which directory each handle is of, which one to give up for a new one, and what a
// removal makes stale. The layer passes in how it opens one step and closes a handle.
//
// The walk makes its tree in table order, where consecutive entries mostly share a directory.
// Each directory it goes into is opened once, one step at a time from the run directory and never
// through a link, and kept in a small fixed set, so that its files and subdirectories are made by
// name relative to it instead of resolving their paths again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// A directory handle of the system as the set keeps it: a descriptor (POSIX) or a HANDLE
// (Windows).
using SystemDirectory = intptr_t;

struct DirectorySteps {
  // Opens the directory name (length units, no separator) in directory, never through a link;
  // false with the system's error set.
  bool (*open_step)(SystemDirectory directory, const char16_t *name, size_t length,
                    SystemDirectory *opened);
  void (*close)(SystemDirectory directory);
};

constexpr int DIRECTORY_SET_SLOTS = 8;

struct DirectorySetSlot {
  // Below the run directory, separated by path_separator(); a slot that is not open is free.
  char16_t relative[PATH_CAPACITY];
  size_t length;
  SystemDirectory directory;
  bool open;
  uint64_t last_use;
};

// Starts empty ("= {}", with steps set); the caller holds a lock of its own around every call
// and around the use of a handle the set gave out.
struct DirectorySet {
  const DirectorySteps *steps;
  DirectorySetSlot slots[DIRECTORY_SET_SLOTS];
  uint64_t clock;
};

// Where a path inside the run directory lies: relative to it, the length of its directory part
// (0: the run directory itself) and its final name. Only paths whose every element is a plain
// name are split (not empty, "." or "..", and none of the units of refused); the caller takes
// any other path its general way.
struct SetPath {
  const char16_t *relative;
  size_t directory_length;
  const char16_t *name;
  size_t name_length;
};
bool split_set_path(const char16_t *run_path, size_t run_length, const char16_t *path,
                    const char16_t *refused, SetPath *split);

// A handle of the directory at relative (length units, more than 0), from the set or opened from
// the nearest directory of the set above it (else from root), each step kept. Valid until the
// next call; false with the step's error set.
bool find_set_directory(DirectorySet *set, SystemDirectory root, const char16_t *relative,
                        size_t length, SystemDirectory *directory);
// Keeps a handle just opened, in place of the one used longest ago. That is never the directory
// the step came from, which was used just before.
void keep_set_directory(DirectorySet *set, const char16_t *relative, size_t length,
                        SystemDirectory directory);
// Closes every handle of the set.
void forget_set_directories(DirectorySet *set);
// A directory removed, with all that was inside it: its handles name nothing any more.
void forget_set_directories_at(DirectorySet *set, const char16_t *relative, size_t length);
