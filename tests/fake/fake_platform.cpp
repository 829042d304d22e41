// The fake implementation of platform/platform.h. See fake_platform.h.
#include "tests/fake/fake_platform.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstring>

#include "payload/cache_stamp.h"
#include "payload/embedded_record.h"
#include "payload/payload_reader.h"
#include "payload/payload_source.h"
#include "payload/table_check.h"
#include "platform/command_line.h"
#include "platform/utf8.h"

using fake::Call;
using fake::NodeKind;

// Opaque handle types of the seam. Handles are never freed, so that a use after close is seen.
struct PlatformFile {
  // Reads and writes look the node up by this path each time and keep no pointer to it, so a file
  // deleted while its handle is open is noticed and reported as a violation.
  std::u16string path;
  bool closed = false;
  // How many bytes read_file has handed out through this handle. Writing does not use it:
  // write_file appends to the end of the content.
  size_t read_position = 0;
};
struct PlatformListing {
  // The claim the listing was opened with. delete_listed_file passes it on to query_path_kind,
  // which would otherwise report a tree call made without its claim.
  RunDirectory run;
  std::u16string directory;
  // A snapshot taken at opening: ".", "..", then the direct children. Entries deleted during the
  // walk are still delivered, and new ones are not.
  std::vector<std::u16string> names;
  // Index of the name to deliver next. Opening already delivers index 0, so the first
  // next_directory_entry call delivers index 1, the "..".
  size_t next = 0;
  bool closed = false;
};
struct PlatformProcess {
  uint32_t id = 0;
  bool closed = false;
  // Threads inside wait_for_process on this very handle. It is counted per handle, not per
  // process, because close_process must only object when the handle being closed is the one waited
  // on.
  int waiters = 0;
};
struct PlatformLibrary {
  std::u16string path;
};
struct PlatformEntry {
  std::u16string library;
  // Copied from the library when the entry is found, so changing the library afterwards does not
  // alter an entry already handed out.
  int result = 0;
};
// Real threads and a real monitor: the logic's threads run as they would on a system.
struct PlatformThread {
  std::thread thread;
  bool joined = false;
};
struct PlatformMonitor {
  std::mutex mutex;
  // The _any form, because wait_in_monitor passes the mutex itself, locked earlier by
  // enter_monitor. A plain std::condition_variable would need a unique_lock object to live across
  // those separate calls.
  std::condition_variable_any condition;
};

namespace fake {

namespace {

// Windows codes are used on both acting platforms; the logic only passes them on.
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_NO_MORE_FILES = 18;
constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t ERROR_DIRECTORY = 267;
// An exit code rather than an error: get_process_exit_code gives it for a process that has not
// ended. A child that really ends with 259 therefore looks as if it were still running.
constexpr uint32_t STILL_ACTIVE = 259;

// The state that reset replaces in one assignment. The variables below it are not part of it and
// outlive a reset, as do the issued handles.
System the_system;
// Not recursive. Code that holds it, through an Op or a guard, must let it go before calling a
// platform function or a helper that takes it, or the thread deadlocks on itself.
std::mutex the_lock;
// Notified wherever a process is marked as ended: by the test in end_process, by a wait that ends
// the child, and by terminate_process.
std::condition_variable process_ended;
// Console handlers started through fire_console_event that have not returned yet.
int handlers_running = 0;
// Only ever raised, so that wait_for_console_event_ending can tell "every handler has returned"
// from "no event came at all"; handlers_running is 0 in both cases.
int handlers_started = 0;
std::condition_variable handler_returned;
// One per thread, like the system's own last error, so a failing call on one thread does not
// change what another thread reads after its own failure.
thread_local uint32_t last_error = 0;
// Set while this thread is inside the test's hook. Platform calls made from the hook are still
// logged but do not start it again, which would recurse without end. Other threads' calls still
// reach the hook.
thread_local bool in_hook = false;

// Storage behind the argument vectors handed to the logic.
std::vector<std::u16string> argument_storage;
// Points into the strings of argument_storage. The pointers hold until runtime_argument_vector
// rebuilds both vectors.
std::vector<char16_t *> argument_pointers;
std::vector<std::u16string> split_storage;
std::vector<char16_t *> split_pointers;

// Every handle issued stays known for the life of the process, so that a closed one is still
// recognised; the registry itself is never destroyed, so that leak checks at exit see the
// handles held.
std::set<const void *> &issued_handles = *new std::set<const void *>;

// Takes no lock itself. Code that changes the state through it does so while an Op or a guard
// holds the_lock.
System &S() { return the_system; }

// Must be called with the_lock free. The hook is copied under the lock and run without it, so that
// it may add files, inject faults, end processes or make platform calls, all of which take the
// lock themselves.
void run_hook(const Call &call) {
  std::function<void(const Call &)> hook;
  {
    std::lock_guard<std::mutex> guard(the_lock);
    hook = S().on_call;
  }
  if (!hook || in_hook) return;
  in_hook = true;
  try {
    hook(call);
  } catch (...) {
    // Op's destructor calls this function, and an exception leaving a destructor ends the program.
    // A throwing hook is therefore recorded as a violation, and in_hook is still cleared below.
    std::lock_guard<std::mutex> guard(the_lock);
    S().violations.push_back("a test hook threw on " + call.op);
  }
  in_hook = false;
}

// One platform call: holds the lock while it runs, then hands its log entry to the hook. Made
// with a name it logs the call at once; made on a path it also keeps the path as input.
struct Op {
  // The first member, so the lock is taken before anything else in the object is built and before
  // the constructors touch the call log.
  std::unique_lock<std::mutex> guard{the_lock};
  // Stays false for calls that take the lock without logging, such as path_separator. Those do not
  // reach the hook either.
  bool logged = false;
  // Keeps the destructor from running the hook a second time for a call that already ran it
  // through hook_now.
  bool hooked = false;
  Call call;
  // The path in UTF-16, as the file map is keyed. The copy in call.text is UTF-8 and serves the
  // log and the matching of faults.
  std::u16string input;

  // Takes the lock and logs nothing yet. Functions whose logged number is their own result, such
  // as create_directory, start this way and call log at the end.
  Op() = default;
  explicit Op(const char *op, const std::string &text = std::string(), uint64_t number = 0) {
    log(op, text, number);
  }
  Op(const char *op, const char16_t *path, uint64_t number = 0);

  // The entry exists twice afterwards: call, which fails() reads and the hook receives, and the
  // copy in the log. A later change to the number has to be made in both, as open_file_for_writing
  // does.
  void log(const char *op, const std::string &text = {}, uint64_t number = 0) {
    call = Call{op, text, number};
    S().calls.push_back(call);
    logged = true;
  }
  // True when a fault injected for this call's operation hits it.
  bool fails();
  // The hook now, with the lock released for it (before an infinite wait blocks).
  void hook_now() {
    if (!logged || hooked) return;
    hooked = true;
    // State may have changed by the time the lock is held again, since the hook and other threads
    // run in between. The caller has to look again at whatever it decided before.
    guard.unlock();
    run_hook(call);
    guard.lock();
  }
  ~Op() {
    // The lock goes first because run_hook takes it again. Running here also means that the hook
    // sees the call's effect already in place, for example a created directory in the file map.
    guard.unlock();
    if (logged && !hooked) run_hook(call);
  }
};

// Takes no lock, so the caller must hold it. It records and returns: the platform call itself
// decides whether to go on.
void violation(const std::string &text) { S().violations.push_back(text); }

char16_t separator();

// The claim that run names, when the platform handed it out; null otherwise.
const PlatformRunDirectory *known_claim(RunDirectory run) {
  // Compares addresses and reads nothing through run.claim, so a pointer the platform never handed
  // out can be tested without being followed.
  for (const PlatformRunDirectory &claim : S().run_claims)
    if (&claim == run.claim) return &claim;
  return nullptr;
}

// True, with a violation, when a tree call passes a claim that was released or never handed
// out, or passes none (or another) for a path at or below a claim still held (the newest one,
// where the same directory was claimed again): on POSIX such a call would reach the tree
// through the names of the shared temporary directory.
bool claim_misused(RunDirectory run, const std::u16string &path, const char *op) {
  const PlatformRunDirectory *passed = nullptr;
  const PlatformRunDirectory *holding = nullptr;
  for (const PlatformRunDirectory &claim : S().run_claims) {
    if (&claim == run.claim) passed = &claim;
    // The unit after the claim's path must be a separator. With a claim on "/tmp/a", "/tmp/a/x" is
    // inside because its unit 6 is "/", while "/tmp/ab" is outside because its unit 6 is "b".
    bool inside = path == claim.path || (path.size() > claim.path.size() &&
                                         path.compare(0, claim.path.size(), claim.path) == 0 &&
                                         path[claim.path.size()] == separator());
    // Shares are passed over here. Otherwise a later share would become the holder, and calls that
    // pass the original claim would be reported. With no break, the newest matching claim wins.
    if (!claim.released && inside && claim.shared_from == nullptr) holding = &claim;
  }
  // One step of sharing is followed: a claim shared from the holder is accepted below the
  // directory, a share made from another share is not. When nothing holds the path the value does
  // not matter, as the next condition asks for a holder first.
  bool shared_from_holding = passed != nullptr && passed->shared_from == holding;
  if (holding != nullptr && holding != run.claim && !shared_from_holding) {
    violation(std::string(op) + " below a claimed run directory without its claim");
    return true;
  }
  // No claim was passed and none holds this path: an ordinary call outside any run directory.
  if (run.claim == nullptr) return false;
  if (passed == nullptr) {
    violation(std::string(op) + " with a run directory claim the platform never handed out");
    return true;
  }
  if (passed->released) {
    violation(std::string(op) + " with a released run directory claim");
    return true;
  }
  return false;
}

// Writes code and last_error only on a hit, so code stays unset when this returns false. Every
// matching fault counts the call, even after one has hit, so one fault does not shift the count of
// another. The first hit in the list supplies the code.
bool injected(const char *op, const std::string &text, uint32_t *code) {
  if (S().log_consulted) S().consulted.push_back(Call{op, text, 0});
  bool hit = false;
  for (Fault &fault : S().faults) {
    // The operation "*" matches any call, and an empty text, tested next, matches any text.
    if (fault.op != op && fault.op != "*") continue;
    if (!fault.text.empty() && fault.text != text) continue;
    ++fault.seen;
    // With nth 2 and seen going 1, 2, 3, a plain fault hits the second call alone. A persistent
    // one misses the first and hits the second and every later one.
    if (!hit && (fault.seen == fault.nth || (fault.persistent && fault.seen > fault.nth))) {
      *code = fault.code;
      hit = true;
    }
  }
  if (hit) last_error = *code;
  return hit;
}

std::u16string text_of(const char16_t *text) {
  return text == nullptr ? u"" : std::u16string(text);
}

// A null path becomes an empty input and is logged with an empty text.
Op::Op(const char *op, const char16_t *path, uint64_t number) : input(text_of(path)) {
  log(op, utf8(input), number);
}

// The code is dropped because injected has already stored it in last_error. Callers that have not
// logged yet use this with the bare operation name, so a fault tied to a text does not match them.
bool fault_hits(const char *op, const std::string &text = {}) {
  uint32_t code;
  return injected(op, text, &code);
}

// Asks with the logged text, which lets fail_with_text hit a single path. Each use counts towards
// a fault's nth, so asking twice in one platform call would shift the later counts.
bool Op::fails() { return fault_hits(call.op.c_str(), call.text); }

char16_t separator() { return S().windows ? u'\\' : u'/'; }

// Copies text with its terminator when it fits in capacity units.
bool put_text(const std::u16string &text, char16_t *output, size_t capacity) {
  // The terminator needs a unit too: 3 units of text need a capacity of 4. On refusal the buffer
  // is left untouched.
  if (output == nullptr || text.size() + 1 > capacity) return false;
  std::memcpy(output, text.data(), text.size() * sizeof(char16_t));
  output[text.size()] = 0;
  return true;
}

// The semantics of GetFullPathNameW and friends: the length when it fits, else the size needed.
size_t put_sized(const std::u16string &text, char16_t *output, size_t capacity) {
  // For "C:\work", 7 units long, a capacity of 8 gives 7, and a capacity of 7 gives 8. A caller
  // sees that the text did not fit because the result is not below its capacity.
  if (put_text(text, output, capacity)) return text.size();
  return text.size() + 1;
}

// An exact lookup of the text: links are not followed and case counts. The pointer leads into the
// map and must not be used once that entry is erased.
Node *find(const std::u16string &path) {
  auto found = S().files.find(path);
  return found == S().files.end() ? nullptr : &found->second;
}

// The path up to its last separator; false when there is none. "/x" has the parent "/".
bool parent_of(const std::u16string &path, std::u16string *parent) {
  // "/tmp/a" gives "/tmp", "/tmp" gives "/", and "/" gives "/" again, so loops that climb must
  // stop at the root themselves. The substring is made before it is assigned, so path and parent
  // may be the same string, as in claim_run_directory.
  size_t position = path.find_last_of(separator());
  if (position == std::u16string::npos) return false;
  *parent = position == 0 ? path.substr(0, 1) : path.substr(0, position);
  return true;
}

// Windows drives exist whether or not the test made them: "X:" and "X:\\".
bool is_drive(const std::u16string &path) {
  return S().windows && (path.size() == 2 || (path.size() == 3 && path[2] == u'\\')) &&
         path[1] == u':';
}

bool parent_is_directory(const std::u16string &path) {
  std::u16string parent;
  // A name without a separator and a name directly under a drive count as having a parent. "D:\x"
  // can be made although no test added "D:".
  if (!parent_of(path, &parent) || is_drive(parent)) return true;
  Node *node = find(parent);
  // A directory link will do as a parent, but its target is not looked up: what is created through
  // it is stored below the link's own path.
  return node != nullptr &&
         (node->kind == NodeKind::directory || node->kind == NodeKind::directory_link);
}

std::u16string child_prefix(const std::u16string &path) {
  // The root already ends in a separator, and adding one would make "//", which matches nothing.
  // For other paths the separator keeps "/tmp/a" from matching "/tmp/ab".
  if (!path.empty() && path.back() == separator()) return path;
  return path + separator();
}

bool has_children(const std::u16string &path) {
  std::u16string prefix = child_prefix(path);
  // The map is sorted, so if any key starts with the prefix, the first key not below it does. One
  // lookup settles the question.
  auto next = S().files.lower_bound(prefix);
  return next != S().files.end() && next->first.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::u16string> child_names(const std::u16string &path) {
  std::vector<std::u16string> names;
  std::u16string prefix = child_prefix(path);
  // All descendants lie next to each other in the sorted map, so the loop can stop at the first
  // key without the prefix.
  for (auto it = S().files.lower_bound(prefix);
       it != S().files.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    std::u16string rest = it->first.substr(prefix.size());
    // Below "/tmp/", "a" is kept and "a/b" is dropped, being a grandchild. The rest is empty for
    // the root, whose key equals its own prefix.
    if (!rest.empty() && rest.find(separator()) == std::u16string::npos) names.push_back(rest);
  }
  return names;
}

// A lexical absolute form: absolute against the current directory, "." and ".." removed.
std::u16string lexical_full_path(std::u16string path) {
  // root is the part that ".." cannot remove, and rest is what gets split into elements. On POSIX
  // root stays empty. In "/work", "../x/./y" becomes "/work/../x/./y", then the elements x and y,
  // and so "/x/y".
  char16_t sep = separator();
  std::u16string root;
  std::u16string rest;
  if (S().windows) {
    for (char16_t &unit : path)
      if (unit == u'/') unit = u'\\';
    if (path.size() >= 2 && path[1] == u':') {
      root = path.substr(0, 2);
      rest = path.substr(2);
      // A drive without a separator after it is relative: in "C:\work", "C:x" becomes "C:\work\x".
      // The directory part comes from the one current directory, whatever drive the path names.
      if (rest.empty() || rest[0] != u'\\') rest = S().current_directory.substr(2) + u"\\" + rest;
    } else if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') {
      // In "\\server\share\x" the server and the share form the root together, so ".." cannot
      // climb out of the share. Without a separator after the share the whole path is the root.
      size_t server_end = path.find(u'\\', 2);
      size_t share_end =
          server_end == std::u16string::npos ? server_end : path.find(u'\\', server_end + 1);
      root = share_end == std::u16string::npos ? path : path.substr(0, share_end);
      rest = share_end == std::u16string::npos ? u"" : path.substr(share_end);
    } else if (!path.empty() && path[0] == u'\\') {
      root = S().current_directory.substr(0, 2);
      rest = path;
    } else {
      root = S().current_directory.substr(0, 2);
      rest = S().current_directory.substr(2) + u"\\" + path;
    }
  } else {
    rest = !path.empty() && path[0] == u'/' ? path : S().current_directory + u"/" + path;
  }
  // Noted now because splitting drops the empty last element. "/a/b/" keeps its separator at the
  // end.
  bool trailing = !rest.empty() && rest.back() == sep;
  std::vector<std::u16string> parts;
  size_t start = 0;
  // The bound includes rest.size(), where the search gives one last empty element that is ignored.
  // An empty rest therefore passes through once without harm.
  while (start <= rest.size()) {
    size_t end = rest.find(sep, start);
    if (end == std::u16string::npos) end = rest.size();
    std::u16string part = rest.substr(start, end - start);
    if (part == u"..") {
      // A ".." with nothing left to remove is dropped, so "/.." is "/".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::u16string result = root;
  for (const std::u16string &part : parts) result += sep + part;
  // With no elements left the root needs its separator to be a directory: "C:" alone would mean
  // the current directory on that drive.
  if (parts.empty() || trailing) result += sep;
  return result;
}

// Validates a handle the fake issued; records a violation for a closed or unknown one.
template <typename Handle>
Handle *checked(Handle *handle, const char *op) {
  // Membership is tested before closed is read, so an unknown pointer is not followed. A handle
  // from before a reset still counts as issued.
  if (handle == nullptr || issued_handles.count(handle) == 0) {
    violation(std::string(op) + " on a handle the platform never issued");
    return nullptr;
  }
  if (handle->closed) {
    violation(std::string(op) + " on a closed handle");
    return nullptr;
  }
  return handle;
}

template <typename Handle>
Handle *issue(Handle *handle) {
  // Since issued handles are not freed, no later handle can get the address of an earlier one. Own
  // images, monitors and directory marks do not go through here: they are deleted when they are
  // closed or released.
  issued_handles.insert(handle);
  return handle;
}

void apply_assignment(std::map<std::u16string, std::u16string> &environment,
                      const std::u16string &assignment) {
  // The split is at the first "=", so "A=b=c" sets A to "b=c". "A=" removes A, and text without
  // "=" changes nothing.
  size_t equals = assignment.find(u'=');
  if (equals == std::u16string::npos) return;
  std::u16string name = assignment.substr(0, equals);
  std::u16string value = assignment.substr(equals + 1);
  if (value.empty())
    environment.erase(name);
  else
    environment[name] = value;
}

char16_t **pointers_of(std::vector<std::u16string> &storage, std::vector<char16_t *> &pointers,
                       const std::vector<std::u16string> &source) {
  // Copied first, so the pointers lead into this copy and survive a change of the source. An
  // earlier vector built on the same storage is invalid from here on.
  storage = source;
  pointers.clear();
  for (std::u16string &text : storage) pointers.push_back(&text[0]);
  // A C argument vector ends in a null pointer: two arguments give three pointers.
  pointers.push_back(nullptr);
  return pointers.data();
}

}  // namespace

// Returned without the lock. While threads of the logic may be running, a test should hold lock()
// around its use.
System &sys() { return the_system; }
std::mutex &lock() { return the_lock; }

void reset(bool windows) {
  std::lock_guard<std::mutex> guard(the_lock);
  the_system = System();
  System &s = the_system;
  s.windows = windows;
  // system_error_text returns false for a code that is not listed here, unless the test adds it.
  s.error_texts = {
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {5, "Access is denied."},
      {6, "The handle is invalid."},
      {32, "The process cannot access the file because it is being used by another process."},
      {112, "There is not enough space on the disk."},
      {122, "The data area passed to a system call is too small."},
      {126, "The specified module could not be found."},
      {183, "Cannot create a file when that file already exists."},
  };
  if (windows) {
    s.temp_directory = u"C:\\Users\\u\\AppData\\Local\\Temp\\";
    s.profile_directory = u"C:\\Users\\u";
    s.local_app_data_directory = u"C:\\Users\\u\\AppData\\Local";
    s.current_directory = u"C:\\work";
    s.executable = u"C:\\dir\\app.exe";
    // A default Node is a plain directory. Every level is added on its own, because
    // parent_is_directory looks up the exact parent and does not infer it from deeper entries.
    for (const char16_t *path : {u"C:", u"C:\\Users", u"C:\\Users\\u", u"C:\\Users\\u\\AppData",
                                 u"C:\\Users\\u\\AppData\\Local",
                                 u"C:\\Users\\u\\AppData\\Local\\Temp", u"C:\\dir", u"C:\\work"})
      s.files[path] = Node{};
    s.files[u"C:\\dir\\app.exe"] = Node{NodeKind::file, "MZ", {}, 0, 0, false};
  } else {
    s.temp_directory = u"/tmp/";
    s.profile_directory = u"/home/u";
    s.local_app_data_directory = u"/home/u/.cache";
    s.current_directory = u"/work";
    s.executable = u"/opt/app/app";
    for (const char16_t *path :
         {u"/", u"/tmp", u"/home", u"/home/u", u"/opt", u"/opt/app", u"/work"})
      s.files[path] = Node{};
    s.files[u"/opt/app/app"] = Node{NodeKind::file,
                                    "\x7f"
                                    "ELF",
                                    {},
                                    0,
                                    0,
                                    false};
  }
  // The executable comes first, as programs expect of their argument vector. Tests append the real
  // arguments after it.
  s.arguments = {s.executable};
}

void add_directory(const std::u16string &path) {
  std::lock_guard<std::mutex> guard(the_lock);
  // Replaces whatever node stood at the path, and does not look at the parent.
  S().files[path] = Node{};
}

void add_directories(const std::u16string &path) {
  std::lock_guard<std::mutex> guard(the_lock);
  std::u16string current = path;
  for (;;) {
    // Climbs from the path towards the root and keeps nodes that exist. "/a/b" adds "/a/b" and
    // "/a" and finds "/" present.
    if (!current.empty() && S().files.count(current) == 0) S().files[current] = Node{};
    std::u16string parent;
    // The root is its own parent, so without the second test the loop would not end on POSIX. On
    // Windows it ends at "C:", which has no separator.
    if (!parent_of(current, &parent) || parent == current) break;
    current = parent;
  }
}

void add_file(const std::u16string &path, const std::string &content) {
  std::lock_guard<std::mutex> guard(the_lock);
  Node node;
  node.kind = NodeKind::file;
  node.content = content;
  // The whole node is replaced, including its pending failures, so set_delete_failures belongs
  // after this call.
  S().files[path] = node;
}

void add_file_link(const std::u16string &path, const std::u16string &target) {
  std::lock_guard<std::mutex> guard(the_lock);
  Node node;
  // A link is a node of its own at path. Looking it up finds the link and does not lead to target.
  node.kind = NodeKind::file_link;
  node.target = target;
  S().files[path] = node;
}

void add_directory_link(const std::u16string &path, const std::u16string &target) {
  std::lock_guard<std::mutex> guard(the_lock);
  Node node;
  node.kind = NodeKind::directory_link;
  node.target = target;
  S().files[path] = node;
}

void set_delete_failures(const std::u16string &path, int attempts) {
  std::lock_guard<std::mutex> guard(the_lock);
  // With 2 the next two attempts fail and the third works; a negative number fails every attempt.
  // A path without a node gets one, a directory, so the entry should be added first.
  S().files[path].delete_failures = attempts;
}

void set_listing_failures(const std::u16string &path, int attempts) {
  std::lock_guard<std::mutex> guard(the_lock);
  // Counts down in open_directory_listing in the same way, with a negative number failing each
  // time.
  S().files[path].listing_failures = attempts;
}

bool exists(const std::u16string &path) {
  std::lock_guard<std::mutex> guard(the_lock);
  return S().files.count(path) != 0;
}

void remove(const std::u16string &path) {
  std::lock_guard<std::mutex> guard(the_lock);
  // Takes away this one entry. Entries below a directory stay in the map without a parent.
  S().files.erase(path);
}

void fail(const std::string &op, int nth, uint32_t code, bool persistent) {
  std::lock_guard<std::mutex> guard(the_lock);
  // seen starts at 0, so nth counts from the moment the fault is added, not from the start of the
  // test. The first matching call is number 1.
  S().faults.push_back(Fault{op, nth, persistent, code, 0});
}

void fail_with_text(const std::string &op, const std::string &text, int nth, uint32_t code,
                    bool persistent) {
  std::lock_guard<std::mutex> guard(the_lock);
  S().faults.push_back(Fault{op, nth, persistent, code, 0, text});
}

void add_process(uint32_t id, const std::u16string &image) {
  std::lock_guard<std::mutex> guard(the_lock);
  Process process;
  process.image = image;
  // Such a process goes on until end_process or terminate_process ends it; waiting for it is not
  // enough.
  process.keeps_running = true;
  S().processes[id] = process;
}

void add_library(const std::u16string &path, Library library) {
  std::lock_guard<std::mutex> guard(the_lock);
  S().libraries[path] = library;
}

void end_process(uint32_t id, uint32_t exit_code) {
  std::lock_guard<std::mutex> guard(the_lock);
  // An unknown id gets a new entry that has already ended.
  Process &process = S().processes[id];
  process.ended = true;
  process.exit_code = exit_code;
  // Wakes every waiter, since several threads may wait for different processes. Each tests its own
  // process id again before it returns.
  process_ended.notify_all();
}

// The handler counts as running from the moment its thread is asked for.
static void count_handler_start() {
  std::lock_guard<std::mutex> guard(the_lock);
  ++handlers_running;
  ++handlers_started;
}

static void run_console_handler(ConsoleEvent event) {
  // Read under the lock but called without it, so the handler is free to make platform calls.
  ConsoleHandler handler;
  {
    Op op("console_event", "", static_cast<uint64_t>(event));
    handler = S().handler;
    if (handler == nullptr) violation("console event without a registered handler");
  }
  if (handler != nullptr) handler(event);
  // Opened after the handler has returned, so its lock covers the counter and the notification,
  // and the log shows the end after everything the handler did.
  Op op("handler_returned", "", static_cast<uint64_t>(event));
  --handlers_running;
  handler_returned.notify_all();
}

void fire_console_event(ConsoleEvent event) {
  count_handler_start();
  run_console_handler(event);
}

std::thread fire_console_event_async(ConsoleEvent event) {
  // Counted before the thread exists. Otherwise wait_for_console_event_ending could find no
  // handler running while the thread was still starting, and end the process too early.
  count_handler_start();
  return std::thread([event] {
    // An exception leaving a thread's function would terminate the whole test program, so the
    // simulated end of the process is turned into a violation.
    try {
      run_console_handler(event);
    } catch (const ProcessEnd &end) {
      std::lock_guard<std::mutex> guard(the_lock);
      violation("the process ended on a console handler thread with status " +
                std::to_string(end.status));
    }
  });
}

std::string utf8(const std::u16string &text) {
  std::string result;
  // Lone surrogates are written in their three-byte form, so nothing is lost.
  for (size_t i = 0; i < text.size();)
    append_utf8(&result, next_code_point(text.data(), text.size(), &i));
  return result;
}

std::string utf8(const char16_t *text) { return utf8(text_of(text)); }

std::u16string utf16(const std::string &text) { return text_from_bytes(text.data(), text.size()); }

}  // namespace fake

using fake::lock;
using fake::Op;
using fake::S;
using fake::utf8;

// ---- Entry, arguments, text output and ending the process ---------------------------------------

int runtime_argument_count() {
  Op op;
  return S().no_argument_vector ? 0 : static_cast<int>(S().arguments.size());
}

char16_t **runtime_argument_vector() {
  Op op;
  if (S().no_argument_vector) return nullptr;
  // Rebuilt when the test changed the arguments or when the logic wrote into the strings it was
  // given. Otherwise repeated calls return the same pointers.
  if (fake::argument_storage != S().arguments || fake::argument_pointers.empty())
    return fake::pointers_of(fake::argument_storage, fake::argument_pointers, S().arguments);
  return fake::argument_pointers.data();
}

char16_t path_separator() {
  Op op;
  return fake::separator();
}

void write_standard_stream(StandardStream stream, const char *bytes, size_t count) {
  Op op;
  (stream == StandardStream::output ? S().out : S().err).append(bytes, count);
}

void write_standard_stream_text(StandardStream stream, const char16_t *text) {
  Op op;
  (stream == StandardStream::output ? S().out : S().err) += utf8(text);
}

// Nothing to do, as the writes above go straight into the test's strings.
void flush_standard_stream(StandardStream) {}

MessageAudience message_audience() {
  Op op;
  return S().audience;
}

void show_error_dialog(const char16_t *message) {
  Op op;
  op.log("show_error_dialog", fake::utf8(message));
}

// Needs no lock, the value belongs to the calling thread.
uint32_t last_system_error() { return fake::last_error; }

bool system_error_text(uint32_t code, char16_t *text, size_t capacity) {
  Op op;
  auto found = S().error_texts.find(code);
  // A capacity of 0 must be refused here, because capacity - 1 below would wrap round to a huge
  // number.
  if (found == S().error_texts.end() || capacity == 0) return false;
  std::u16string value = fake::utf16(found->second);
  // A text that is too long is cut rather than refused: a capacity of 10 keeps 9 units and the
  // terminator, and the call still succeeds.
  if (value.size() + 1 > capacity) value.resize(capacity - 1);
  fake::put_text(value, text, capacity);
  return true;
}

void exit_process(int status) {
  // Comes before the block because it takes the lock itself. The record's file is removed on this
  // way out; abort_process leaves it where it is.
  release_run_directory_record(true);
  {
    Op op;
    op.log("exit_process", {}, static_cast<uint64_t>(status));
  }
  // Thrown after the block, so the entry is logged, the hook has run and the lock is free when the
  // exception unwinds the logic.
  throw fake::ProcessEnd{status, false};
}

void abort_process() {
  {
    Op op;
    op.log("abort_process");
  }
  throw fake::ProcessEnd{0, true};
}

// ---- Environment -------------------------------------------------------------------------------------

size_t read_environment_variable(const char16_t *name, char16_t *value, size_t capacity) {
  Op op("read_environment_variable", utf8(name));
  auto found = S().environment.find(fake::text_of(name));
  // A variable set to an empty value is reported as not found, with the same error as one that is
  // missing.
  if (found == S().environment.end() || found->second.empty()) {
    fake::last_error = 203;  // ERROR_ENVVAR_NOT_FOUND
    return 0;
  }
  return fake::put_sized(found->second, value, capacity);
}

// The process environment first, then the own runtime, then every other runtime that counts as
// loaded; the runtimes take "NAME=" as a removal.
void set_environment_variable(const char16_t *name, const char16_t *value) {
  std::u16string key = fake::text_of(name);
  // The log text tells the two uses apart: "-NAME" for a removal and "NAME=value" for a setting.
  Op op("set_environment_variable",
        value == nullptr ? "-" + utf8(name) : utf8(name) + "=" + utf8(value));
  if (value == nullptr)
    S().environment.erase(key);
  else
    S().environment[key] = value;
  // A null value gives "NAME=", which the runtimes take as a removal. An empty value gives the
  // same text, so it stays in the process environment as an empty entry while the runtimes drop
  // the name.
  std::u16string assignment = key + u"=" + fake::text_of(value);
  fake::apply_assignment(S().own_runtime, assignment);
  for (const std::string &module : S().loaded_runtimes)
    fake::apply_assignment(S().runtime_environment[module], assignment);
}

// ---- Identity of the run -----------------------------------------------------------------------------

uint32_t current_process_id() {
  Op op;
  return S().process_id;
}

uint64_t system_time_as_filetime() {
  Op op("system_time_as_filetime");
  uint64_t value = S().filetime;
  // Each reading moves the time on by the step, so two readings differ unless the step is 0.
  S().filetime += S().filetime_step;
  return value;
}

uint64_t monotonic_microseconds() {
  Op op("monotonic_microseconds");
  // Reading does not advance this clock, and neither does sleep_milliseconds. Deletions move it on
  // by microseconds_per_deletion.
  return S().clock_us;
}

void read_token_seed(uint64_t *seed) {
  Op op("read_token_seed");
  *seed = S().token_seed;
  // Mixes in the address of the caller's variable, so the seed depends on where the caller keeps
  // it.
  if (S().token_seed_relative_to_address) *seed ^= reinterpret_cast<uintptr_t>(seed);
}

// ---- Folders and path forms ----------------------------------------------------------------------------

size_t get_temp_directory(char16_t *output, size_t room) {
  Op op("get_temp_directory", "", room);
  // The fault is asked first, so the call counts for it even when temp_fails is set.
  if (op.fails() || S().temp_fails) return 0;
  // A buffer that is too small gives 0, like a failure, and not the size needed as in
  // get_full_path.
  return fake::put_text(S().temp_directory, output, room) ? S().temp_directory.size() : 0;
}

bool get_profile_directory(char16_t *output, size_t capacity) {
  Op op("get_profile_directory");
  if (op.fails() || S().profile_fails) return false;
  return fake::put_text(S().profile_directory, output, capacity);
}

bool get_local_app_data_directory(char16_t *output, size_t capacity) {
  Op op("get_local_app_data_directory");
  if (op.fails() || S().local_app_data_fails) return false;
  return fake::put_text(S().local_app_data_directory, output, capacity);
}

size_t get_full_path(const char16_t *path, char16_t *output, size_t capacity) {
  Op op("get_full_path", utf8(path), capacity);
  if (op.fails()) return 0;
  std::u16string input = fake::text_of(path);
  // The test's own answer is looked up by the text exactly as passed, before any slashes or dots
  // are resolved.
  auto found = S().full_paths.find(input);
  std::u16string result =
      found != S().full_paths.end() ? found->second : fake::lexical_full_path(input);
  return fake::put_sized(result, output, capacity);
}

size_t get_executable_file_name(char16_t *buffer, size_t size) {
  Op op("get_executable_file_name", "", size);
  if (op.fails() || size == 0) return 0;
  const std::u16string &name = S().executable;
  // "C:\dir\app.exe" has 14 units. A size of 15 fits and returns 14. A size of 14 keeps 13 units
  // and returns 14, so a result equal to the size means that the name was cut.
  if (name.size() < size) {
    fake::put_text(name, buffer, size);
    return name.size();
  }
  // Truncated to the buffer, terminated, and the size returned, as the system does.
  std::memcpy(buffer, name.data(), (size - 1) * sizeof(char16_t));
  buffer[size - 1] = 0;
  fake::last_error = 122;  // ERROR_INSUFFICIENT_BUFFER
  return size;
}

FinalPathResult query_final_path(const char16_t *path, char16_t *output, size_t capacity,
                                 size_t *length) {
  Op op("query_final_path", path, capacity);
  auto found = S().final_paths.find(op.input);
  fake::Node *node = fake::find(op.input);
  // A final path given by the test is enough, even without a node. Otherwise the path must name a
  // file or a file link; a directory cannot be opened here.
  bool openable =
      found != S().final_paths.end() ||
      (node != nullptr && (node->kind == NodeKind::file || node->kind == NodeKind::file_link));
  if (!openable) {
    fake::last_error = fake::ERROR_FILE_NOT_FOUND;
    return FinalPathResult::cannot_open;
  }
  // Tested after the opening, so a missing file is reported as cannot_open even where the query
  // itself does not exist.
  if (S().final_path_query_missing) return FinalPathResult::query_missing;
  if (op.fails()) {
    *length = 0;
    // A failed query is told by the length 0, not by the result, which is the same as for a
    // success.
    return FinalPathResult::queried;
  }
  // Windows answers in the "\\?\" form, so "C:\dir\app.exe" comes back as "\\?\C:\dir\app.exe". A
  // path that starts with those four units is not given them twice.
  std::u16string result;
  if (found != S().final_paths.end())
    result = found->second;
  else if (S().windows && op.input.compare(0, 4, u"\\\\?\\") != 0)
    result = u"\\\\?\\" + op.input;
  else
    result = op.input;
  *length = fake::put_sized(result, output, capacity);
  return FinalPathResult::queried;
}

size_t get_short_path(const char16_t *path, char16_t *output, size_t size) {
  Op op("get_short_path", path, size);
  if (op.fails()) return 0;
  // A path without a given short form is its own short form as long as it exists. A missing path
  // fails.
  auto found = S().short_paths.find(op.input);
  std::u16string result;
  if (found != S().short_paths.end()) {
    result = found->second;
  } else if (fake::find(op.input) != nullptr) {
    result = op.input;
  } else {
    fake::last_error = fake::ERROR_FILE_NOT_FOUND;
    return 0;
  }
  if (size == 0) return result.size() + 1;
  return fake::put_sized(result, output, size);
}

// ---- Files and directories -------------------------------------------------------------------------

bool is_drive_designator(const char16_t *path) {
  Op op;
  std::u16string input = fake::text_of(path);
  return S().windows && input.size() == 2 && input[1] == u':';
}

DirectoryCreation create_directory(RunDirectory run, const char16_t *path) {
  Op op;
  std::u16string input = fake::text_of(path);
  // The result is not used: misuse is recorded for the test, and the call goes on as if the claim
  // were right. The other tree calls that ignore it do the same.
  fake::claim_misused(run, input, "create_directory");
  DirectoryCreation result = DirectoryCreation::created;
  fake::Node *node = fake::find(input);
  // Asked by the operation name, as nothing is logged before the result is known. The result
  // becomes the number in the log.
  if (fake::fault_hits("create_directory")) {
    result = DirectoryCreation::failed;
  } else if (fake::is_drive(input)) {
    result = DirectoryCreation::already_exists;
    fake::last_error = fake::ERROR_ALREADY_EXISTS;
  } else if (node != nullptr) {
    // Windows: any existing path; POSIX: only a private directory of this user.
    bool counts = S().windows || (node->kind == NodeKind::directory && !node->foreign);
    result = counts ? DirectoryCreation::already_exists : DirectoryCreation::failed;
    fake::last_error = fake::ERROR_ALREADY_EXISTS;
  } else if (!fake::parent_is_directory(input)) {
    result = DirectoryCreation::failed;
    fake::last_error = fake::ERROR_PATH_NOT_FOUND;
  } else {
    S().files[input] = fake::Node{};
  }
  op.log("create_directory", utf8(input), static_cast<uint64_t>(result));
  return result;
}

// Windows: CreateDirectoryW. POSIX: refused when the temporary directory (its parent, or any
// directory above) is shared; else made, or taken when anything but a private directory of
// this user's stands at the name.
// A record beside the directory, made first where nothing stands at its name and the run has
// none yet; POSIX: only where the way to it is not shared.
static void make_run_record(const char16_t *record, bool shared) {
  if (record == nullptr || !S().run_record.empty() || (shared && !S().windows)) return;
  std::u16string path = fake::text_of(record);
  if (fake::find(path) != nullptr || !fake::parent_is_directory(path)) return;
  fake::Node node;
  node.kind = NodeKind::file;
  // The time later reported by inspect_run_record. It is the current value of the fake's clock,
  // read without moving it on.
  node.modified = S().filetime;
  S().files[path] = node;
  // Remembered for release_run_directory_record. While it is set, further claims make no second
  // record.
  S().run_record = path;
}

RunDirectoryClaim claim_run_directory(const char16_t *path, const char16_t *record,
                                      RunDirectory *run) {
  Op op;
  std::u16string input = fake::text_of(path);
  RunDirectoryClaim result = RunDirectoryClaim::claimed;
  bool shared = false;
  std::u16string above = input;
  // For "/tmp/a/b" this looks at "/tmp/a", "/tmp" and "/", and one shared directory among them is
  // enough. On Windows the loop does not run, so shared stays false.
  while (!S().windows && fake::parent_of(above, &above)) {
    fake::Node *directory = fake::find(above);
    if (directory != nullptr && directory->shared) shared = true;
    if (above.size() <= 1) break;  // the root is its own parent
  }
  // Decided before the record is made, so an injected failure leaves no record behind. A claim
  // that turns out taken, or that fails for want of a parent, may still have made one.
  bool faulted = fake::fault_hits("claim_run_directory");
  if (!faulted) make_run_record(record, shared);
  fake::Node *node = fake::find(input);
  if (faulted) {
    result = RunDirectoryClaim::failed;
  } else if (shared) {
    result = RunDirectoryClaim::shared;
  } else if (node != nullptr) {
    bool counts = S().windows || (node->kind == NodeKind::directory && !node->foreign);
    result = counts ? RunDirectoryClaim::claimed : RunDirectoryClaim::taken;
    fake::last_error = fake::ERROR_ALREADY_EXISTS;
  } else if (!fake::parent_is_directory(input)) {
    result = RunDirectoryClaim::failed;
    fake::last_error = fake::ERROR_PATH_NOT_FOUND;
  } else {
    S().files[input] = fake::Node{};
  }
  if (result == RunDirectoryClaim::claimed) {
    // An existing directory that counts gets a claim as well, so one path can have several.
    // claim_misused then expects the newest one that is not released.
    S().run_claims.push_back(PlatformRunDirectory{input});
    // The claim's address is its identity, and earlier addresses are still compared after the list
    // grows. run_claims must therefore be a container that leaves its elements in place.
    run->claim = &S().run_claims.back();
  }
  op.log("claim_run_directory", utf8(input), static_cast<uint64_t>(result));
  return result;
}

void release_run_directory(RunDirectory run) {
  Op op;
  // Releasing no claim is accepted and does not appear in the log.
  if (run.claim == nullptr) return;
  const PlatformRunDirectory *claim = fake::known_claim(run);
  op.log("release_run_directory", claim != nullptr ? utf8(claim->path) : "");
  if (claim == nullptr || fake::claim_misused(run, claim->path, "release_run_directory")) return;
  // A share must be released before the claim it came from. The violation does not stop the
  // release.
  for (const PlatformRunDirectory &other : S().run_claims)
    if (other.shared_from == claim && !other.released)
      fake::violation("release_run_directory before the claims shared from it");
  // Marked, not erased, so a later use is recognised as the use of a released claim.
  run.claim->released = true;
}

RunDirectory share_run_directory(RunDirectory run) {
  Op op;
  const PlatformRunDirectory *claim = fake::known_claim(run);
  op.log("share_run_directory", claim != nullptr ? utf8(claim->path) : "");
  if (claim == nullptr || fake::claim_misused(run, claim->path, "share_run_directory"))
    return NO_RUN_DIRECTORY;
  if (op.fails()) return NO_RUN_DIRECTORY;
  S().run_claims.push_back(PlatformRunDirectory{claim->path});
  // Links the share to its source. Through this claim_misused accepts it below the directory, and
  // the source's release can see that it is still held.
  S().run_claims.back().shared_from = claim;
  RunDirectory shared;
  shared.claim = &S().run_claims.back();
  return shared;
}

FileHandle open_file_for_writing(RunDirectory run, const char16_t *path) {
  Op op("open_file_for_writing", path);
  fake::claim_misused(run, op.input, "open_file_for_writing");
  if (op.fails()) return nullptr;
  fake::Node *node = fake::find(op.input);
  // Directories and links of both kinds are refused, so a write does not go through a link.
  if (node != nullptr && node->kind != NodeKind::file) {
    fake::last_error = fake::ERROR_ACCESS_DENIED;
    return nullptr;
  }
  if (!fake::parent_is_directory(op.input)) {
    fake::last_error = fake::ERROR_PATH_NOT_FOUND;
    return nullptr;
  }
  // As both layers do: an exclusive creation first, and only for a name that exists a second
  // opening that truncates it; the logged number tells the two apart (1: an existing file).
  if (node != nullptr) {
    // Set in both copies: call is what the hook receives, the other is what stays in the log.
    op.call.number = 1;
    S().calls.back().number = 1;
  }
  fake::Node &file = S().files[op.input];
  file.kind = NodeKind::file;
  // An existing file is truncated, but its node stays and so do its flags and pending failures.
  // The writes counter below serves as the file's time in query_tree_file.
  file.content.clear();
  ++file.writes;
  auto *handle = new PlatformFile;
  handle->path = op.input;
  return fake::issue(handle);
}

bool write_file(FileHandle file, const void *data, uint32_t count) {
  Op op;
  PlatformFile *handle = fake::checked(file, "write_file");
  op.log("write_file", handle ? utf8(handle->path) : "", count);
  if (handle == nullptr) return false;
  if (op.fails()) return false;
  fake::Node *node = fake::find(handle->path);
  if (node == nullptr) {
    fake::violation("write_file to a file that no longer exists");
    return false;
  }
  // Handles keep no write position: two handles on the same file both append to its end.
  node->content.append(static_cast<const char *>(data), count);
  ++node->writes;
  return true;
}

FileHandle open_file_for_reading(const char16_t *path) {
  Op op("open_file_for_reading", path);
  if (op.fails()) return nullptr;
  fake::Node *node = fake::find(op.input);
  if (node == nullptr || node->kind != NodeKind::file) {
    fake::last_error = fake::ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  auto *handle = new PlatformFile;
  handle->path = op.input;
  return fake::issue(handle);
}

bool read_file(FileHandle file, void *data, uint32_t count, uint32_t *read) {
  Op op;
  PlatformFile *handle = fake::checked(file, "read_file");
  op.log("read_file", handle ? utf8(handle->path) : "", count);
  if (handle == nullptr || op.fails()) return false;
  fake::Node *node = fake::find(handle->path);
  if (node == nullptr) {
    fake::violation("read_file of a file that no longer exists");
    return false;
  }
  // Taking the smaller value keeps the subtraction from wrapping when the file has become shorter
  // than the position. With 10 bytes, position 8 and count 4, 2 bytes are read. The next call
  // reads 0 and still succeeds, which is how the end of the file shows.
  size_t left = node->content.size() - std::min(node->content.size(), handle->read_position);
  *read = static_cast<uint32_t>(std::min<size_t>(left, count));
  std::memcpy(data, node->content.data() + handle->read_position, *read);
  handle->read_position += *read;
  return true;
}

bool close_file(FileHandle file) {
  Op op;
  PlatformFile *handle = fake::checked(file, "close_file");
  op.log("close_file", handle ? utf8(handle->path) : "");
  if (handle == nullptr) return false;
  // The handle is gone whatever the result, as on both systems.
  handle->closed = true;
  return !op.fails();
}

PathKind query_path_kind(RunDirectory run, const char16_t *path) {
  Op op("query_path_kind", path);
  fake::claim_misused(run, op.input, "query_path_kind");
  // A failure and a missing path both give unreadable; the difference is in the last error. Links
  // are reported as links, not as what they point to.
  if (op.fails()) return PathKind::unreadable;
  fake::Node *node = fake::find(op.input);
  if (node == nullptr) {
    fake::last_error = fake::ERROR_FILE_NOT_FOUND;
    return PathKind::unreadable;
  }
  switch (node->kind) {
    case NodeKind::directory:
      return PathKind::directory;
    case NodeKind::file:
      return PathKind::file;
    case NodeKind::file_link:
      return PathKind::file_link;
    case NodeKind::directory_link:
      return PathKind::directory_link;
  }
  return PathKind::unreadable;
}

// Read-only blocks a deletion: on Windows the entry's own attribute, on POSIX its directory's
// missing write permission.
static bool held_read_only(const std::u16string &path, fake::Node *node) {
  fake::Node *holder = node;
  std::u16string parent;
  // On POSIX, deleting "/tmp/a/x" is refused while "/tmp/a" is read-only. make_removable has to be
  // given the directory there, and the entry itself on Windows.
  if (!S().windows) holder = fake::parent_of(path, &parent) ? fake::find(parent) : nullptr;
  if (holder == nullptr || !holder->read_only) return false;
  fake::last_error = fake::ERROR_ACCESS_DENIED;
  return true;
}

// A pending failure of a locked node; true when this attempt fails.
static bool locked_now(fake::Node *node) {
  if (node->delete_failures == 0) return false;
  // A negative count is not lowered and so fails every time. A count of 2 fails two attempts,
  // after which the node can be deleted.
  if (node->delete_failures > 0) --node->delete_failures;
  fake::last_error = fake::ERROR_SHARING_VIOLATION;
  return true;
}

// What deletes a file or link at a path, for delete_file and delete_listed_file alike.
static bool delete_file_node(Op &op) {
  // The fault matches the name the caller logged, so a test can fail delete_file and
  // delete_listed_file separately.
  if (op.fails()) return false;
  fake::Node *node = fake::find(op.input);
  if (node == nullptr) {
    fake::last_error = fake::ERROR_FILE_NOT_FOUND;
    return false;
  }
  // Neither system deletes a directory with the file call; a link to one goes by it on POSIX
  // (unlinkat), while Windows wants the directory call for it.
  if (node->kind == NodeKind::directory ||
      (node->kind == NodeKind::directory_link && S().windows)) {
    fake::last_error = fake::ERROR_ACCESS_DENIED;
    return false;
  }
  // Read-only is tested first, so an attempt it refuses does not use up one of the pending lock
  // failures.
  if (held_read_only(op.input, node) || locked_now(node)) return false;
  S().files.erase(op.input);
  // Deleting costs time on the fake clock, which lets a test run the logic into a time limit
  // without really waiting.
  S().clock_us += S().microseconds_per_deletion;
  return true;
}

bool delete_file(RunDirectory run, const char16_t *path) {
  Op op("delete_file", path);
  fake::claim_misused(run, op.input, "delete_file");
  return delete_file_node(op);
}

bool remove_directory(RunDirectory run, const char16_t *path) {
  Op op("remove_directory", path);
  fake::claim_misused(run, op.input, "remove_directory");
  if (op.fails()) return false;
  fake::Node *node = fake::find(op.input);
  if (node == nullptr) {
    fake::last_error = fake::ERROR_FILE_NOT_FOUND;
    return false;
  }
  if (node->kind == NodeKind::file || node->kind == NodeKind::file_link) {
    fake::last_error = fake::ERROR_DIRECTORY;
    return false;
  }
  // A directory link goes by itself; what it points to is not touched.
  if (node->kind == NodeKind::directory && fake::has_children(op.input)) {
    fake::last_error = fake::ERROR_DIR_NOT_EMPTY;
    return false;
  }
  if (held_read_only(op.input, node) || locked_now(node)) return false;
  S().files.erase(op.input);
  S().clock_us += S().microseconds_per_deletion;
  return true;
}

bool make_removable(RunDirectory run, const char16_t *path) {
  Op op;
  std::u16string input = fake::text_of(path);
  fake::claim_misused(run, input, "make_removable");
  fake::Node *node = fake::find(input);
  // True only when a read-only mark was really taken away. A node that was not read-only gives
  // false, so a caller that retries on true does not retry in vain.
  bool changed =
      !fake::fault_hits("make_removable") && node != nullptr && node->read_only &&
      (node->kind == NodeKind::directory || (S().windows && node->kind == NodeKind::file));
  if (changed) node->read_only = false;
  op.log("make_removable", utf8(input), changed ? 1 : 0);
  return changed;
}

static bool deliver_name(PlatformListing *listing, char16_t *name, size_t capacity) {
  // The caller makes sure that a name is left. The position moves on before the size is tested, so
  // a name that does not fit is not offered again.
  const std::u16string &entry = listing->names[listing->next++];
  if (!fake::put_text(entry, name, capacity)) {
    fake::violation("directory entry name does not fit in the logic's buffer");
    return false;
  }
  return true;
}

ListingHandle open_directory_listing(RunDirectory run, const char16_t *directory, char16_t *name,
                                     size_t capacity) {
  Op op("open_directory_listing", directory);
  fake::claim_misused(run, op.input, "open_directory_listing");
  if (op.fails()) return nullptr;
  fake::Node *node = fake::find(op.input);
  // A link to a directory cannot be listed, so a walk cannot leave the tree through one.
  if (node == nullptr || node->kind != NodeKind::directory) {
    fake::last_error = fake::ERROR_PATH_NOT_FOUND;
    return nullptr;
  }
  if (node->listing_failures != 0) {
    if (node->listing_failures > 0) --node->listing_failures;
    fake::last_error = fake::ERROR_ACCESS_DENIED;
    return nullptr;
  }
  // Stays 0 when the opening fails, so the log shows which attempts succeeded. It is set in both
  // copies of the entry.
  op.call.number = 1;  // opened
  S().calls.back().number = 1;
  auto *listing = new PlatformListing;
  listing->run = run;
  listing->directory = op.input;
  // The two special names come first, as from the system, and the logic has to skip them.
  listing->names = {u".", u".."};
  for (const std::u16string &child : fake::child_names(op.input)) listing->names.push_back(child);
  deliver_name(listing, name, capacity);
  return fake::issue(listing);
}

bool next_directory_entry(ListingHandle listing, char16_t *name, size_t capacity) {
  Op op;
  PlatformListing *handle = fake::checked(listing, "next_directory_entry");
  op.log("next_directory_entry");
  if (handle == nullptr) return false;
  if (op.fails()) return false;
  // The end of the listing is also false. The caller tells it from a failure by the last error.
  if (handle->next >= handle->names.size()) {
    fake::last_error = fake::ERROR_NO_MORE_FILES;
    return false;
  }
  return deliver_name(handle, name, capacity);
}

// Logged with the entry's whole path, as delete_file is, so that a test can fail or hold it by
// that path; a failure logs the kind query that goes with it as query_path_kind.
bool delete_listed_file(ListingHandle listing, const char16_t *name, PathKind *kind) {
  *kind = PathKind::unreadable;
  std::u16string path;
  RunDirectory run;
  {
    Op op;
    PlatformListing *handle = fake::checked(listing, "delete_listed_file");
    std::u16string entry = fake::text_of(name);
    if (handle == nullptr) return false;
    // A name with a separator could reach beyond the listed directory, and "." or ".." would name
    // a directory outside the children. Both are refused before anything is logged.
    if (entry.empty() || entry == u"." || entry == u".." ||
        entry.find(fake::separator()) != std::u16string::npos) {
      fake::violation("delete_listed_file with a name that is no single element");
      return false;
    }
    run = handle->run;
    op.input = path = handle->directory + fake::separator() + entry;
    op.log("delete_listed_file", utf8(op.input));
    // The block ends after this, releasing the lock and running the hook. query_path_kind takes
    // the lock itself and would deadlock inside the block.
    if (delete_file_node(op)) return true;
  }
  // The kind query may fail and overwrite the last error. It is put back afterwards, so the caller
  // sees why the deletion failed.
  uint32_t error = fake::last_error;
  *kind = query_path_kind(run, path.c_str());
  fake::last_error = error;
  return false;
}

void close_directory_listing(ListingHandle listing) {
  Op op;
  PlatformListing *handle = fake::checked(listing, "close_directory_listing");
  op.log("close_directory_listing");
  if (handle != nullptr) handle->closed = true;
}

// Logged with where the range begins, as an offset into the payload.
void release_payload_pages(const void *begin, size_t length) {
  Op op;
  const char *payload = S().payload.data();
  const char *at = static_cast<const char *>(begin);
  // The end may equal the end of the payload, as a range that reaches the last byte does.
  bool inside = at >= payload && at + length <= payload + S().payload.size();
  op.log("release_payload_pages", inside ? std::to_string(at - payload) : "outside the payload",
         length);
}

// ---- The executable's own file ------------------------------------------------------------------

struct PlatformOwnImage {
  bool closed;
  // Fixed at opening, so a change to own_image_unreadable affects only images opened later.
  bool readable;
};

namespace fake {

// The payload's bytes in front of its frame index.
uint64_t blob_size() {
  // Widened before the product, so a large frame count cannot overflow 32 bits. Were a record 16
  // bytes, 100 bytes with 3 frames would leave a blob of 52. A payload no longer than its index
  // gives 0 instead of wrapping.
  uint64_t index = uint64_t{FRAME_RECORD_SIZE} * S().frame_count;
  return S().payload.size() > index ? S().payload.size() - index : 0;
}

uint64_t record_file_size() {
  // A negative setting means "work it out": the prefix, the record up to the blob, and the
  // payload. Any other value is reported as it stands, which lets a test give the record a wrong
  // size.
  if (S().record_file_size >= 0) return static_cast<uint64_t>(S().record_file_size);
  return OWN_IMAGE_PREFIX + EMBEDDED_RECORD_BLOB_OFFSET + S().payload.size();
}

uint64_t own_image_size() {
  // Set apart from the size in the record, so a test can make the file longer or shorter than its
  // record says.
  return S().own_image_size >= 0 ? static_cast<uint64_t>(S().own_image_size) : record_file_size();
}

// The own file's byte at offset, which lies inside it.
unsigned char own_image_byte(uint64_t offset) {
  // The layout is the prefix, the record's magic and fields, then the payload. The fields are
  // computed on each read, so they follow changes to the payload and the frame count.
  if (offset < OWN_IMAGE_PREFIX) return 'L';
  uint64_t in_record = offset - OWN_IMAGE_PREFIX;
  if (in_record >= EMBEDDED_RECORD_BLOB_OFFSET) {
    uint64_t in_payload = in_record - EMBEDDED_RECORD_BLOB_OFFSET;
    // Bytes past the payload exist when a test makes the file longer than its parts.
    return in_payload < S().payload.size() ? static_cast<unsigned char>(S().payload[in_payload])
                                           : 'S';
  }
  if (in_record < EMBEDDED_RECORD_MAGIC_BYTES) return EMBEDDED_RECORD_MAGIC[in_record];
  auto field = [in_record](size_t at, uint64_t value) {
    // Little-endian: for the value 0x1234 the first byte of the field is 0x34, the second 0x12 and
    // the rest 0.
    return static_cast<unsigned char>(value >> (8 * (in_record - at)));
  };
  if (in_record >= EMBEDDED_RECORD_SIZE_OFFSET && in_record < EMBEDDED_RECORD_SIZE_OFFSET + 8)
    return field(EMBEDDED_RECORD_SIZE_OFFSET, blob_size());
  if (in_record >= EMBEDDED_RECORD_FILE_SIZE_OFFSET &&
      in_record < EMBEDDED_RECORD_FILE_SIZE_OFFSET + 8)
    return field(EMBEDDED_RECORD_FILE_SIZE_OFFSET, record_file_size());
  if (in_record >= EMBEDDED_RECORD_FRAME_COUNT_OFFSET &&
      in_record < EMBEDDED_RECORD_FRAME_COUNT_OFFSET + 4)
    return field(EMBEDDED_RECORD_FRAME_COUNT_OFFSET, S().frame_count);
  if (in_record >= EMBEDDED_RECORD_DIGEST_OFFSET &&
      in_record < EMBEDDED_RECORD_DIGEST_OFFSET + TABLE_DIGEST_BYTES)
    return embedded_payload_table_digest()[in_record - EMBEDDED_RECORD_DIGEST_OFFSET];
  // Gaps between the fields read as zero.
  return 0;
}

}  // namespace fake

OwnImageHandle open_own_image() {
  Op op("open_own_image");
  if (op.fails()) return nullptr;
  // An unreadable image still gives a handle. The logic has to ask own_image_readable before it
  // reads, as reading such an image is a violation.
  return new PlatformOwnImage{false, !S().own_image_unreadable};
}

bool own_image_readable(OwnImageHandle image) { return image->readable; }

bool query_own_image_size(OwnImageHandle, uint64_t *size) {
  Op op("query_own_image_size");
  if (op.fails()) return false;
  *size = fake::own_image_size();
  return true;
}

// Logged with the offset and the count.
bool read_own_image(OwnImageHandle image, uint64_t offset, void *buffer, size_t count) {
  Op op("read_own_image", std::to_string(offset), count);
  if (image == nullptr || image->closed || !image->readable) {
    fake::violation("read_own_image on an image not open for reading");
    return false;
  }
  if (op.fails()) return false;
  uint64_t size = fake::own_image_size();
  // Written as a subtraction because offset + count could overflow. With a size of 100 and an
  // offset of 90, 20 bytes are refused, since only 10 are left. Nothing is read in part.
  if (offset > size || count > size - offset) {
    fake::last_error = 38;  // ERROR_HANDLE_EOF
    return false;
  }
  auto *bytes = static_cast<unsigned char *>(buffer);
  uint64_t payload_at = fake::OWN_IMAGE_PREFIX + EMBEDDED_RECORD_BLOB_OFFSET;
  // The payload's bytes at once, the rest one by one.
  for (size_t i = 0; i < count; ++i) {
    uint64_t at = offset + i;
    if (at >= payload_at && at - payload_at < S().payload.size()) {
      size_t run = static_cast<size_t>(
          std::min<uint64_t>(count - i, S().payload.size() - (at - payload_at)));
      std::memcpy(bytes + i, S().payload.data() + (at - payload_at), run);
      // The loop adds the last step: after 50 bytes copied at i = 0, i becomes 49 and then 50.
      i += run - 1;
    } else {
      bytes[i] = fake::own_image_byte(at);
    }
  }
  return true;
}

void close_own_image(OwnImageHandle image) {
  Op op("close_own_image");
  if (image == nullptr) return;
  delete image;
}

// Not logged: it cannot fail and changes nothing the logic sees; the tests that care read where
// in the call log it last came.
void release_walk_directories(RunDirectory run) {
  Op op;
  const PlatformRunDirectory *claim = fake::known_claim(run);
  fake::claim_misused(run, claim != nullptr ? claim->path : u"", "release_walk_directories");
  // The length of the log is the index the next logged call will get, so a test can place this
  // release between two calls.
  S().walk_directories_released_at.push_back(S().calls.size());
}

// Returns at once. The call is logged and the hook runs, so a test can change the state as if time
// had passed.
void sleep_milliseconds(uint32_t milliseconds) { Op op("sleep_milliseconds", "", milliseconds); }

// ---- Progress of the unpacking ---------------------------------------------------------------------
// Logged with the byte counts; the display itself is the real layers' (platform/progress_line.h).

void progress_begin(uint64_t total) { Op op("progress_begin", "", total); }
void progress_update(uint64_t done) { Op op("progress_update", "", done); }
void progress_end() { Op op("progress_end"); }

// ---- Threads -------------------------------------------------------------------------------------
// Starting, joining and making a monitor are logged and can fail (the logged number of
// processor_count is its result); the monitor's own operations are neither, being the
// threads' inner handing over.

unsigned processor_count() {
  Op op;
  op.log("processor_count", {}, S().processors);
  return S().processors;
}

ThreadHandle start_thread(void (*body)(void *), void *argument) {
  Op op("start_thread");
  if (op.fails()) return nullptr;
  auto *thread = new PlatformThread;
  // Started while the lock is held, so the new thread's first platform call waits and is logged
  // after start_thread.
  thread->thread = std::thread(body, argument);
  return fake::issue(thread);
}

void join_thread(ThreadHandle thread) {
  {
    Op op("join_thread");
    if (thread->joined) {
      fake::violation("join_thread on a thread already joined");
      return;
    }
    // Set before the lock is let go, so of two threads joining at once only one reaches the real
    // join, which must not happen twice.
    thread->joined = true;
  }
  // Without the fake's lock: the thread may make platform calls until it ends.
  thread->thread.join();
}

MonitorHandle create_monitor() {
  Op op("create_monitor");
  if (op.fails()) return nullptr;
  return new PlatformMonitor;
}

void free_monitor(MonitorHandle monitor) {
  Op op("free_monitor");
  // Really freed, unlike the issued handles, so no thread may still be in the monitor or waiting
  // in it.
  delete monitor;
}

void enter_monitor(MonitorHandle monitor) { monitor->mutex.lock(); }
void leave_monitor(MonitorHandle monitor) { monitor->mutex.unlock(); }
// The caller must be inside the monitor. The wait leaves it and enters it again before returning.
// It may also wake without a call to wake_monitor, so the condition has to be tested again in a
// loop.
void wait_in_monitor(MonitorHandle monitor) { monitor->condition.wait(monitor->mutex); }
void wake_monitor(MonitorHandle monitor) { monitor->condition.notify_all(); }

// ---- Processes --------------------------------------------------------------------------------------

ProcessHandle open_process_for_query(uint32_t process_id) {
  Op op("open_process_for_query", "", process_id);
  if (op.fails()) return nullptr;
  auto found = S().processes.find(process_id);
  // A process that has ended can no longer be opened, while a handle opened earlier still gives
  // its exit code.
  if (found == S().processes.end() || found->second.ended) {
    fake::last_error = fake::ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  auto *handle = new PlatformProcess;
  handle->id = process_id;
  return fake::issue(handle);
}

size_t get_process_image_path(ProcessHandle process, char16_t *buffer, size_t size) {
  Op op;
  PlatformProcess *handle = fake::checked(process, "get_process_image_path");
  op.log("get_process_image_path", {}, handle ? handle->id : 0);
  // A size of 0 is refused because size - 1 below would wrap round.
  if (handle == nullptr || op.fails() || size == 0) return 0;
  std::u16string image = S().processes[handle->id].image;
  // A path that is too long is cut to fit, and the length returned is that of the cut text.
  if (image.size() + 1 > size) image.resize(size - 1);
  fake::put_text(image, buffer, size);
  return image.size();
}

bool is_parent_process(uint32_t process_id) {
  Op op("is_parent_process", "", process_id);
  if (op.fails()) return false;
  auto found = S().processes.find(process_id);
  // A parent that has ended no longer counts, even when the id matches.
  return process_id == S().parent_process_id && found != S().processes.end() &&
         !found->second.ended;
}

char16_t **split_own_command_line(int *count) {
  Op op("split_own_command_line");
  if (S().split_fails) {
    *count = 0;
    return nullptr;
  }
  // Without separate split arguments the result equals the normal vector. It has its own storage,
  // so both vectors stay valid side by side.
  const std::vector<std::u16string> &source =
      S().split_arguments.empty() ? S().arguments : S().split_arguments;
  *count = static_cast<int>(source.size());
  return fake::pointers_of(fake::split_storage, fake::split_pointers, source);
}

// Windows: the line the shared quoting makes, refused as the Windows layer refuses it when it is
// too long. POSIX: the argument vector.
ChildStart start_child_process(const char16_t *executable_path, char16_t *const *arguments,
                               int count, ProcessHandle *child) {
  Op op;
  // Added straight to the log, so the hook does not run for these entries. The executable comes
  // first, then each argument, then the start itself, whose number counts the executable too: 3
  // arguments are logged as 4.
  S().calls.push_back(Call{"child_argument", utf8(executable_path), 0});
  for (int i = 0; i < count; ++i)
    S().calls.push_back(Call{"child_argument", utf8(arguments[i]), 0});
  if (S().windows) {
    // One static buffer is enough because the lock is held throughout. The log takes a UTF-8 copy
    // of it.
    static char16_t line[COMMAND_LINE_CAPACITY];
    if (!build_command_line(executable_path, arguments, count, line, COMMAND_LINE_CAPACITY)) {
      op.log("start_child_process", utf8(executable_path), static_cast<uint64_t>(count) + 1);
      return ChildStart::command_line_too_long;
    }
    S().calls.push_back(Call{"child_command_line", utf8(line), 0});
  }
  op.log("start_child_process", utf8(executable_path), static_cast<uint64_t>(count) + 1);
  if (op.fails()) return ChildStart::failed;
  uint32_t id = S().next_child_id++;
  fake::Process process;
  process.image = fake::text_of(executable_path);
  // The settings for the next child are copied now, so changing next_child afterwards affects
  // later children only.
  process.exit_code = S().next_child.exit_code;
  process.keeps_running = S().next_child.keeps_running;
  process.ends_during_grace = S().next_child.ends_during_grace;
  S().processes[id] = process;
  auto *handle = new PlatformProcess;
  handle->id = id;
  *child = fake::issue(handle);
  return ChildStart::started;
}

bool wait_for_process(ProcessHandle process, uint32_t milliseconds) {
  Op op;
  PlatformProcess *handle = fake::checked(process, "wait_for_process");
  op.log("wait_for_process", {}, milliseconds);
  if (handle == nullptr || op.fails()) return false;
  uint32_t id = handle->id;
  fake::Process &child = S().processes[id];
  if (child.ended) return true;
  // A child that does not keep running ends at its first wait, whatever the limit, with the exit
  // code it was started with.
  if (!child.keeps_running) {
    child.ended = true;
    fake::process_ended.notify_all();
    return true;
  }
  if (milliseconds != WAIT_WITHOUT_LIMIT) {
    // A limited wait does not spend its time: a child that goes on gives false at once.
    if (!child.ends_during_grace) return false;
    child.ended = true;
    fake::process_ended.notify_all();
    // Still inside the wait while the rest of the process goes on.
    ++handle->waiters;
    // For 30 milliseconds other threads can make calls while this one counts as waiting, so a
    // close_process that comes too early is caught. The lock must be taken again, as the counter
    // and Op's destructor both need it.
    op.guard.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    op.guard.lock();
    --handle->waiters;
    return true;
  }
  // The hook runs before the wait blocks, because it may be what ends the process. At the end of
  // the call it would come too late.
  op.hook_now();
  ++handle->waiters;
  // The condition is tested before sleeping, so an end that came during the hook is not missed.
  // The limit of ten seconds turns a hang into a violation and a failed wait.
  bool ended = fake::process_ended.wait_for(op.guard, std::chrono::seconds(10),
                                            [id] { return S().processes[id].ended; });
  --handle->waiters;
  if (!ended) fake::violation("a wait without limit never ended");
  return ended;
}

bool get_process_exit_code(ProcessHandle process, uint32_t *exit_code) {
  Op op;
  PlatformProcess *handle = fake::checked(process, "get_process_exit_code");
  op.log("get_process_exit_code");
  if (handle == nullptr || op.fails()) return false;
  const fake::Process &child = S().processes[handle->id];
  *exit_code = child.ended ? child.exit_code : fake::STILL_ACTIVE;
  return true;
}

void terminate_process(ProcessHandle process, uint32_t exit_code) {
  Op op;
  PlatformProcess *handle = fake::checked(process, "terminate_process");
  op.log("terminate_process", {}, exit_code);
  if (handle == nullptr) return;
  fake::Process &child = S().processes[handle->id];
  // A process that has already ended keeps its first exit code.
  if (!child.ended) {
    child.ended = true;
    child.exit_code = exit_code;
  }
  fake::process_ended.notify_all();
}

// Reads only the handle's id, which is not changed after the handle is issued, so neither a lock
// nor an open handle is needed.
uint32_t process_id_of(ProcessHandle process) { return process != nullptr ? process->id : 0; }

void close_process(ProcessHandle process) {
  Op op;
  PlatformProcess *handle = fake::checked(process, "close_process");
  op.log("close_process", {}, handle ? handle->id : 0);
  if (handle == nullptr) return;
  if (handle->waiters > 0)
    fake::violation("close_process while another thread waits on the handle");
  handle->closed = true;
}

// ---- Console control events ---------------------------------------------------------------------

bool register_console_control_handler(ConsoleHandler handler) {
  Op op("register_console_control_handler");
  if (op.fails()) return false;
  // There is one handler: registering another replaces it.
  S().handler = handler;
  return true;
}

void wait_for_console_event_ending() {
  {
    Op op;
    op.log("wait_for_console_event_ending");
    if (fake::handlers_started == 0) fake::violation("waits for a console event that never came");
    // The wait releases the lock, so running handlers can log their calls and lower the count.
    if (!fake::handler_returned.wait_for(op.guard, std::chrono::seconds(10),
                                         [] { return fake::handlers_running == 0; }))
      fake::violation("a console handler never returned");
  }
  // Thrown outside the block, with the lock free and the call logged. On this way the process ends
  // through the console event and not with a status of its own.
  throw fake::ProcessEnd{0, false, true};
}

void forward_console_event(ProcessHandle process, ConsoleEvent event) {
  Op op;
  // Checks the handle for violations only. The event is logged and does not end the child; a test
  // does that with end_process.
  fake::checked(process, "forward_console_event");
  op.log("forward_console_event", {}, static_cast<uint64_t>(event));
}

void take_hosting_console_handling() {
  Op op("take_hosting_console_handling");
  if (S().handler != nullptr)
    fake::violation("take_hosting_console_handling after a handler was registered");
}

// ---- Hosting the main library -------------------------------------------------------------------

void remove_current_directory_from_library_search() {
  Op op("remove_current_directory_from_library_search");
}

void add_library_directory(const char16_t *directory) {
  Op op("add_library_directory", utf8(directory));
}

LibraryHandle load_library(const char16_t *path) {
  Op op("load_library", path);
  if (op.fails()) return nullptr;
  // Only a library added under exactly this path loads. A file at the path is not enough.
  if (S().libraries.count(op.input) == 0) {
    fake::last_error = fake::ERROR_MOD_NOT_FOUND;
    return nullptr;
  }
  auto *library = new PlatformLibrary;
  library->path = op.input;
  return fake::issue(library);
}

ApplicationEntry find_application_entry(LibraryHandle library) {
  Op op("find_application_entry");
  if (library == nullptr || fake::issued_handles.count(library) == 0) {
    fake::violation("find_application_entry on a library the platform never loaded");
    return nullptr;
  }
  if (op.fails()) return nullptr;
  // Looked up again by path, so it reflects what the test last set for that library.
  const fake::Library &known = S().libraries[library->path];
  if (!known.has_entry) return nullptr;
  auto *entry = new PlatformEntry;
  entry->library = library->path;
  entry->result = known.result;
  return fake::issue(entry);
}

int call_application_entry(ApplicationEntry entry, int argc, char16_t **argv,
                           const char16_t *library_path) {
  Op op;
  // The arguments come before the call itself in the log. No code of the library runs: the entry's
  // stored result is returned.
  for (int i = 0; i < argc; ++i) S().calls.push_back(Call{"entry_argument", utf8(argv[i]), 0});
  op.log("call_application_entry", utf8(library_path), static_cast<uint64_t>(argc));
  if (entry == nullptr || fake::issued_handles.count(entry) == 0) {
    fake::violation("call_application_entry with an entry the platform never found");
    return -1;
  }
  return entry->result;
}

// ---- Directories in use, publishing and sweeping ---------------------------------------------------

struct PlatformDirectoryMark {
  std::u16string path;
  // True for a directory taken for removal, false for one marked as in use. It decides which of
  // the two sets release_directory_mark clears.
  bool exclusive;
};

static bool is_plain_directory(const std::u16string &path) {
  fake::Node *node = fake::find(path);
  return node != nullptr && node->kind == NodeKind::directory;
}

DirectoryMark mark_directory_in_use(const char16_t *directory, bool inherited) {
  Op op("mark_directory_in_use", directory, inherited ? 1 : 0);
  if (op.fails()) return nullptr;
  // A directory already taken for removal can no longer be marked, so it cannot come into use
  // while it is being deleted.
  if (!is_plain_directory(op.input) || S().taken_for_removal.count(op.input) != 0) {
    fake::last_error = fake::ERROR_ACCESS_DENIED;
    return nullptr;
  }
  // Counted, because several runs may use the same directory at once.
  ++S().marks[op.input];
  return new PlatformDirectoryMark{op.input, false};
}

void release_directory_mark(DirectoryMark mark) {
  Op op("release_directory_mark", mark == nullptr ? u"" : mark->path.c_str());
  if (mark == nullptr) return;
  if (mark->exclusive) {
    S().taken_for_removal.erase(mark->path);
  } else if (--S().marks[mark->path] <= 0) {
    // Erased at zero because take_directory_for_removal asks whether an entry exists, not how high
    // it is.
    S().marks.erase(mark->path);
  }
  delete mark;
}

DirectoryUse take_directory_for_removal(const char16_t *directory, DirectoryMark *mark) {
  Op op("take_directory_for_removal", directory);
  *mark = nullptr;
  if (op.fails() || !is_plain_directory(op.input)) return DirectoryUse::unavailable;
  // One mark, or another taker, is enough to refuse, so a directory has at most one remover.
  if (S().marks.count(op.input) != 0 || S().taken_for_removal.count(op.input) != 0)
    return DirectoryUse::in_use;
  S().taken_for_removal.insert(op.input);
  *mark = new PlatformDirectoryMark{op.input, true};
  return DirectoryUse::unused;
}

PrivacyFault private_directory_fault(const char16_t *path) {
  Op op("private_directory_fault", path);
  fake::Node *node = fake::find(op.input);
  if (node == nullptr) return PrivacyFault::missing;
  // Links are told apart before the test for a directory, so a link to a directory is reported as
  // a link.
  if (node->kind == NodeKind::file_link || node->kind == NodeKind::directory_link)
    return PrivacyFault::link;
  if (node->kind != NodeKind::directory) return PrivacyFault::not_directory;
  return node->foreign ? PrivacyFault::others_can_read : PrivacyFault::none;
}

bool inspect_private_directory(const char16_t *path, uint64_t *modified) {
  Op op("inspect_private_directory", path);
  fake::Node *node = fake::find(op.input);
  if (op.fails() || node == nullptr || node->kind != NodeKind::directory || node->foreign)
    return false;
  *modified = node->modified;
  return true;
}

struct PlatformTreeSizes {
  std::u16string top;
  // Noted at opening, so it stays the same even if another directory later stands at the path.
  uint64_t top_id;
  bool closed = false;
};

// The node's id, given the first time it is asked.
static uint64_t identity_of(fake::Node *node) {
  static uint64_t next_id = 1000;
  // 0 means that no id was given yet. Ids begin at 1001 and are not reused. They lie in the node,
  // so they move with it in rename_directory.
  if (node->file_id == 0) node->file_id = ++next_id;
  return node->file_id;
}

TreeSizes open_tree_sizes(const char16_t *directory) {
  Op op("open_tree_sizes", directory);
  if (op.fails() || !is_plain_directory(op.input)) return nullptr;
  return fake::issue(new PlatformTreeSizes{op.input, identity_of(fake::find(op.input)), false});
}

uint64_t tree_directory_id(TreeSizes tree) {
  Op op("tree_directory_id");
  if (tree == nullptr || fake::issued_handles.count(tree) == 0) {
    fake::violation("tree_directory_id on a tree the platform never opened");
    return 0;
  }
  // A tree that was closed still answers, as only the stored id is read.
  return tree->top_id;
}

bool tree_queries_scale() {
  Op op("tree_queries_scale");
  return S().tree_queries_scale;
}

TreeSizes open_tree_sizes_again(TreeSizes tree) {
  Op op("open_tree_sizes_again");
  if (tree == nullptr || fake::issued_handles.count(tree) == 0 || tree->closed) {
    fake::violation("open_tree_sizes_again on a tree that is not open");
    return nullptr;
  }
  if (op.fails()) return nullptr;
  // A second handle on the same top with the same id, which has to be closed on its own.
  return fake::issue(new PlatformTreeSizes{tree->top, tree->top_id, false});
}

// Every directory on the way a plain one, never a link.
bool query_tree_file(TreeSizes tree, const char16_t *relative, FileIdentity *identity) {
  Op op("query_tree_file", relative);
  if (tree == nullptr || fake::issued_handles.count(tree) == 0) {
    fake::violation("query_tree_file on a tree the platform never opened");
    return false;
  }
  if (tree->closed) {
    fake::violation("query_tree_file on a closed tree");
    return false;
  }
  if (op.fails()) return false;
  std::u16string path = tree->top;
  for (size_t start = 0;;) {
    // For "a/b/c" the loop tests top/a and top/a/b and stops at the last name, which is then
    // looked up as a file.
    size_t end = op.input.find(fake::separator(), start);
    if (end == std::u16string::npos) break;
    path += fake::separator() + op.input.substr(start, end - start);
    if (!is_plain_directory(path)) return false;
    start = end + 1;
  }
  fake::Node *node = fake::find(tree->top + fake::separator() + op.input);
  if (node == nullptr || node->kind != NodeKind::file) return false;
  identity->size = node->content.size();
  // The counter of openings and writes stands in for both times, so rewriting a file changes its
  // identity even when the size stays the same.
  identity->modified = node->writes;
  identity->changed = node->writes;
  identity->file_id = identity_of(node);
  return true;
}

// Null is accepted as the real layers accept it; anything else must be open.
void close_tree_sizes(TreeSizes tree) {
  Op op("close_tree_sizes");
  if (tree == nullptr) return;
  PlatformTreeSizes *handle = fake::checked(tree, "close_tree_sizes");
  if (handle != nullptr) handle->closed = true;
}

DirectoryRename rename_directory(const char16_t *from, const char16_t *to) {
  Op op("rename_directory", from);
  std::u16string target = fake::text_of(to);
  if (op.fails() || fake::find(op.input) == nullptr) return DirectoryRename::failed;
  // An existing target is reported apart from a failure, so the caller can use what another run
  // has put there.
  if (fake::find(target) != nullptr) return DirectoryRename::target_exists;
  std::u16string prefix = fake::child_prefix(op.input);
  std::map<std::u16string, fake::Node> moved;
  for (auto it = S().files.begin(); it != S().files.end();) {
    bool inside = it->first == op.input || it->first.compare(0, prefix.size(), prefix) == 0;
    if (!inside) {
      ++it;
      continue;
    }
    // Collected first and inserted after the loop, so new keys are not met by the same walk. From
    // "/c/tmp" to "/c/key", the suffix "/a" of "/c/tmp/a" gives "/c/key/a".
    moved[target + it->first.substr(op.input.size())] = it->second;
    it = S().files.erase(it);
  }
  for (auto &item : moved) S().files[item.first] = item.second;
  // Marks belong to the directory, not to its name.
  auto mark = S().marks.find(op.input);
  if (mark != S().marks.end()) {
    S().marks[target] += mark->second;
    S().marks.erase(op.input);
  }
  return DirectoryRename::renamed;
}

bool get_user_cache_directory(char16_t *output, size_t capacity) {
  Op op("get_user_cache_directory", u"");
  // An empty setting stands for a user without a cache directory.
  if (op.fails() || S().user_cache_directory.empty()) return false;
  return fake::put_text(S().user_cache_directory, output, capacity);
}

const char16_t *product_cache_folder_name() { return S().windows ? u"Ombrix" : u"ombrix"; }

void release_run_directory_mark() { Op op("release_run_directory_mark", u""); }

void release_run_directory_record(bool remove) {
  // Locked by hand first, so that without a record nothing is logged. The path is copied and the
  // lock released because the Op below takes it again.
  std::unique_lock<std::mutex> guard(fake::lock());
  if (S().run_record.empty()) return;
  std::u16string record = S().run_record;
  guard.unlock();
  Op op("release_run_directory_record", record.c_str(), remove ? 1 : 0);
  if (remove) S().files.erase(record);
  // Forgotten even when the file stays, so a later claim may make a new record.
  S().run_record.clear();
}

bool inspect_run_record(const char16_t *path, uint64_t *modified) {
  Op op("inspect_run_record", path);
  fake::Node *node = fake::find(op.input);
  if (op.fails() || node == nullptr || node->kind != NodeKind::file || node->foreign) return false;
  *modified = node->modified;
  return true;
}

bool started_before_directory(const char16_t *directory) {
  Op op("started_before_directory", directory);
  // Answers from the set of directories the test lists, not from any recorded times.
  return S().made_after_start.count(fake::text_of(directory)) != 0;
}

void find_directories_in_use(const char16_t *const *directories, size_t count, bool *in_use) {
  Op op("find_directories_in_use", count == 0 ? u"" : directories[0], count);
  for (size_t i = 0; i < count; ++i) {
    std::u16string directory = fake::text_of(directories[i]);
    std::u16string prefix = fake::child_prefix(directory);
    // Asked once per directory, so a plain fault with nth 2 marks the second directory alone as in
    // use.
    in_use[i] = op.fails();
    for (const std::u16string &used : S().used_without_mark)
      if (used == directory || used.compare(0, prefix.size(), prefix) == 0) in_use[i] = true;
  }
}

RunDirectoryClaim claim_private_directory(const char16_t *path) {
  Op op("claim_private_directory", path);
  if (op.fails()) return RunDirectoryClaim::failed;
  // An existing private directory of this user is accepted, and anything else at the name is
  // taken. No claim object is made, so the tree calls expect none for this directory.
  fake::Node *node = fake::find(op.input);
  if (node != nullptr)
    return node->kind == NodeKind::directory && !node->foreign ? RunDirectoryClaim::claimed
                                                               : RunDirectoryClaim::taken;
  if (!fake::parent_is_directory(op.input)) return RunDirectoryClaim::failed;
  S().files[op.input] = fake::Node{};
  return RunDirectoryClaim::claimed;
}

// ---- The payload blob the test supplies -----------------------------------------------------------

const uint8_t *embedded_payload() { return reinterpret_cast<const uint8_t *>(S().payload.data()); }
uint64_t embedded_payload_size() { return fake::blob_size(); }
// The digest the packer would have linked in: every supplied payload passes the table check.
const uint8_t *embedded_payload_table_digest() {
  static uint8_t digest[TABLE_DIGEST_BYTES];
  uint64_t size = fake::blob_size();
  // The length is tested first, so the header can be read and the subtraction cannot wrap.
  // Comparing against the difference also copes with a huge table size in a damaged header, which
  // could overflow if it were added.
  if (size < PAYLOAD_HEADER_SIZE || read_le64(embedded_payload()) > size - PAYLOAD_HEADER_SIZE)
    return digest;
  Sha256 hash;
  sha256_begin(&hash);
  // The digest covers the header and the table, then the frame index behind the blob. The
  // compressed stream between them is left out, so damage there passes the table check.
  sha256_add(&hash, embedded_payload(), PAYLOAD_HEADER_SIZE + read_le64(embedded_payload()));
  sha256_add(&hash, embedded_payload() + size, S().payload.size() - size);
  sha256_finish(&hash, digest);
  return digest;
}

uint64_t embedded_payload_file_size() { return fake::record_file_size(); }

uint32_t embedded_frame_count() { return S().frame_count; }

uint32_t embedded_record_flags() { return S().record_flags; }

const uint8_t *embedded_cache_stamp() {
  static uint8_t stamp[CACHE_STAMP_BYTES];
  // Cleared on each call, so a shorter stamp is filled up with zeros and keeps no bytes of an
  // earlier one. A longer stamp is cut.
  std::memset(stamp, 0, sizeof stamp);
  const std::string &given = S().cache_stamp;
  std::memcpy(stamp, given.data(), given.size() < sizeof stamp ? given.size() : sizeof stamp);
  return stamp;
}

bool find_missing_dependency(const char16_t *, const char16_t *, char16_t *, char16_t *, size_t) {
  // Reports no missing dependency and leaves the output buffers untouched.
  return false;
}
