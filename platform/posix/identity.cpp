// The values that identify one run.
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/posix_layer.h"

uint32_t current_process_id() { return static_cast<uint32_t>(getpid()); }

uint64_t filetime_from_timespec(const struct timespec &time) {
  constexpr uint64_t UNIX_EPOCH_AS_FILETIME = 116444736000000000ull;
  return UNIX_EPOCH_AS_FILETIME + static_cast<uint64_t>(time.tv_sec) * 10000000u +
         static_cast<uint64_t>(time.tv_nsec) / 100u;
}

uint64_t system_time_as_filetime() {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return filetime_from_timespec(now);
}

uint64_t monotonic_microseconds() {
  struct timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// The target directory lies in a directory that other users can write to: its name must not be
// guessable, so the token's seed comes from the system's random source.
void read_token_seed(uint64_t *seed) {
  auto *bytes = reinterpret_cast<unsigned char *>(seed);
  size_t filled = 0;
  while (filled < sizeof *seed) {
    ssize_t count = getrandom(bytes + filled, sizeof *seed - filled, 0);
    if (count > 0) {
      filled += static_cast<size_t>(count);
    } else if (count < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled == sizeof *seed) return;
  // Kernels without getrandom still have the random device.
  int device = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (device >= 0) {
    while (filled < sizeof *seed) {
      ssize_t count = read(device, bytes + filled, sizeof *seed - filled);
      if (count > 0) {
        filled += static_cast<size_t>(count);
      } else if (count == 0 || errno != EINTR) {
        break;
      }
    }
    close(device);
  }
  if (filled == sizeof *seed) return;
  struct timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  *seed ^= static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}
