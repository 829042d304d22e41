// Driver (a): starts a program with a command line of the driver's own making and records its
// full 32-bit exit code, which the Linux shell would cut to 8 bits.
//   ombrix_run.exe RESULT_FILE [--no-standard-handles] [--outlive-console-events]
//                  [common options, see driver_common.h]
// --no-standard-handles starts the program with none, as the desktop shell starts a GUI program.
// --outlive-console-events keeps the driver waiting through a Ctrl+C on a console it shares with
// the program, so that the console outlives the program's own handling of the event.
// RESULT_FILE gets "exit_code=N" (unsigned decimal) or "start_error=N".
#include "driver_common.h"

static BOOL WINAPI keep_waiting(DWORD) { return TRUE; }

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 120;
  std::wstring result = argv[1];
  // Told apart from a driver that never ran: this line is replaced by the outcome.
  driver::write_file(result, "driver_started\n");
  driver::StartOptions options;
  bool standard_handles = true;
  for (int i = 2; i < argc;)
    if (std::wstring(argv[i]) == L"--no-standard-handles") {
      standard_handles = false;
      ++i;
    } else if (std::wstring(argv[i]) == L"--outlive-console-events") {
      SetConsoleCtrlHandler(keep_waiting, TRUE);
      ++i;
    } else if (!driver::take_common_option(argv, argc, &i, &options)) {
      driver::write_file(result, "bad_option=" + driver::escape(argv[i]) + "\n");
      return 121;
    }
  if (!options.have_command_line) options.command_line = L"\"" + options.application + L"\"";
  DWORD error = 0;
  HANDLE process = standard_handles
                       ? driver::start_program(options, GetStdHandle(STD_INPUT_HANDLE),
                                               GetStdHandle(STD_OUTPUT_HANDLE),
                                               GetStdHandle(STD_ERROR_HANDLE), &error)
                       : driver::start_program(options, nullptr, nullptr, nullptr, &error);
  if (process == nullptr) {
    driver::write_file(result, "start_error=" + std::to_string(error) + "\n");
    return 122;
  }
  WaitForSingleObject(process, INFINITE);
  driver::write_file(result, driver::exit_code_line(process));
  CloseHandle(process);
  return 0;
}
