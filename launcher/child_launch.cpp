#include "launcher/child_launch.h"

#include "base/messages.h"
#include "base/report.h"
#include "base/trace.h"
#include "cache/cached_run.h"
#include "launcher/shutdown.h"
#include "paths_env/self_path.h"
#include "platform/platform.h"

int start_hosting_instance(RunState *run) {
  const char16_t *executable = executable_path();
  int count = 0;
  char16_t **arguments = split_own_command_line(&count);
  if (arguments == nullptr || count < 1) report_error(COMMAND_LINE_UNREADABLE_MESSAGE);

  ProcessHandle child = nullptr;
  ChildStart start = ChildStart::failed;
  {
    // A console event taken by now removes the directory: nothing may start from it. One taken
    // later finds the hosting instance stored.
    std::unique_lock<std::mutex> guard(run->hosting_instance_lock);
    if (run->console_event_taken) {
      guard.unlock();
      give_way_to_console_event();
    }
    // Argument 0 is the program name as the user typed it; the child gets the executable path.
    start = start_child_process(executable, arguments + 1, count - 1, &child);
    if (start == ChildStart::started) run->hosting_instance = child;
  }
  if (start == ChildStart::command_line_too_long) {
    give_way_if_console_event(run);
    report_error(COMMAND_LINE_TOO_LONG_MESSAGE);
  }
  if (start != ChildStart::started) {
    uint32_t error = last_system_error();
    give_way_if_console_event(run);
    report_system_error(LAUNCH_FAILURE_MESSAGE, error);
  }
  trace_step("hosting instance started: process %llu",
             static_cast<unsigned long long>(process_id_of(child)));
  // Once the application is on its way, what earlier runs left behind may go.
  remove_leftovers_after_start(run);
  trace_step("wait begins");
  if (!wait_for_process(child, WAIT_WITHOUT_LIMIT)) {
    // Without the wait the application's end cannot be known: its directory stays with it, and
    // with its record, for a later run to remove once it is unused.
    uint32_t error = last_system_error();
    release_run_directory_record(false);
    give_way_if_console_event(run);
    report_system_error(WAIT_FAILURE_MESSAGE, error);
  }
  uint32_t exit_code = 0;
  {
    std::lock_guard<std::mutex> guard(run->hosting_instance_lock);
    if (!get_process_exit_code(child, &exit_code)) exit_code = 1;
    close_process(child);
    run->hosting_instance = nullptr;
  }
  trace_step("wait ends: exit status %llu", static_cast<unsigned long long>(exit_code));
  // After an event its handler removes the directory and its ending is the run's: the
  // application's exit code must not race it.
  give_way_if_console_event(run);
  cleanup(run);
  give_way_if_console_event(run);
  return static_cast<int>(exit_code);
}
