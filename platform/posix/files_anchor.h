// What the POSIX file calls share: a claimed run directory with its set of open directories, and
// where a path's final name is looked up (files_anchor.cpp).
#pragma once

#include <fcntl.h>

#include <mutex>
#include <string>

#include "platform/directory_set.h"
#include "platform/platform.h"

// The run directory as claimed, and the temporary directory it was made in. Written before the
// claim is handed out, then read by the main thread and the console handler's thread alike;
// lock guards the set and every use of a descriptor the set gave out.
struct PlatformRunDirectory {
  std::u16string path;  // as the logic spells it
  std::string name;     // its final name, native
  int parent = -1;
  int directory = -1;
  std::mutex lock;
  DirectorySet set = {};
};

// A claim of the directory at path, owning both descriptors; null (both closed) without memory.
PlatformRunDirectory *make_run_directory_claim(const std::string &native, int parent,
                                               int directory);

// Where a path's final name is to be looked up: in `directory` (AT_FDCWD, or an open directory
// that release_anchor closes when `owned`). `run` marks the claimed run directory itself.
struct AnchoredPath {
  int directory = AT_FDCWD;
  bool owned = false;
  bool run = false;
  std::string name;
  // Below the run directory, found from the claim's set: the path relative to it, else empty.
  std::u16string below_run;
};

void release_anchor(AnchoredPath *anchor);

// A path's last directory and final name. At and below the claimed run directory, the lookup
// starts from its descriptors: what lies below it, from the claim's set, and guard then holds
// the claim's lock so that the descriptor stays open for the call.
bool anchor_path(RunDirectory run, const char16_t *path, AnchoredPath *anchor,
                 std::unique_lock<std::mutex> *guard);
