// The process environment, the runtime copies of it, and the values that identify a run.
#include <cstdlib>

#include "platform/windows/windows_layer.h"

size_t read_environment_variable(const char16_t *name, char16_t *value, size_t capacity) {
  return GetEnvironmentVariableW(wide(name), wide(value), dword_capacity(capacity));
}

void write_environment_variable(const char16_t *name, const char16_t *value) {
  SetEnvironmentVariableW(wide(name), value == nullptr ? nullptr : wide(value));
}

void put_own_runtime_environment(char16_t *assignment) { _wputenv(wide(assignment)); }

bool put_loaded_runtime_environment(const char *module_name, char16_t *assignment) {
  wchar_t name[64];
  size_t length = 0;
  for (; module_name[length] != 0; ++length) {
    if (length + 1 >= sizeof name / sizeof name[0]) return false;
    name[length] = static_cast<unsigned char>(module_name[length]);
  }
  name[length] = 0;
  // Only a runtime that something has already loaded has a copy to update; none is loaded here.
  HMODULE module = GetModuleHandleW(name);
  if (module == nullptr) return false;
  FARPROC found = GetProcAddress(module, "_wputenv");
  if (found == nullptr) return false;
  using PutEnvironment = int(__cdecl *)(const wchar_t *);
  auto put = reinterpret_cast<PutEnvironment>(reinterpret_cast<void (*)()>(found));
  put(wide(assignment));
  return true;
}

uint32_t current_process_id() { return GetCurrentProcessId(); }

uint64_t system_time_as_filetime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

void read_performance_counter(uint64_t *counter) {
  LARGE_INTEGER value;
  value.QuadPart = 0;
  QueryPerformanceCounter(&value);
  *counter = static_cast<uint64_t>(value.QuadPart);
}
