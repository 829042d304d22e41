// Driver (c): gives the launcher a console, so that it receives console control events.
// Allocates a console, starts the program attached to it with the driver's own standard handles,
// waits until WAIT_FILE contains WAIT_TEXT (the application is running) or the program has ended,
// then either sends Ctrl+C to the console (MODE ctrl-c) or leaves the event to a SIGINT sent from
// Linux (MODE signal; the driver then records "waiting" first), and records the program's exit
// code. A test that sends its event before the application runs gives a text that never comes.
//   ombrix_console_run.exe RESULT_FILE MODE WAIT_FILE WAIT_TEXT [common options]
// RESULT_FILE gets "ctrl_c_sent=0|1", then "exit_code=N", or "start_error=N" / "timeout=...".
#include "driver_common.h"

namespace {

// The driver itself stays alive through the event it sends.
BOOL WINAPI keep_running(DWORD) { return TRUE; }

// True when the text has come; false when the program ended first or the time ran out.
bool wait_for_text(HANDLE process, const std::wstring &file, const std::string &text,
                   DWORD limit_ms) {
  for (DWORD waited = 0; waited < limit_ms; waited += 20) {
    std::string content;
    if (driver::read_file(file, &content) && content.find(text) != std::string::npos) return true;
    if (WaitForSingleObject(process, 20) == WAIT_OBJECT_0) return false;
  }
  return false;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 5) return 120;
  std::wstring result = argv[1];
  // Told apart from a driver that never ran: this line is replaced by the outcome.
  driver::write_file(result, "driver_started\n");
  std::wstring mode = argv[2];
  std::wstring wait_file = argv[3];
  std::string wait_text = driver::escape(argv[4]);
  driver::StartOptions options;
  for (int i = 5; i < argc;)
    if (!driver::take_common_option(argv, argc, &i, &options)) {
      driver::write_file(result, "bad_option=" + driver::escape(argv[i]) + "\n");
      return 121;
    }
  // AllocConsole may replace the standard handles; the program gets the original ones.
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE error_stream = GetStdHandle(STD_ERROR_HANDLE);
  std::string log;
  log += std::string("alloc_console=") + (AllocConsole() ? "1" : "0") + "\n";
  SetConsoleCtrlHandler(keep_running, TRUE);
  DWORD error = 0;
  HANDLE process = driver::start_program(options, input, output, error_stream, &error);
  if (process == nullptr) {
    driver::write_file(result, log + "start_error=" + std::to_string(error) + "\n");
    return 122;
  }
  if (!wait_for_text(process, wait_file, wait_text, 60000)) {
    if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0)
      log += "timeout=waiting for the application\n";
  } else if (mode == L"ctrl-c") {
    log += std::string("ctrl_c_sent=") + (GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) ? "1" : "0") +
           "\n";
  } else {
    driver::write_file(result, log + "waiting\n");
  }
  if (WaitForSingleObject(process, 60000) != WAIT_OBJECT_0) {
    driver::write_file(result, log + "timeout=waiting for the program\n");
    TerminateProcess(process, 0);
    return 123;
  }
  driver::write_file(result, log + driver::exit_code_line(process));
  CloseHandle(process);
  return 0;
}
