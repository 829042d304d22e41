// Making the directories above each unpacked file, with a cache of the directories known to
// exist so that the files of one directory cost a single creation call between them.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// One slot of the hashed set: the hash of a known directory and its position in known, plus one;
// 0 marks a free slot.
struct KnownDirectorySlot {
  uint32_t hash;
  int position;
};

// The directories one unpacking has made or found, in the order they became known, with a hashed
// set over them so that looking one up costs the same however many there are. Starts empty
// ("= {}"); its copies and arrays are released with release_known_directories.
struct DirectoryCache {
  char16_t **known;
  int count;
  int capacity;
  // Open addressing with linear probing; slot_count is 0 or a power of two above twice count.
  KnownDirectorySlot *slots;
  int slot_count;
  // Position in known of the directory found or remembered last, plus one; 0 for none. The walk
  // lists a directory's files one after the other, so most requests are for this one.
  int latest;
  // The home directory has been asked for; a cache left empty does not ask again.
  bool home_asked;
  // The claimed run directory that the directories are made in, once claimed.
  RunDirectory run;
  // At most this many directories are remembered (0: every one).
  int limit;
};

void release_known_directories(DirectoryCache *cache);

// The walk's caches remember at most this many directories (their limit): once full, one
// forgets all but its first, so that its memory stays the same however many directories a
// payload has. The walk goes through a directory's files and then its subdirectories, so a
// directory forgotten is seldom asked for again, and then costs one creation call that finds it
// there.
constexpr int KNOWN_DIRECTORY_LIMIT = 1024;

// Starts the cache with a directory known to exist (a writer's: the claimed run directory), in
// place of the home directory; the upward search stops there.
void start_known_directories(DirectoryCache *cache, const char16_t *directory);

// Makes every missing directory above the file; failures show up when the file is created.
void create_parent_directories(DirectoryCache *cache, const char16_t *file_path);
// True when the directory is taken to exist: cached, a drive designator, made, or already there.
bool create_directory_cached(DirectoryCache *cache, const char16_t *directory);
