// The long path form, for the launcher's Windows layer and for the packer on Windows: a path the
// file and directory calls take whatever its length.
#pragma once

#include <cstddef>

// CreateDirectoryW refuses 248 units and more without the long form (room for an 8.3 name);
// the other calls take up to 259. Shorter paths go to the system as they are.
constexpr size_t CLASSIC_PATH_LIMIT = 248;
// The units the long form may put in front of the absolute path ("\\?\UNC" in place of "\").
constexpr size_t LONG_FORM_PREFIX_UNITS = 8;

// The path to hand to a file or directory call: path itself while it is shorter than
// CLASSIC_PATH_LIMIT, already in the long or the device form ("\\.\"), or cannot be made
// absolute within capacity; else its absolute "\\?\" (or "\\?\UNC\") form written into buffer.
const wchar_t *long_path_form(const wchar_t *path, wchar_t *buffer, size_t capacity);
