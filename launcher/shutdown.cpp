#include "launcher/shutdown.h"

#include "base/text.h"
#include "base/tree_removal.h"
#include "base/trace.h"
#include "paths_env/environment.h"

#define ENV_KEEP_UNPACKED "OMBRIX_KEEP_UNPACKED"

// The hosting instance gets its grace period, then is ended; only the first run does this.
static void end_hosting_instance() {
  std::lock_guard<std::mutex> guard(hosting_instance_lock);
  if (hosting_instance == nullptr || hosting_instance_ended) return;
  hosting_instance_ended = true;
  if (!wait_for_process(hosting_instance, HOSTING_INSTANCE_GRACE_MS))
    terminate_process(hosting_instance, 0);
}

// One removal of the target directory at a time: a failure's removal on the main thread and a
// console event's on its own never work on the same tree at once.
static std::mutex target_removal_lock;

static void remove_target_directory() {
  std::lock_guard<std::mutex> guard(target_removal_lock);
  // The run's own mark would keep the directory in place until this process ends (Windows).
  release_run_directory_mark();
  // A directory that stays keeps its record, for a later run's sweep.
  trace_step("removal begins: '%ls'", target_directory);
  int attempts = 0;
  bool removed = remove_tree_with_retries(target_run_directory, target_directory, &attempts);
  trace_step("removal ends: %s (attempts: %llu)", removed ? "removed" : "not removed",
             static_cast<unsigned long long>(attempts));
  release_run_directory_record(removed);
}

void remove_unfinished_target_directory() {
  give_way_if_console_event();
  remove_target_directory();
  give_way_if_console_event();
}

void replace_target_directory(const char16_t *directory) {
  std::lock_guard<std::mutex> guard(target_removal_lock);
  copy_text(target_directory, directory, PATH_CAPACITY);
  release_run_directory(target_run_directory.exchange(NO_RUN_DIRECTORY));
  target_directory_claimed = false;
}

// Read once by the launcher instance before its handler is registered; a handler reads it.
static std::atomic<bool> keeping_requested{false};

void read_keep_request() {
  const char16_t *value = get_env_copy(ENV_KEEP_UNPACKED);
  keeping_requested = value != nullptr && text_equal(value, u"1");
}

bool keep_unpacked_requested() { return keeping_requested; }

void cleanup() {
  end_hosting_instance();
  if (!payload_started || target_directory_kept) return;
  if (keep_unpacked_requested()) {
    // Kept on purpose: without its record no later run's sweep takes it for a killed run's.
    release_run_directory_record(true);
    return;
  }
  remove_target_directory();
}

const char16_t *clean_up_after_failure() {
  {
    // Without the application's end its directory stays with it.
    std::lock_guard<std::mutex> guard(hosting_instance_lock);
    if (hosting_instance != nullptr) return nullptr;
  }
  if (!target_directory_claimed || target_directory_kept) return nullptr;
  if (keep_unpacked_requested()) return target_directory;
  // An event taken first removes the directory and ends the run as it demands.
  remove_unfinished_target_directory();
  return nullptr;
}

// Once the flag is set the walk starts no file and writes no chunk more; the file it may be
// writing right now is finished before the tree is removed. The wait has a bound, since a main
// thread that fails inside a file ends the process without leaving it.
static void stop_unpacking() {
  console_event_taken = true;
  for (uint32_t waited = 0; waited < UNPACKING_STOP_WAIT_MS; waited += UNPACKING_STOP_POLL_MS) {
    if (unpacking_lock.try_lock()) {
      unpacking_lock.unlock();
      return;
    }
    sleep_milliseconds(UNPACKING_STOP_POLL_MS);
  }
}

void console_control_handler(ConsoleEvent event) {
  switch (event) {
    case ConsoleEvent::ctrl_c:
    case ConsoleEvent::ctrl_break:
    case ConsoleEvent::close:
    case ConsoleEvent::log_off:
    case ConsoleEvent::shutdown:
      stop_unpacking();
      // The unpacking is over: its line is erased, its window closed.
      progress_end();
      {
        std::lock_guard<std::mutex> guard(hosting_instance_lock);
        if (hosting_instance != nullptr) forward_console_event(hosting_instance, event);
      }
      cleanup();
      break;
    default:  // other values the system may deliver end nothing
      break;
  }
}
