// Removing a directory tree with its whole content: the run directory at the end of a run, and
// what the cache and the leftover removal take away. It needs only the platform and text, so
// every layer of the logic that removes something can use it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

constexpr int REMOVAL_ATTEMPTS = 20;
constexpr uint32_t REMOVAL_PAUSE_MS = 100;

// Longest name of one directory entry on either system, with its terminator.
constexpr size_t ENTRY_NAME_UNITS = 260;

// True when the path is gone (or cannot be examined); links are removed, never entered. What lies
// at and below the claimed run directory (run) is reached through its claim. A large tree is
// removed by several threads, up to twice the processors the process may use (at most 8); each
// has ended before this returns, so a console event's handler may call it.
bool remove_tree(RunDirectory run, const char16_t *path);
// remove_tree, tried again after a pause while something in the tree is still held open (an
// ending process's files); at most REMOVAL_ATTEMPTS tries, counted into *attempts unless it is
// null. True when the path is gone.
bool remove_tree_with_retries(RunDirectory run, const char16_t *path, int *attempts = nullptr);
