// Program entry, arguments, standard streams, system error texts and the ends of the process.
#include <cstdio>
#include <cstdlib>

#include "platform/windows/windows_layer.h"

// The GUI subsystem's wide entry (-municode -mwindows); the runtime has parsed the command line
// into __argc and __wargv before it calls this, and ends the process with exit() afterwards.
extern "C" int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) { return launcher_main(); }

int runtime_argument_count() { return __argc; }

char16_t **runtime_argument_vector() { return reinterpret_cast<char16_t **>(__wargv); }

char16_t path_separator() { return u'\\'; }

static FILE *runtime_stream(StandardStream stream) {
  return stream == StandardStream::output ? stdout : stderr;
}

void write_standard_stream(StandardStream stream, const char *bytes, size_t count) {
  std::fwrite(bytes, 1, count, runtime_stream(stream));
}

void write_standard_stream_text(StandardStream stream, const char16_t *text) {
  std::fprintf(runtime_stream(stream), "%ls", wide(text));
}

void flush_standard_stream(StandardStream stream) { std::fflush(runtime_stream(stream)); }

// The subsystem field of the executable's own header, as the loader mapped it.
bool is_gui_program() {
  const auto *image = reinterpret_cast<const unsigned char *>(GetModuleHandleW(nullptr));
  if (image == nullptr) return false;
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(image);
  const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(image + dos->e_lfanew);
  return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI;
}

// A handle the process was given and that the system knows as a file, pipe or console.
static bool stream_leads_somewhere(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  SetLastError(NO_ERROR);
  return GetFileType(handle) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

MessageAudience message_audience() {
  MessageAudience audience;
  audience.gui_program = is_gui_program();
  audience.console = GetConsoleWindow() != nullptr;
  audience.output_stream = stream_leads_somewhere(STD_OUTPUT_HANDLE);
  audience.error_stream = stream_leads_somewhere(STD_ERROR_HANDLE);
  return audience;
}

// USER32 is loaded only here, from the system directory: a run that does not fail never pays
// for it, and no DLL of the same name elsewhere can stand in for it.
void show_error_dialog(const char16_t *message) {
  HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (user32 == nullptr) return;
  using MessageBoxFunction = int(WINAPI *)(HWND, LPCWSTR, LPCWSTR, UINT);
  auto message_box = reinterpret_cast<MessageBoxFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(user32, "MessageBoxW")));
  if (message_box == nullptr) return;
  // The executable's file name, as the user saw it in the shell.
  wchar_t path[PATH_CAPACITY];
  DWORD length = GetModuleFileNameW(nullptr, path, PATH_CAPACITY);
  const wchar_t *title = L"Ombrix";
  if (length > 0 && length < PATH_CAPACITY) {
    title = path;
    for (DWORD i = 0; i < length; ++i)
      if (path[i] == L'\\' || path[i] == L'/') title = path + i + 1;
    if (*title == 0) title = L"Ombrix";
  }
  message_box(nullptr, wide(message), title, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

uint32_t last_system_error() { return GetLastError(); }

bool system_error_text(uint32_t code, char16_t *text, size_t capacity) {
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, wide(text), dword_capacity(capacity), nullptr);
  if (length == 0) return false;
  // The system's texts end in CR LF; the messages put their own line end after them.
  while (length > 0 && (text[length - 1] == u'\r' || text[length - 1] == u'\n')) text[--length] = 0;
  return true;
}

void exit_process(int status) {
  // A normal end that meets a console event in progress leaves the ending to the event, so that
  // the application's status is never reported for a run that an event ended.
  if (console_event_ends_process()) wait_for_console_event_ending();
  release_run_directory_record(true);
  std::exit(status);
}

void abort_process() {
  // Fail-fast ends the process inside the kernel: no handler, no exit code of our choosing, no
  // dialog. Without it, the next most direct end.
  if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE))
    __asm__ __volatile__("int $0x29" : : "c"(FAST_FAIL_FATAL_APP_EXIT) : "memory");
  TerminateProcess(GetCurrentProcess(), 3);
  __builtin_trap();
}
