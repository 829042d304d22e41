// Console control events.
#include "platform/windows/windows_layer.h"

#include <atomic>

// Set before the routine is registered; read on the threads the console creates for events.
static std::atomic<ConsoleHandler> console_handler{nullptr};

static BOOL WINAPI console_routine(DWORD event) {
  ConsoleHandler handler = console_handler.load();
  if (handler != nullptr) handler(static_cast<ConsoleEvent>(event));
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
void forward_console_event(ProcessHandle, ConsoleEvent) {}
