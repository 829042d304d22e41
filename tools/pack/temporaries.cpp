// The temporary files of a run, removed when it fails, ends or is interrupted. The
// signal handler reads this registry, so it lives in fixed storage and is changed only with
// plain stores.
#include "pack.h"

#include "host.h"

#include <cstring>
#include <utility>
#include <vector>

namespace pack {

namespace {

constexpr int MAX_TEMPS = 16;
constexpr size_t TEMP_PATH_BYTES = 4096;
char temp_paths[MAX_TEMPS][TEMP_PATH_BYTES];
volatile int temp_used[MAX_TEMPS];

// The tree of --extract: every directory and file made, in the order made, removed in the
// reverse order. Grown only while interruptions are held off, so that the handler never meets it
// half changed.
std::vector<std::pair<std::string, bool>> made_paths;  // path, whether a directory
volatile size_t made_count = 0;

}  // namespace

void register_made_path(const std::string &path, bool directory) {
  made_paths.resize(made_count);
  made_paths.emplace_back(path, directory);
  made_count = made_paths.size();
}

void forget_made_paths() { made_count = 0; }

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

// Safe in the interruption handler: removals only.
void remove_temporaries() {
  for (int i = 0; i < MAX_TEMPS; ++i)
    if (temp_used[i]) {
      host_remove_file_now(temp_paths[i]);
      temp_used[i] = 0;
    }
  for (size_t i = made_count; i > 0; --i) {
    const auto &[path, directory] = made_paths[i - 1];
    if (directory)
      host_remove_dir_now(path.c_str());
    else
      host_remove_file_now(path.c_str());
  }
  made_count = 0;
}

void install_signal_cleanup() { host_on_interruption(remove_temporaries); }

InterruptionsHeld::InterruptionsHeld() { host_hold_interruptions(); }

InterruptionsHeld::~InterruptionsHeld() { host_release_interruptions(); }

}  // namespace pack
