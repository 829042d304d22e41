// The process environment and the values that identify one run.
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/platform.h"
#include "platform/posix/posix_text.h"

size_t read_environment_variable(const char16_t *name, char16_t *value, size_t capacity) {
  const char *found = std::getenv(native_from_text(name).c_str());
  if (found == nullptr || found[0] == 0) {
    record_error(ENOENT);
    return 0;
  }
  return deliver_text(text_from_native(found), value, capacity);
}

void write_environment_variable(const char16_t *name, const char16_t *value) {
  std::string native_name = native_from_text(name);
  int result = value == nullptr ? unsetenv(native_name.c_str())
                                : setenv(native_name.c_str(), native_from_text(value).c_str(), 1);
  if (result != 0) record_error(errno);
}

void put_own_runtime_environment(char16_t *assignment) {
  std::string text = native_from_text(assignment);
  size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) {
    record_error(EINVAL);
    return;
  }
  std::string name = text.substr(0, equals);
  int result = equals + 1 == text.size() ? unsetenv(name.c_str())
                                         : setenv(name.c_str(), text.c_str() + equals + 1, 1);
  if (result != 0) record_error(errno);
}

// One C library serves the whole process: there is no other runtime to tell.
bool put_loaded_runtime_environment(const char *, char16_t *) { return false; }

uint32_t current_process_id() { return static_cast<uint32_t>(getpid()); }

// A process whose parent ends is handed to a reaper, so the parent's id never stays behind.
bool is_parent_process(uint32_t process_id) {
  return process_id != 0 && static_cast<uint32_t>(getppid()) == process_id;
}

uint64_t system_time_as_filetime() {
  constexpr uint64_t UNIX_EPOCH_AS_FILETIME = 116444736000000000ull;
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return UNIX_EPOCH_AS_FILETIME + static_cast<uint64_t>(now.tv_sec) * 10000000u +
         static_cast<uint64_t>(now.tv_nsec) / 100u;
}

// The target directory lies in a directory that other users can write to: its name must not be
// guessable, so the token's seed comes from the system's random source.
void read_performance_counter(uint64_t *counter) {
  auto *bytes = reinterpret_cast<unsigned char *>(counter);
  size_t filled = 0;
  while (filled < sizeof *counter) {
    ssize_t count = getrandom(bytes + filled, sizeof *counter - filled, 0);
    if (count > 0) {
      filled += static_cast<size_t>(count);
    } else if (count < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled == sizeof *counter) return;
  // Kernels without getrandom still have the random device.
  int device = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (device >= 0) {
    while (filled < sizeof *counter) {
      ssize_t count = read(device, bytes + filled, sizeof *counter - filled);
      if (count > 0) {
        filled += static_cast<size_t>(count);
      } else if (count == 0 || errno != EINTR) {
        break;
      }
    }
    close(device);
  }
  if (filled == sizeof *counter) return;
  struct timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  *counter ^= static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}
