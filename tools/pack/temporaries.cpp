// The temporary files and directory of a run, removed when it fails, ends or is interrupted. The
// signal handler reads this registry, so it lives in fixed storage and is changed only with
// plain stores.
#include "pack.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace pack {

namespace {

constexpr int MAX_TEMPS = 16;
constexpr size_t TEMP_PATH_BYTES = 4096;
char temp_paths[MAX_TEMPS][TEMP_PATH_BYTES];
volatile sig_atomic_t temp_used[MAX_TEMPS];
char temp_dir_path[TEMP_PATH_BYTES];
volatile sig_atomic_t temp_dir_set = 0;

void on_signal(int sig) {
  remove_temporaries();
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void register_temp_file(const std::string &path) {
  if (path.size() >= TEMP_PATH_BYTES) throw PackError(display(path) + ": temporary path too long");
  for (int i = 0; i < MAX_TEMPS; ++i) {
    if (temp_used[i]) continue;
    std::memcpy(temp_paths[i], path.c_str(), path.size() + 1);
    temp_used[i] = 1;
    return;
  }
  throw PackError("too many temporary files");
}

void forget_temp_file(const std::string &path) {
  for (int i = 0; i < MAX_TEMPS; ++i)
    if (temp_used[i] && path == temp_paths[i]) temp_used[i] = 0;
}

void register_temp_dir(const std::string &path) {
  if (path.size() >= TEMP_PATH_BYTES) throw PackError(display(path) + ": temporary path too long");
  std::memcpy(temp_dir_path, path.c_str(), path.size() + 1);
  temp_dir_set = 1;
}

// Async-signal-safe: unlink and rmdir only. Files of the temporary directory are
// registered one by one, so the directory is empty once they are gone.
void remove_temporaries() {
  for (int i = 0; i < MAX_TEMPS; ++i)
    if (temp_used[i]) {
      unlink(temp_paths[i]);
      temp_used[i] = 0;
    }
  if (temp_dir_set) {
    rmdir(temp_dir_path);
    temp_dir_set = 0;
  }
}

void install_signal_cleanup() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

InterruptionsHeld::InterruptionsHeld() {
  sigset_t interruptions;
  sigemptyset(&interruptions);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interruptions, sig);
  sigprocmask(SIG_BLOCK, &interruptions, &previous);
}

InterruptionsHeld::~InterruptionsHeld() { sigprocmask(SIG_SETMASK, &previous, nullptr); }

// $TMPDIR when it is absolute, else /tmp, as the launcher's own platform layer chooses.
std::string make_temp_dir() {
  const char *env = std::getenv("TMPDIR");
  std::string base = (env && env[0] == '/') ? env : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string templ = base + "/ombrix-pack.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  InterruptionsHeld held;
  if (!mkdtemp(buf.data()))
    throw PackError(display(templ) + ": cannot create temporary directory: " + errno_text(errno));
  std::string dir(buf.data());
  register_temp_dir(dir);
  return dir;
}

}  // namespace pack
