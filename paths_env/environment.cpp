/*
 * Widens a variable's ASCII name into a stack buffer, then reads, sets or removes that variable
 * through the platform's calls. A value that was read goes back as a heap copy, so a later read
 * leaves it alone.
 */
#include "paths_env/environment.h"

#include <cstdlib>

#include "base/text.h"
#include "platform/platform.h"

// Variable names are the launcher's own ASCII constants; values are read whole up to the
// system's limit of 32767 units.
constexpr size_t VARIABLE_NAME_CAPACITY = 40;
constexpr size_t VARIABLE_VALUE_CAPACITY = 32768;

void append_ascii(char16_t *buffer, const char *text, size_t capacity) {
  size_t length = text_length(buffer);
  size_t room = capacity - length;
  for (const char *byte = text; *byte != 0; ++byte) {
    auto unit = static_cast<unsigned char>(*byte);
    if (unit >= 0x80) abort_process();
    // room includes the terminator's unit, so a character needs two: a capacity of 40 takes a name
    // of 39.
    if (room < 2) abort_process();
    buffer[length++] = static_cast<char16_t>(unit);
    buffer[length] = 0;
    --room;
  }
}

char16_t *get_env_copy(const char *name) {
  char16_t wide_name[VARIABLE_NAME_CAPACITY] = {0};
  append_ascii(wide_name, name, VARIABLE_NAME_CAPACITY);
  // One buffer serves each call, so calls must not overlap and the value is copied before
  // returning.
  static char16_t value[VARIABLE_VALUE_CAPACITY];
  size_t count = read_environment_variable(wide_name, value, VARIABLE_VALUE_CAPACITY);
  if (count == 0 || count >= VARIABLE_VALUE_CAPACITY) return nullptr;
  return duplicate_text(value);
}

void export_env(const char *name, const char16_t *value) {
  char16_t wide_name[VARIABLE_NAME_CAPACITY] = {0};
  append_ascii(wide_name, name, VARIABLE_NAME_CAPACITY);
  set_environment_variable(wide_name, value);
}

void remove_env(const char *name) {
  char16_t wide_name[VARIABLE_NAME_CAPACITY] = {0};
  append_ascii(wide_name, name, VARIABLE_NAME_CAPACITY);
  // The null value is what removes the variable.
  set_environment_variable(wide_name, nullptr);
}
