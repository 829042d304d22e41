// The executable's own path in its three forms, and the in-place rewrites that bring two ways of
// writing one file's path to the same string.
#pragma once

#include <cstddef>

#include "platform/platform.h"

// The short and canonical forms of the executable path get one unit more than the path itself.
constexpr size_t CANONICAL_PATH_CAPACITY = PATH_CAPACITY + 1;

// Replaces the path by the file system's final path of the file it names (unchanged when the
// file cannot be opened), in plain drive-letter or UNC notation.
void resolve_real_path(char16_t *buffer, size_t capacity);
// Replaces the directory part of the path by its short form; the file name stays as it is.
void to_short_path(char16_t *buffer, size_t capacity);
// resolve_real_path, then to_short_path.
void to_canonical_path(char16_t *buffer, size_t capacity);

// Computed on first use, then fixed for the life of the process; a file name that cannot be had
// whole ends the process with OWN_PATH_MESSAGE and the system error (exit status 2).
const char16_t *executable_path();        // as the system names the module
const char16_t *short_executable_path();  // directory part in short form
const char16_t *canonical_executable_path();
// Forgets the three paths, so that the next use computes them again: for tests that run one
// launcher after another in one process.
void reset_self_paths();
