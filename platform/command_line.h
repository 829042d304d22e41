// The command line of a Windows child process: arguments quoted so that the system's split
// (CommandLineToArgvW) gives every one of them back unchanged. Portable code, shared by the
// Windows layer and the fake platform of the tests.
#pragma once

#include <cstddef>

// CreateProcessW takes at most 32767 units with the terminator; a longer line would be cut short
// (Wine) or refused (Windows), and the application would get other arguments than the user gave.
constexpr size_t COMMAND_LINE_CAPACITY = 32767;

// Writes the executable path and the count arguments, each quoted where needed and separated by
// one space, into line (capacity units). False when the line and its terminator would not fit;
// line then holds the part that did.
bool build_command_line(const char16_t *executable_path, const char16_t *const *arguments,
                        int count, char16_t *line, size_t capacity);
