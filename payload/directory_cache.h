// Making the directories above each unpacked file, with a cache of the directories known to
// exist so that the files of one directory cost a single creation call between them.
#pragma once

constexpr int KNOWN_DIRECTORY_SLOTS = 1024;

// Makes every missing directory above the file; failures show up when the file is created.
void create_parent_directories(const char16_t *file_path);
// True when the directory is taken to exist: cached, a drive designator, made, or already there.
bool create_directory_cached(const char16_t *directory);

// The cache's contents, for inspection by tests.
int known_directory_count();
const char16_t *known_directory(int slot);
