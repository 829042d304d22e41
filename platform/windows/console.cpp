// Console control events.
#include "platform/windows/windows_layer.h"

#include <atomic>

// Set before the routine is registered; read on the threads the console creates for events.
static std::atomic<ConsoleHandler> console_handler{nullptr};

// The thread of the first event the routine took; 0 before. Once set, that event's ending is the
// only one (see exit_process).
static std::atomic<DWORD> event_thread{0};

bool console_event_ends_process() {
  DWORD thread = event_thread.load();
  return thread != 0 && thread != GetCurrentThreadId();
}

static BOOL WINAPI console_routine(DWORD event) {
  DWORD none = 0;
  event_thread.compare_exchange_strong(none, GetCurrentThreadId());
  ConsoleHandler handler = console_handler.load();
  if (handler != nullptr) handler(static_cast<ConsoleEvent>(event));
  // Not consumed: the next routine, normally the default one, ends the process.
  return FALSE;
}

void end_as_ctrl_c() {
  console_routine(CTRL_C_EVENT);
  // What the default routine does next for Ctrl+C.
  ExitProcess(STATUS_CONTROL_C_EXIT);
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

// No routine of the launcher's is registered: the default handling ends the process, and an
// inherited ignore of Ctrl+C stays in place, as in a hosting instance.
void take_hosting_console_handling() {}
