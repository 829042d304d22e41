#include "launcher/shutdown.h"

#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "base/trace.h"
#include "paths_env/environment.h"

#define ENV_KEEP_UNPACKED "OMBRIX_KEEP_UNPACKED"

// Longest name of one directory entry on either system, with its terminator.
constexpr size_t ENTRY_NAME_UNITS = 260;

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
  bool removed = remove_tree_with_retries(run->target_directory, &attempts);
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

bool remove_tree_with_retries(const char16_t *path, int *attempts) {
  int unused = 0;
  int *made = attempts != nullptr ? attempts : &unused;
  for (*made = 1; *made <= REMOVAL_ATTEMPTS; ++*made) {
    if (remove_tree(path)) return true;
    sleep_milliseconds(REMOVAL_PAUSE_MS);
  }
  *made = REMOVAL_ATTEMPTS;
  return false;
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

static bool is_dot_entry(const char16_t *name) {
  return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

// The names of a directory's entries, "." and ".." left out, one after another with their
// terminators, in a heap block that the caller frees. Taking them all before descending keeps one
// listing open at a time however deep the tree, so descriptors cannot run out (POSIX). False when
// the directory cannot be listed or the names do not fit in memory.
static bool list_entry_names(const char16_t *path, char16_t **names, size_t *count) {
  char16_t name[ENTRY_NAME_UNITS];
  ListingHandle listing = open_directory_listing(path, name, ENTRY_NAME_UNITS);
  if (listing == nullptr) return false;
  size_t used = 0;
  size_t capacity = 0;
  bool complete = true;
  *names = nullptr;
  *count = 0;
  do {
    if (is_dot_entry(name)) continue;
    size_t units = text_length(name) + 1;
    if (used + units > capacity) {
      size_t grown = capacity == 0 ? 1024 : 2 * capacity;
      auto *larger = static_cast<char16_t *>(std::realloc(*names, grown * sizeof(char16_t)));
      if (larger == nullptr) {
        complete = false;
        break;
      }
      *names = larger;
      capacity = grown;
    }
    std::memcpy(*names + used, name, units * sizeof(char16_t));
    used += units;
    ++*count;
  } while (next_directory_entry(listing, name, ENTRY_NAME_UNITS));
  close_directory_listing(listing);
  if (!complete) {
    std::free(*names);
    *names = nullptr;
  }
  return complete;
}

static bool remove_directory_tree(const char16_t *path);

// What removes an entry once deleting it as a file has failed, by what the entry turned out to
// be. The file call never deletes through a link, and never a directory.
static bool remove_after_failed_deletion(const char16_t *path, PathKind kind) {
  switch (kind) {
    case PathKind::unreadable:
      return true;
    case PathKind::directory_link:
      return remove_directory(path);
    case PathKind::file_link:
      return false;
    case PathKind::file:
      // A read-only file (Windows) goes once its attribute is cleared.
      return make_removable(path) && delete_file(path);
    case PathKind::directory:
      break;
  }
  return remove_directory_tree(path);
}

// Nearly every entry of an unpacked tree is a file: deleting it first spares asking each one's
// kind. A directory refuses the file call (POSIX unlinkat without AT_REMOVEDIR, Windows
// DeleteFileW), and only then is the kind asked.
static bool remove_entry(const char16_t *path) {
  if (delete_file(path)) return true;
  return remove_after_failed_deletion(path, query_path_kind(path));
}

static bool remove_entries_and_directory(const char16_t *path) {
  char16_t *names = nullptr;
  size_t count = 0;
  if (!list_entry_names(path, &names, &count)) return false;
  bool all_removed = true;
  size_t path_length = text_length(path);
  const char16_t *name = names;
  for (size_t i = 0; i < count; ++i, name += text_length(name) + 1) {
    // Child paths live on the heap, sized to fit: the application may nest deeper than any fixed
    // buffer, and a handler thread's stack is small.
    size_t name_length = text_length(name);
    auto *child = static_cast<char16_t *>(
        std::malloc((path_length + 1 + name_length + 1) * sizeof(char16_t)));
    if (child == nullptr) {
      all_removed = false;
      continue;
    }
    std::memcpy(child, path, path_length * sizeof(char16_t));
    child[path_length] = path_separator();
    std::memcpy(child + path_length + 1, name, (name_length + 1) * sizeof(char16_t));
    if (!remove_entry(child)) all_removed = false;
    std::free(child);
  }
  std::free(names);
  return remove_directory(path) && all_removed;
}

static bool remove_directory_tree(const char16_t *path) {
  if (remove_entries_and_directory(path)) return true;
  // The application may have left the directory read-only (Windows) or without its owner's write
  // permission (POSIX), which keeps it or its entries in place: once that is lifted, again.
  return make_removable(path) && remove_entries_and_directory(path);
}

// The top is asked its kind before anything is deleted: what stands at the run directory's name
// may no longer be the directory claimed, and only the directory call tells them apart.
bool remove_tree(const char16_t *path) {
  PathKind kind = query_path_kind(path);
  if ((kind == PathKind::file || kind == PathKind::file_link) && delete_file(path)) return true;
  return remove_after_failed_deletion(path, kind);
}
