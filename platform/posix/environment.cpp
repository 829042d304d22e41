// The process environment.
#include <cstdlib>

#include "platform/platform.h"
#include "platform/posix/posix_layer.h"

size_t read_environment_variable(const char16_t *name, char16_t *value, size_t capacity) {
  const char *found = std::getenv(native_from_text(name).c_str());
  if (found == nullptr || found[0] == 0) {
    record_error(ENOENT);
    return 0;
  }
  return deliver_text(text_from_native(found), value, capacity);
}

// One C library serves the whole process: its environment is the process environment, and a
// variable that the runtimes would hold empty is removed, as the runtimes do.
void set_environment_variable(const char16_t *name, const char16_t *value) {
  std::string native_name = native_from_text(name);
  int result = value == nullptr || value[0] == 0
                   ? unsetenv(native_name.c_str())
                   : setenv(native_name.c_str(), native_from_text(value).c_str(), 1);
  if (result != 0) record_error(errno);
}
