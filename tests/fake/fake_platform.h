// The fake platform of the unit tests: every function of platform/platform.h over a simulated
// file system, environment, process table and library table, with a call log and fault injection.
//
// Tests set the state up through fake::sys() (and the helpers below) before they run the logic,
// normally inside fake::run_isolated (isolation.h), since the logic keeps process-wide state.
// The platform functions take fake::lock() while they touch the state, so the logic may call them
// from several threads at once; tests that change the state while logic threads run use the
// helpers, which take the lock too.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

// A claim that claim_run_directory handed out: the directory's path, and whether the run has let
// it go. A tree call on a path at or below a claim that is still held must pass that claim.
struct PlatformRunDirectory {
  std::u16string path;
  bool released = false;
  // The claim this one was shared from (share_run_directory); null for a claim itself.
  const PlatformRunDirectory *shared_from = nullptr;
};

namespace fake {

// exit_process and abort_process end the simulated process by throwing this; so does
// wait_for_console_event_ending, once every console handler that was started has returned (the
// ending a console event demands).
struct ProcessEnd {
  int status;
  bool aborted;
  bool by_console_event = false;
};

enum class NodeKind { directory, file, file_link, directory_link };

struct Node {
  NodeKind kind = NodeKind::directory;
  std::string content;       // bytes of a file
  std::u16string target;     // what a link points to
  int delete_failures = 0;   // delete_file / remove_directory fail this many more times; -1 always
  int listing_failures = 0;  // open_directory_listing fails this many more times; -1 always
  bool foreign = false;      // POSIX: a directory that is not this user's private one, a file of another user's
  bool shared = false;       // POSIX: other users can replace entries in this directory
  // Windows: this entry cannot be deleted; POSIX (a directory): its entries cannot be deleted.
  // make_removable clears it.
  bool read_only = false;
  uint64_t modified = 0;  // a directory's last modification, as a FILETIME
  // What the tree check sees of a node's identity: an id given the first time it is asked, and
  // a count of the writes (and truncations) of a file, which stands for both of its times.
  uint64_t file_id = 0;
  uint64_t writes = 0;
};

// One logged platform call: its name, its key argument as UTF-8 and one number (a size, a
// millisecond count, an exit code, a process id or a result, depending on the call).
struct Call {
  std::string op;
  std::string text;
  uint64_t number = 0;
};

// How the next child started through start_child_process behaves.
struct ChildScript {
  uint32_t exit_code = 0;
  // false: the child ends as soon as anyone waits for it; true: it runs until terminated.
  bool keeps_running = false;
  // A running child that ends during a wait with a time limit; that wait returns a little
  // later than the end itself, as a real one may.
  bool ends_during_grace = false;
};

struct Process {
  std::u16string image;
  bool ended = false;
  uint32_t exit_code = 0;
  bool keeps_running = false;
  bool ends_during_grace = false;
};

struct Library {
  bool has_entry = true;
  int result = 0;
};

// Where the fake's own image holds the record.
constexpr uint64_t OWN_IMAGE_PREFIX = 4096;

struct Fault {
  std::string op;   // a platform function's name, or "*" for every call that can fail
  int nth;          // 1-based
  bool persistent;  // fail the nth and every later call too
  uint32_t code;
  int seen = 0;
  // Where not empty, only the calls logged with this key argument count (a read at one offset,
  // whichever thread makes it).
  std::string text = {};
};

struct System {
  bool windows = true;  // acting platform: separator, create_directory rule, command lines

  // File system: paths compared exactly as strings.
  std::map<std::u16string, Node> files;
  // Process environment, the own runtime's copy, and the other runtimes that count as loaded
  // (set_environment_variable tells each of them).
  std::map<std::u16string, std::u16string> environment;
  std::map<std::u16string, std::u16string> own_runtime;
  std::set<std::string> loaded_runtimes;
  std::map<std::string, std::map<std::u16string, std::u16string>> runtime_environment;

  // Arguments: the runtime's vector, and the system's split of the command line (if empty,
  // the runtime's vector is used).
  std::vector<std::u16string> arguments;
  bool no_argument_vector = false;
  std::vector<std::u16string> split_arguments;
  bool split_fails = false;

  uint32_t process_id = 732;
  uint64_t filetime = 133500000001234567ull;
  uint64_t filetime_step = 0;  // added after every read
  uint64_t token_seed = 0;
  bool token_seed_relative_to_address = false;  // deliver token_seed XOR the variable's address

  std::u16string temp_directory;
  bool temp_fails = false;
  std::u16string profile_directory;
  bool profile_fails = false;
  std::u16string local_app_data_directory;
  bool local_app_data_fails = false;
  std::u16string current_directory;
  std::map<std::u16string, std::u16string> full_paths;  // get_full_path results that win

  std::u16string executable;
  std::map<std::u16string, std::u16string> final_paths;  // path -> final path
  bool final_path_query_missing = false;
  std::map<std::u16string, std::u16string> short_paths;  // path -> short path

  std::map<uint32_t, Process> processes;
  uint32_t parent_process_id = 1;  // the process that started this one
  uint32_t next_child_id = 9000;
  ChildScript next_child;

  std::map<std::u16string, Library> libraries;
  ConsoleHandler handler = nullptr;

  std::map<uint32_t, std::string> error_texts;
  std::vector<Fault> faults;
  // While log_consulted, every call that asks the fault table, in the order they ask (with the
  // key argument they ask with), whichever thread makes them.
  bool log_consulted = false;
  std::vector<Call> consulted;

  // Who can read the messages: by default a GUI program whose streams lead somewhere, as in the
  // tests that read them. show_error_dialog logs its text.
  MessageAudience audience{true, false, true, true};

  std::string payload;  // what embedded_payload() returns
  // Records of the frame index that payload ends with (Blob::frames_from): the blob is the bytes
  // in front of it.
  uint32_t frame_count = 0;
  // The executable's own file, as read_own_image reads it: OWN_IMAGE_PREFIX bytes of launcher,
  // the record's head (magic, payload size, table digest, file size) and the payload.
  bool own_image_unreadable = false;  // open_own_image fails: the payload is read in place
  // The file's size when it differs from the one the record names (shorter: cut short; longer:
  // a signature behind the record); changed while the logic runs, the file shrinks under it.
  int64_t own_image_size = -1;
  // What embedded_payload_file_size() returns instead of the size the record would name.
  int64_t record_file_size = -1;
  // What embedded_cache_stamp() returns; shorter than the stamp: zeros behind (default mode).
  std::string cache_stamp;
  // What embedded_record_flags() returns (EMBEDDED_RECORD_FLAG_*).
  uint32_t record_flags = 0;
  // The user's cache folder (get_user_cache_directory); empty: it cannot be found.
  std::u16string user_cache_directory;
  // Directories marked in use (how many marks) and taken for removal.
  std::map<std::u16string, int> marks;
  std::set<std::u16string> taken_for_removal;
  // The run directory's record that a claim made, until it is given up.
  std::u16string run_record;
  // Every claim of a run directory, in the order they were handed out.
  std::list<PlatformRunDirectory> run_claims;
  // Where processes run from that hold no mark (find_directories_in_use): a directory counts as
  // in use when one of these lies at or below it.
  std::set<std::u16string> used_without_mark;
  // Directories made after this process started (started_before_directory).
  std::set<std::u16string> made_after_start;

  unsigned processors = 1;  // what processor_count() returns
  // What monotonic_microseconds() returns; each file or link deleted moves it on by
  // microseconds_per_deletion, so that a test can make deletions look slow.
  uint64_t clock_us = 0;
  uint64_t microseconds_per_deletion = 0;
  bool tree_queries_scale = true;  // what tree_queries_scale() returns, on either platform
  // For each release_walk_directories call, the number of calls logged before it.
  std::vector<size_t> walk_directories_released_at;

  // Results.
  std::string out, err;
  std::vector<Call> calls;
  std::vector<std::string> violations;  // misuse the fake detected (closed handles, ...)

  // Called after each logged call on the calling thread, without the lock (an infinite wait
  // calls it before it blocks). Calls made from inside the hook do not reach it again.
  std::function<void(const Call &)> on_call;
};

System &sys();
std::mutex &lock();

// Fresh state for the acting platform, with a root, the temporary and profile directories,
// the executable and its single argument.
void reset(bool windows = true);

// ---- File system helpers -------------------------------------------------------------------------
void add_directory(const std::u16string &path);
// The directory and every directory above it (up to the root the acting platform knows).
void add_directories(const std::u16string &path);
void add_file(const std::u16string &path, const std::string &content = {});
void add_file_link(const std::u16string &path, const std::u16string &target);
void add_directory_link(const std::u16string &path, const std::u16string &target);
void set_delete_failures(const std::u16string &path, int attempts);
void set_listing_failures(const std::u16string &path, int attempts);
bool exists(const std::u16string &path);
// Takes a path out of the file system (as another program would).
void remove(const std::u16string &path);

// ---- Faults ------------------------------------------------------------------------------------------
// Fails the nth call of op (1-based), or every call from the nth on, with the error code.
void fail(const std::string &op, int nth, uint32_t code, bool persistent = false);
// Fails the nth call of op logged with the key argument text (or every one from the nth on).
void fail_with_text(const std::string &op, const std::string &text, int nth, uint32_t code,
                    bool persistent = false);
inline void fail_always(const std::string &op, uint32_t code) { fail(op, 1, code, true); }

// ---- Processes, libraries, console -----------------------------------------------------------
void add_process(uint32_t id, const std::u16string &image);
void add_library(const std::u16string &path, Library library = {});
// Ends a running simulated process (as if it had exited by itself).
void end_process(uint32_t id, uint32_t exit_code);
// Runs the registered console handler on the calling thread; logs "console_event" before and
// "handler_returned" after it. Records a violation when no handler is registered. A thread that
// waits for the event's ending (wait_for_console_event_ending) is released once every handler
// started this way has returned.
void fire_console_event(ConsoleEvent event);
// The same on a thread of its own; join it before the isolated body returns.
std::thread fire_console_event_async(ConsoleEvent event);

// ---- Text ----------------------------------------------------------------------------------------
std::string utf8(const std::u16string &text);
std::string utf8(const char16_t *text);
std::u16string utf16(const std::string &text);

}  // namespace fake
