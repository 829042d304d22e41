// A program that leaves console control events to the system's default handling: started by
// ombrix_console_run.exe, it tells a test what exit code that handling gives here (Windows
// gives STATUS_CONTROL_C_EXIT for Ctrl+C; Wine has its own), to compare the launcher's with.
//   ombrix_default_ctrl.exe READY_FILE
// Writes "ready" to READY_FILE, then waits for the event; without one it ends with 3 after a
// minute.
#include "driver_common.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 120;
  driver::write_file(argv[1], "ready\n");
  Sleep(60000);
  return 3;
}
