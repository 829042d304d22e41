// Progress of the unpacking: one line on standard error, when that is a terminal.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_layer.h"
#include "platform/progress_line.h"

namespace {

// The main thread writes the line; a console event's thread may erase it at any moment.
std::mutex line_lock;
ProgressLine line;
std::atomic<bool> line_shown{false};

uint64_t monotonic_milliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void write_line_text(const char16_t *text) {
  if (text == nullptr) return;
  std::string bytes = native_from_text(text);
  write_standard_stream(StandardStream::error, bytes.data(), bytes.size());
}

}  // namespace

void progress_begin(uint64_t total) {
  if (!isatty(STDERR_FILENO)) return;
  char16_t path[PATH_CAPACITY];
  size_t length = get_executable_file_name(path, PATH_CAPACITY);
  if (length == 0 || length >= PATH_CAPACITY) path[0] = 0;
  std::lock_guard<std::mutex> guard(line_lock);
  start_progress_line(&line, total, path, monotonic_milliseconds());
  line_shown = true;
}

void progress_update(uint64_t done) {
  if (!line_shown) return;
  std::lock_guard<std::mutex> guard(line_lock);
  write_line_text(progress_line_text(&line, done, monotonic_milliseconds()));
}

void progress_end() {
  if (!line_shown.exchange(false)) return;
  std::lock_guard<std::mutex> guard(line_lock);
  write_line_text(progress_line_erasure(&line));
}
