#include "launcher/shutdown.h"

#include "base/text.h"
#include "base/tree_removal.h"
#include "base/trace.h"
#include "paths_env/environment.h"

#define ENV_KEEP_UNPACKED "OMBRIX_KEEP_UNPACKED"

// The hosting instance gets its grace period, then is ended; only the first run does this.
static void end_hosting_instance(RunState *run) {
  std::lock_guard<std::mutex> guard(run->hosting_instance_lock);
  if (run->hosting_instance == nullptr || run->hosting_instance_ended) return;
  run->hosting_instance_ended = true;
  if (!wait_for_process(run->hosting_instance, HOSTING_INSTANCE_GRACE_MS))
    terminate_process(run->hosting_instance, 0);
}

// One removal of the target directory at a time: a failure's removal on the main thread and a
// console event's on its own never work on the same tree at once.
static std::mutex target_removal_lock;

static void remove_target_directory(const RunState *run) {
  std::lock_guard<std::mutex> guard(target_removal_lock);
  // The run's own mark would keep the directory in place until this process ends (Windows).
  release_run_directory_mark();
  // A directory that stays keeps its record, for a later run's sweep.
  trace_step("removal begins: '%ls'", run->target_directory);
  int attempts = 0;
  bool removed =
      remove_tree_with_retries(run->target_run_directory, run->target_directory, &attempts);
  trace_step("removal ends: %s (attempts: %llu)", removed ? "removed" : "not removed",
             static_cast<unsigned long long>(attempts));
  release_run_directory_record(removed);
}

void remove_unfinished_target_directory(RunState *run) {
  give_way_if_console_event(run);
  remove_target_directory(run);
  give_way_if_console_event(run);
}

void replace_target_directory(RunState *run, const char16_t *directory) {
  std::lock_guard<std::mutex> guard(target_removal_lock);
  copy_text(run->target_directory, directory, PATH_CAPACITY);
  release_run_directory(run->target_run_directory.exchange(NO_RUN_DIRECTORY));
  run->target_directory_claimed = false;
}

// Read once by the launcher instance before its handler is registered; a handler reads it.
static std::atomic<bool> keeping_requested{false};

void read_keep_request() {
  const char16_t *value = get_env_copy(ENV_KEEP_UNPACKED);
  keeping_requested = value != nullptr && text_equal(value, u"1");
}

bool keep_unpacked_requested() { return keeping_requested; }

void cleanup(RunState *run) {
  end_hosting_instance(run);
  if (!run->payload_started || run->target_directory_kept) return;
  if (keep_unpacked_requested()) {
    // Kept on purpose: without its record no later run's sweep takes it for a killed run's.
    release_run_directory_record(true);
    return;
  }
  remove_target_directory(run);
}

const char16_t *clean_up_after_failure(RunState *run) {
  {
    // Without the application's end its directory stays with it.
    std::lock_guard<std::mutex> guard(run->hosting_instance_lock);
    if (run->hosting_instance != nullptr) return nullptr;
  }
  if (!run->target_directory_claimed || run->target_directory_kept) return nullptr;
  if (keep_unpacked_requested()) return run->target_directory;
  // An event taken first removes the directory and ends the run as it demands.
  remove_unfinished_target_directory(run);
  return nullptr;
}

// Once the flag is set the walk starts no file and writes no chunk more; the file it may be
// writing right now is finished before the tree is removed. The wait has a bound, since a main
// thread that fails inside a file ends the process without leaving it.
static void stop_unpacking(RunState *run) {
  run->console_event_taken = true;
  for (uint32_t waited = 0; waited < UNPACKING_STOP_WAIT_MS; waited += UNPACKING_STOP_POLL_MS) {
    if (run->unpacking_lock.try_lock()) {
      run->unpacking_lock.unlock();
      return;
    }
    sleep_milliseconds(UNPACKING_STOP_POLL_MS);
  }
}

void handle_console_event(RunState *run, ConsoleEvent event) {
  switch (event) {
    case ConsoleEvent::ctrl_c:
    case ConsoleEvent::ctrl_break:
    case ConsoleEvent::close:
    case ConsoleEvent::log_off:
    case ConsoleEvent::shutdown:
      stop_unpacking(run);
      // The unpacking is over: its line is erased, its window closed.
      progress_end();
      {
        std::lock_guard<std::mutex> guard(run->hosting_instance_lock);
        if (run->hosting_instance != nullptr) forward_console_event(run->hosting_instance, event);
      }
      cleanup(run);
      break;
    default:  // other values the system may deliver end nothing
      break;
  }
}

// The system calls a console handler with nothing but the event: the run it serves is set once,
// before the registration, and read by the handler threads only.
static RunState *handled_run = nullptr;

static void console_control_handler(ConsoleEvent event) {
  handle_console_event(handled_run, event);
}

bool register_console_handling(RunState *run) {
  handled_run = run;
  return register_console_control_handler(console_control_handler);
}
