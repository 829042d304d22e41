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

// The part of the system's basic process record that names the process that started it.
struct BasicProcessRecord {
  LONG exit_status;
  PVOID environment_block;
  ULONG_PTR affinity_mask;
  LONG base_priority;
  ULONG_PTR process_id;
  ULONG_PTR parent_process_id;
};

static bool parent_process_id(DWORD *parent_id) {
  using QueryProcess = LONG(WINAPI *)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  FARPROC found = ntdll == nullptr ? nullptr : GetProcAddress(ntdll, "NtQueryInformationProcess");
  if (found == nullptr) return false;
  auto query = reinterpret_cast<QueryProcess>(reinterpret_cast<void (*)()>(found));
  BasicProcessRecord record = {};
  if (query(GetCurrentProcess(), 0, &record, sizeof record, nullptr) != 0) return false;
  *parent_id = static_cast<DWORD>(record.parent_process_id);
  return true;
}

static bool creation_time(HANDLE process, ULONGLONG *time) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
  *time = (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return true;
}

// The recorded parent id stays after the parent has ended and may since name another process:
// only a running process that was created before this one is the parent.
bool is_parent_process(uint32_t process_id) {
  DWORD parent_id = 0;
  if (process_id == 0 || !parent_process_id(&parent_id) || parent_id != process_id) return false;
  HANDLE parent = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (parent == nullptr) return false;
  ULONGLONG parent_created = 0, own_created = 0;
  DWORD exit_code = 0;
  bool running = GetExitCodeProcess(parent, &exit_code) && exit_code == STILL_ACTIVE;
  bool older = creation_time(parent, &parent_created) &&
               creation_time(GetCurrentProcess(), &own_created) && parent_created <= own_created;
  CloseHandle(parent);
  return running && older;
}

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
