// Other processes: the one named by the parent variable and the hosting instance that this
// process starts and waits for.
// The layer's header first: the system headers below need windows.h with its settings.
#include "platform/windows/windows_layer.h"

#include <psapi.h>
#include <shellapi.h>

#include "platform/command_line.h"

ProcessHandle open_process_for_query(uint32_t process_id) {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id);
  return reinterpret_cast<ProcessHandle>(process);
}

size_t get_process_image_path(ProcessHandle process, char16_t *buffer, size_t size) {
  return K32GetModuleFileNameExW(reinterpret_cast<HANDLE>(process), nullptr, wide(buffer),
                                 dword_capacity(size));
}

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

char16_t **split_own_command_line(int *count) {
  return reinterpret_cast<char16_t **>(CommandLineToArgvW(GetCommandLineW(), count));
}

static_assert(sizeof(STARTUPINFOW) == 104, "the start-up record of a 64-bit process");

ChildStart start_child_process(const char16_t *executable_path, char16_t *const *arguments,
                               int count, ProcessHandle *child) {
  // CreateProcessW may write into the line: it is the layer's own, and only the main thread
  // starts the child.
  static char16_t command_line[COMMAND_LINE_CAPACITY];
  if (!build_command_line(executable_path, arguments, count, command_line, COMMAND_LINE_CAPACITY))
    return ChildStart::command_line_too_long;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  // Handed on as the system returns them, missing or not: the child then has none either.
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started = {};
  if (!CreateProcessW(wide(executable_path), wide(command_line), nullptr, nullptr, TRUE,
                      NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &started))
    return ChildStart::failed;
  CloseHandle(started.hThread);
  *child = reinterpret_cast<ProcessHandle>(started.hProcess);
  return ChildStart::started;
}

bool wait_for_process(ProcessHandle process, uint32_t milliseconds) {
  return WaitForSingleObject(reinterpret_cast<HANDLE>(process), milliseconds) == WAIT_OBJECT_0;
}

bool get_process_exit_code(ProcessHandle process, uint32_t *exit_code) {
  DWORD code = 0;
  if (!GetExitCodeProcess(reinterpret_cast<HANDLE>(process), &code)) return false;
  *exit_code = code;
  return true;
}

void terminate_process(ProcessHandle process, uint32_t exit_code) {
  TerminateProcess(reinterpret_cast<HANDLE>(process), exit_code);
}

void close_process(ProcessHandle process) { CloseHandle(reinterpret_cast<HANDLE>(process)); }

uint32_t process_id_of(ProcessHandle process) {
  return GetProcessId(reinterpret_cast<HANDLE>(process));
}
