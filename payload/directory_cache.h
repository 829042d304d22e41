// Making the directories above each unpacked file, with a cache of the directories known to
// exist so that the files of one directory cost a single creation call between them.
#pragma once

constexpr int KNOWN_DIRECTORY_SLOTS = 1024;

// The directories one unpacking has made or found, newest last. Starts empty ("= {}"); its
// copies are released with release_known_directories.
struct DirectoryCache {
  char16_t *known[KNOWN_DIRECTORY_SLOTS];
  int count;
  // The home directory has been asked for; a cache left empty does not ask again.
  bool home_asked;
};

void release_known_directories(DirectoryCache *cache);

// Makes every missing directory above the file; failures show up when the file is created.
void create_parent_directories(DirectoryCache *cache, const char16_t *file_path);
// True when the directory is taken to exist: cached, a drive designator, made, or already there.
bool create_directory_cached(DirectoryCache *cache, const char16_t *directory);
