// The process environment and the C runtimes' copies of it.
#include <cstdlib>

#include "platform/windows/windows_layer.h"

// C runtimes that keep an environment copy of their own when an application loads them.
static const wchar_t *const RUNTIME_MODULES[] = {
    L"ucrtbase.dll", L"msvcrt.dll",   L"msvcr80.dll",  L"msvcr90.dll",
    L"msvcr100.dll", L"msvcr110.dll", L"msvcr120.dll",
};

size_t read_environment_variable(const char16_t *name, char16_t *value, size_t capacity) {
  return GetEnvironmentVariableW(wide(name), wide(value), dword_capacity(capacity));
}

// Hands "NAME=value" to the _wputenv of another C runtime module, only if something has already
// loaded it: a runtime that is not loaded has no copy to update.
static void put_loaded_runtime_environment(const wchar_t *module_name, const wchar_t *assignment) {
  HMODULE module = GetModuleHandleW(module_name);
  if (module == nullptr) return;
  FARPROC found = GetProcAddress(module, "_wputenv");
  if (found == nullptr) return;
  using PutEnvironment = int(__cdecl *)(const wchar_t *);
  auto put = reinterpret_cast<PutEnvironment>(reinterpret_cast<void (*)()>(found));
  put(assignment);
}

void set_environment_variable(const char16_t *name, const char16_t *value) {
  SetEnvironmentVariableW(wide(name), value == nullptr ? nullptr : wide(value));
  if (value == nullptr) value = u"";
  size_t name_length = 0, value_length = 0;
  while (name[name_length] != 0) ++name_length;
  while (value[value_length] != 0) ++value_length;
  // "NAME=value"; the runtimes keep using the string, so it is never released. Without it no
  // runtime can be told; the process environment is already updated.
  auto *assignment =
      static_cast<wchar_t *>(std::malloc((name_length + value_length + 2) * sizeof(wchar_t)));
  if (assignment == nullptr) return;
  for (size_t i = 0; i < name_length; ++i) assignment[i] = static_cast<wchar_t>(name[i]);
  assignment[name_length] = L'=';
  for (size_t i = 0; i <= value_length; ++i)
    assignment[name_length + 1 + i] = static_cast<wchar_t>(value[i]);
  _wputenv(assignment);
  for (const wchar_t *module : RUNTIME_MODULES) put_loaded_runtime_environment(module, assignment);
}
