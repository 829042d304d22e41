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
