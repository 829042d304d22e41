// Processes, console control events and hosting the main library.
// The layer's header first: the system headers below need windows.h with its settings.
#include "platform/windows/windows_layer.h"

#include <psapi.h>
#include <shellapi.h>

#include <atomic>

ProcessHandle open_process_for_query(uint32_t process_id) {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id);
  return reinterpret_cast<ProcessHandle>(process);
}

size_t get_process_image_path(ProcessHandle process, char16_t *buffer, size_t size) {
  return K32GetModuleFileNameExW(reinterpret_cast<HANDLE>(process), nullptr, wide(buffer),
                                 dword_capacity(size));
}

char16_t **split_own_command_line(int *count) {
  return reinterpret_cast<char16_t **>(CommandLineToArgvW(GetCommandLineW(), count));
}

bool child_takes_command_line() { return true; }

static_assert(sizeof(STARTUPINFOW) == 104, "the start-up record of a 64-bit process");

ProcessHandle start_child_process(const char16_t *executable_path, char16_t *command_line,
                                  char16_t **, int) {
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
    return nullptr;
  CloseHandle(started.hThread);
  return reinterpret_cast<ProcessHandle>(started.hProcess);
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

// Set before the routine is registered; read on the threads the console creates for events.
static std::atomic<ConsoleHandler> console_handler{nullptr};

static BOOL WINAPI console_routine(DWORD event) {
  ConsoleHandler handler = console_handler.load();
  if (handler != nullptr) handler(event);
  // Not consumed: the next routine, normally the default one, ends the process.
  return FALSE;
}

bool register_console_control_handler(ConsoleHandler handler) {
  console_handler.store(handler);
  return SetConsoleCtrlHandler(console_routine, TRUE) != FALSE;
}

void wait_for_console_event_ending() {
  // The default routine, next after the launcher's, ends the process (ExitProcess) once the
  // launcher's has returned; for close, log-off and shutdown the system ends it.
  for (;;) Sleep(INFINITE);
}

// Every process attached to the console receives the event itself.
void forward_console_event(ProcessHandle, uint32_t) {}

void remove_current_directory_from_library_search() { SetDllDirectoryW(L""); }

void add_library_directory(const char16_t *directory) { AddDllDirectory(wide(directory)); }

LibraryHandle load_library(const char16_t *path) {
  HMODULE module = LoadLibraryExW(wide(path), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                                      LOAD_LIBRARY_SEARCH_SYSTEM32);
  return reinterpret_cast<LibraryHandle>(module);
}

ApplicationEntry find_application_entry(LibraryHandle library) {
  // By ordinal: the entry has no name.
  FARPROC entry = GetProcAddress(reinterpret_cast<HMODULE>(library), MAKEINTRESOURCEA(1));
  return reinterpret_cast<ApplicationEntry>(entry);
}

int call_application_entry(ApplicationEntry entry, int argc, char16_t **argv,
                           const char16_t *library_path) {
  using Entry = int (*)(int, wchar_t **, const wchar_t *);
  auto application = reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(entry));
  return application(argc, reinterpret_cast<wchar_t **>(argv), wide(library_path));
}
