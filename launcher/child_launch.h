// Starting the hosting instance from this same executable with the user's arguments, waiting for
// it and passing on its exit status.
#pragma once

#include <cstddef>

#include "launcher/shutdown.h"
#include "platform/platform.h"

constexpr size_t CHILD_COMMAND_LINE_UNITS = 32768;

extern char16_t child_command_line[CHILD_COMMAND_LINE_UNITS];

int start_hosting_instance();
// Rebuilds the command line from arguments (element 0 already the executable path).
void build_child_command_line(char16_t **arguments, int count);
// Appends one argument, quoted so that the system's command-line split gives it back unchanged.
void append_quoted_argument(const char16_t *argument);
