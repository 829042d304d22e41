#include "launcher/child_launch.h"

#include "base/report.h"
#include "launcher/shutdown.h"
#include "paths_env/self_path.h"

char16_t child_command_line[CHILD_COMMAND_LINE_UNITS];
static size_t command_line_length;

// CreateProcessW takes at most 32767 units with the terminator; a longer line would be cut short
// (Wine) or refused (Windows), and the application would get other arguments than the user gave.
constexpr size_t MAX_CHILD_COMMAND_LINE_TEXT = 32766;

static void append_command_unit(char16_t unit) {
  if (command_line_length + 1 > MAX_CHILD_COMMAND_LINE_TEXT)
    report_error("Error, couldn't launch child: the command line is too long.");
  child_command_line[command_line_length++] = unit;
  child_command_line[command_line_length] = 0;
}

static void append_backslashes(size_t count) {
  for (size_t i = 0; i < count; ++i) append_command_unit(u'\\');
}

static bool needs_quotes(const char16_t *argument) {
  for (const char16_t *unit = argument; *unit != 0; ++unit)
    if (*unit == u' ' || *unit == u'\t' || *unit == u'\n' || *unit == u'\v' || *unit == u'"')
      return true;
  return false;
}

void append_quoted_argument(const char16_t *argument) {
  if (!needs_quotes(argument)) {
    for (const char16_t *unit = argument; *unit != 0; ++unit) append_command_unit(*unit);
    return;
  }
  append_command_unit(u'"');
  const char16_t *unit = argument;
  for (;;) {
    size_t backslashes = 0;
    while (*unit == u'\\') {
      ++backslashes;
      ++unit;
    }
    if (*unit == 0) {
      // Doubled, so that the closing quotation mark stays a quotation mark.
      append_backslashes(2 * backslashes);
      break;
    }
    if (*unit == u'"') {
      append_backslashes(2 * backslashes + 1);
    } else {
      append_backslashes(backslashes);
    }
    append_command_unit(*unit);
    ++unit;
  }
  append_command_unit(u'"');
}

void build_child_command_line(char16_t **arguments, int count) {
  command_line_length = 0;
  child_command_line[0] = 0;
  for (int i = 0; i < count; ++i) {
    if (i != 0) append_command_unit(u' ');
    append_quoted_argument(arguments[i]);
  }
}

int start_hosting_instance() {
  const char16_t *executable = executable_path();
  int count = 0;
  char16_t **arguments = split_own_command_line(&count);
  if (arguments == nullptr || count < 1)
    report_error("Error, couldn't launch child: the command line cannot be read.");
  arguments[0] = const_cast<char16_t *>(executable);
  if (child_takes_command_line()) build_child_command_line(arguments, count);

  ProcessHandle child = nullptr;
  {
    // A console event taken by now removes the directory: nothing may start from it. One taken
    // later finds the hosting instance stored.
    std::unique_lock<std::mutex> guard(hosting_instance_lock);
    if (console_event_taken) {
      guard.unlock();
      give_way_to_console_event();
    }
    child = start_child_process(executable, child_command_line, arguments, count);
    hosting_instance = child;
  }
  if (child == nullptr) {
    uint32_t error = last_system_error();
    give_way_if_console_event();
    report_system_error("Error, couldn't launch child", error);
  }
  if (!wait_for_process(child, WAIT_WITHOUT_LIMIT)) {
    // Without the wait the application's end cannot be known: its directory stays with it.
    uint32_t error = last_system_error();
    give_way_if_console_event();
    report_system_error("Error, couldn't wait for child", error);
  }
  uint32_t exit_code = 0;
  {
    std::lock_guard<std::mutex> guard(hosting_instance_lock);
    if (!get_process_exit_code(child, &exit_code)) exit_code = 1;
    close_process(child);
    hosting_instance = nullptr;
  }
  // After an event its handler removes the directory and its ending is the run's: the
  // application's exit code must not race it.
  give_way_if_console_event();
  cleanup();
  give_way_if_console_event();
  return static_cast<int>(exit_code);
}
