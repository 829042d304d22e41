// Path templates: literal text with {NAME} placeholders for folders, the program's name and the
// run identity values.
#pragma once

#include <cstddef>

// Expands template into output (capacity units with terminator). False when a placeholder is
// unknown, a folder cannot be found, a run identity variable is unusable, or the text does not
// fit; the output then holds what was expanded before that, terminated.
bool expand_path_template(char16_t *output, const char16_t *path_template, size_t capacity);
