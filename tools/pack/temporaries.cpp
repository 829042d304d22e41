// The temporary files and directory of a run, removed when it fails, ends or is interrupted. The
// signal handler reads this registry, so it lives in fixed storage and is changed only with
// plain stores.
#include "pack.h"

#include "host.h"

#include <cstring>

namespace pack {

namespace {

constexpr int MAX_TEMPS = 16;
constexpr size_t TEMP_PATH_BYTES = 4096;
char temp_paths[MAX_TEMPS][TEMP_PATH_BYTES];
volatile int temp_used[MAX_TEMPS];
char temp_dir_path[TEMP_PATH_BYTES];
volatile int temp_dir_set = 0;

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

// Safe in the interruption handler: removals only. Files of the temporary directory are
// registered one by one, so the directory is empty once they are gone.
void remove_temporaries() {
  for (int i = 0; i < MAX_TEMPS; ++i)
    if (temp_used[i]) {
      host_remove_file_now(temp_paths[i]);
      temp_used[i] = 0;
    }
  if (temp_dir_set) {
    host_remove_dir_now(temp_dir_path);
    temp_dir_set = 0;
  }
}

void install_signal_cleanup() { host_on_interruption(remove_temporaries); }

InterruptionsHeld::InterruptionsHeld() { host_hold_interruptions(); }

InterruptionsHeld::~InterruptionsHeld() { host_release_interruptions(); }

// In the user's temporary directory, where the launcher unpacks too.
std::string make_temp_dir() {
  const std::string templ = host_temp_root() + "/ombrix-pack.";
  InterruptionsHeld held;
  std::string dir;
  if (!host_make_temp_dir(templ, &dir))
    throw PackError(display(templ + "XXXXXX") +
                    ": cannot create temporary directory: " + errno_text(errno));
  register_temp_dir(dir);
  return dir;
}

}  // namespace pack
