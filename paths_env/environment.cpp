#include "paths_env/environment.h"

#include <cstdlib>

#include "base/text.h"
#include "platform/platform.h"

constexpr size_t NAME_CAPACITY = 40;
constexpr size_t VALUE_CAPACITY = 32768;

// C runtimes that keep an environment copy of their own when an application loads them.
static const char *const RUNTIME_MODULES[] = {
    "ucrtbase.dll", "msvcrt.dll",   "msvcr80.dll",  "msvcr90.dll",
    "msvcr100.dll", "msvcr110.dll", "msvcr120.dll",
};

void append_ascii(char16_t *buffer, const char *text, size_t capacity) {
  size_t length = text_length(buffer);
  size_t room = capacity - length;
  for (const char *byte = text; *byte != 0; ++byte) {
    wchar_t wide = 0;
    if (std::mbtowc(&wide, byte, 1) != 1) abort_process();
    if (room < 2) abort_process();
    buffer[length++] = static_cast<char16_t>(wide);
    buffer[length] = 0;
    --room;
  }
}

char16_t *get_env_copy(const char *name) {
  char16_t wide_name[NAME_CAPACITY] = {0};
  append_ascii(wide_name, name, NAME_CAPACITY);
  static char16_t value[VALUE_CAPACITY];
  size_t count = read_environment_variable(wide_name, value, VALUE_CAPACITY);
  if (count == 0 || count >= VALUE_CAPACITY) return nullptr;
  return duplicate_text(value);
}

void set_env_everywhere(const char *name, const char16_t *value) {
  char16_t wide_name[64] = {0};
  append_ascii(wide_name, name, 64);
  size_t name_length = text_length(wide_name);
  size_t value_length = text_length(value);
  auto *assignment =
      static_cast<char16_t *>(std::malloc((name_length + value_length + 2) * sizeof(char16_t)));
  // Without the string no runtime can be told; the process environment is already updated.
  if (assignment == nullptr) return;
  assignment[0] = 0;
  append_text(assignment, wide_name, name_length + value_length + 2);
  append_units(assignment, u"=", 1, name_length + value_length + 2);
  append_text(assignment, value, name_length + value_length + 2);
  put_own_runtime_environment(assignment);
  for (const char *module : RUNTIME_MODULES) put_loaded_runtime_environment(module, assignment);
}

void export_env(const char *name, const char16_t *value) {
  char16_t wide_name[NAME_CAPACITY] = {0};
  append_ascii(wide_name, name, NAME_CAPACITY);
  write_environment_variable(wide_name, value);
  set_env_everywhere(name, value);
}

void remove_env(const char *name) {
  char16_t wide_name[NAME_CAPACITY] = {0};
  append_ascii(wide_name, name, NAME_CAPACITY);
  write_environment_variable(wide_name, nullptr);
  set_env_everywhere(name, u"");
}
