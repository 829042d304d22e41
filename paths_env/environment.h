// The launcher's environment traffic: reading a variable, exporting and removing one wherever the
// process keeps its environment (the platform's set_environment_variable).
#pragma once

#include <cstddef>

#define ENV_ONEFILE_PARENT "OMBRIX_ONEFILE_PARENT"
#define ENV_ONEFILE_START "OMBRIX_ONEFILE_START"
#define ENV_ONEFILE_TIME_US "OMBRIX_ONEFILE_TIME_US"
#define ENV_ONEFILE_RANDOM "OMBRIX_ONEFILE_RANDOM"
#define ENV_ONEFILE_DIRECTORY "OMBRIX_ONEFILE_DIRECTORY"
#define ENV_ORIGINAL_ARGV0 "OMBRIX_ORIGINAL_ARGV0"

// Heap copy of the variable's value; null when absent, empty, too long or not allocated.
char16_t *get_env_copy(const char *name);
// Widens ASCII text byte by byte after the buffer's text; abort when it does not fit or holds a
// byte that is not ASCII.
void append_ascii(char16_t *buffer, const char *text, size_t capacity);

void export_env(const char *name, const char16_t *value);
void remove_env(const char *name);
