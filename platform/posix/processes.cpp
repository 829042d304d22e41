// Other processes: the one named by the parent variable (queried through /proc) and the hosting
// instance that this process starts and waits for.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <new>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_layer.h"

constexpr uint32_t STILL_ACTIVE = 259;
constexpr uint32_t WAIT_POLL_MS = 10;

struct PlatformProcess {
  pid_t pid;
  bool child;          // started by us: it can be waited for, reaped and ended
  int proc_directory;  // /proc/PID of a queried process, which stays bound to that process
  std::mutex lock;     // guards reaping; waiting never takes it
  std::atomic<bool> reaped;
  int status;
};

static PlatformProcess *new_process(pid_t pid, bool child) {
  auto *process = new (std::nothrow) PlatformProcess;
  if (process == nullptr) {
    record_error(ENOMEM);
    return nullptr;
  }
  process->pid = pid;
  process->child = child;
  process->proc_directory = -1;
  process->reaped = false;
  process->status = 0;
  return process;
}

ProcessHandle open_process_for_query(uint32_t process_id) {
  if (process_id == 0 || process_id > static_cast<uint32_t>(INT_MAX)) {
    record_error(ESRCH);
    return nullptr;
  }
  std::string directory = "/proc/" + std::to_string(process_id);
  int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) {
    record_error(errno == ENOENT ? ESRCH : errno);
    return nullptr;
  }
  PlatformProcess *process = new_process(static_cast<pid_t>(process_id), false);
  if (process == nullptr) {
    close(descriptor);
    return nullptr;
  }
  process->proc_directory = descriptor;
  return process;
}

size_t get_process_image_path(ProcessHandle process, char16_t *buffer, size_t size) {
  std::string target;
  bool read =
      process->proc_directory >= 0
          ? read_link_text(process->proc_directory, "exe", &target)
          : read_link_text(AT_FDCWD, ("/proc/" + std::to_string(process->pid) + "/exe").c_str(),
                           &target);
  if (!read || size == 0) {
    if (read) record_error(ENAMETOOLONG);
    return 0;
  }
  std::u16string text = text_from_native(target.c_str());
  if (text.size() >= size) text.resize(size - 1);
  return deliver_text(text, buffer, size);
}

// A process whose parent ends is handed to a reaper, so the parent's id never stays behind.
bool is_parent_process(uint32_t process_id) {
  return process_id != 0 && static_cast<uint32_t>(getppid()) == process_id;
}

char16_t **split_own_command_line(int *count) {
  *count = runtime_argument_count();
  return runtime_argument_vector();
}

ChildStart start_child_process(const char16_t *executable_path, char16_t *const *arguments,
                               int count, ProcessHandle *child) {
  // Made before the start, so that a started child is never left without its handle.
  PlatformProcess *process = new_process(0, true);
  if (process == nullptr) return ChildStart::failed;
  std::vector<std::string> texts;
  texts.push_back(native_from_text(executable_path));
  for (int i = 0; i < count; ++i)
    if (arguments[i] != nullptr && arguments[i][0] != 0)
      texts.push_back(argument_bytes(arguments[i]));
  std::vector<char *> argv;
  for (std::string &text : texts) argv.push_back(&text[0]);
  argv.push_back(nullptr);

  // The launcher blocks the termination signals for its signal thread; the child starts with
  // none blocked. SIGPIPE gets its default action whatever the launcher inherited. The other
  // three are reset only where the launcher reacts to them: a signal that the launcher was
  // started to ignore (nohup, a background job) stays ignored in the child as well.
  posix_spawnattr_t attributes;
  int error = posix_spawnattr_init(&attributes);
  if (error != 0) {
    record_error(error);
    delete process;
    return ChildStart::failed;
  }
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current = {};
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
      sigaddset(&default_signals, signal_number);
  }
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The hosting instance must run this very file, also when its path names another file by now
  // (an update replaced the executable during the unpacking) or none: the role test needs the
  // same image. argv[0] stays the path.
  std::string own_path;
  const char *program = texts[0].c_str();
  if (read_link_text(AT_FDCWD, "/proc/self/exe", &own_path) && own_path == texts[0])
    program = "/proc/self/exe";
  pid_t pid = 0;
  // The C library reports a failed exec of the new process here as well.
  error = posix_spawn(&pid, program, nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    record_error(error);
    delete process;
    return ChildStart::failed;
  }
  process->pid = pid;
  *child = process;
  return ChildStart::started;
}

static uint64_t monotonic_milliseconds() {
  struct timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// One look at the child without reaping it, so that a second waiter sees the same end. Returns 1
// when it has ended, 0 when it runs, -1 on failure.
static int look_at_child(PlatformProcess *process, bool block) {
  for (;;) {
    siginfo_t information = {};
    int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (waitid(P_PID, static_cast<id_t>(process->pid), &information, options) == 0)
      return information.si_pid != 0 ? 1 : 0;
    if (errno == EINTR) continue;
    // Reaped meanwhile by the exit code query: it has ended.
    if (process->reaped) return 1;
    record_error(errno);
    return -1;
  }
}

bool wait_for_process(ProcessHandle process, uint32_t milliseconds) {
  if (!process->child) {
    // A process opened for querying only cannot be waited for.
    record_error(EPERM);
    return false;
  }
  if (process->reaped) return true;
  if (milliseconds == WAIT_WITHOUT_LIMIT) return look_at_child(process, true) == 1;
  uint64_t deadline = monotonic_milliseconds() + milliseconds;
  for (;;) {
    int seen = look_at_child(process, false);
    if (seen != 0) return seen == 1;
    uint64_t now = monotonic_milliseconds();
    if (now >= deadline) {
      record_error(ETIMEDOUT);
      return false;
    }
    uint64_t left = deadline - now;
    sleep_milliseconds(static_cast<uint32_t>(left < WAIT_POLL_MS ? left : WAIT_POLL_MS));
  }
}

// Reaps the child if it has ended; false when the query fails.
static bool reap_if_ended(PlatformProcess *process) {
  if (process->reaped) return true;
  for (;;) {
    int status = 0;
    pid_t result = waitpid(process->pid, &status, WNOHANG);
    if (result == process->pid) {
      process->status = status;
      process->reaped = true;
      return true;
    }
    if (result == 0) return true;
    if (errno == EINTR) continue;
    record_error(errno);
    return false;
  }
}

bool get_process_exit_code(ProcessHandle process, uint32_t *exit_code) {
  if (!process->child) {
    // Still there as long as its /proc entry answers.
    if (faccessat(process->proc_directory, "stat", F_OK, 0) == 0) {
      *exit_code = STILL_ACTIVE;
      return true;
    }
    record_error(errno);
    return false;
  }
  std::lock_guard<std::mutex> guard(process->lock);
  if (!reap_if_ended(process)) return false;
  if (!process->reaped) {
    *exit_code = STILL_ACTIVE;
  } else if (WIFEXITED(process->status)) {
    *exit_code = static_cast<uint32_t>(WEXITSTATUS(process->status));
  } else if (WIFSIGNALED(process->status)) {
    *exit_code = 128u + static_cast<uint32_t>(WTERMSIG(process->status));
  } else {
    *exit_code = STILL_ACTIVE;
  }
  return true;
}

void signal_child(PlatformProcess *process, int signal_number) {
  if (!process->child) {
    record_error(EPERM);
    return;
  }
  std::lock_guard<std::mutex> guard(process->lock);
  if (process->reaped) return;
  if (kill(process->pid, signal_number) != 0) record_error(errno);
}

void terminate_process(ProcessHandle process, uint32_t) { signal_child(process, SIGKILL); }

void close_process(ProcessHandle process) {
  if (process->child) {
    std::lock_guard<std::mutex> guard(process->lock);
    reap_if_ended(process);
  }
  if (process->proc_directory >= 0) close(process->proc_directory);
  delete process;
}

uint32_t process_id_of(ProcessHandle process) { return static_cast<uint32_t>(process->pid); }
