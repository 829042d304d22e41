// The program entry, the argument vector, standard streams, system error texts and ending the
// process.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/platform.h"
#include "platform/posix/posix_layer.h"

static int raw_argument_count;
static char **raw_argument_vector;
// The UTF-16 form of the original argv.
static char16_t **wide_argument_vector;

static char16_t *duplicate_units(const std::u16string &text) {
  auto *copy = static_cast<char16_t *>(std::malloc((text.size() + 1) * sizeof(char16_t)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return copy;
}

static bool convert_arguments(int argc, char **argv) {
  raw_argument_count = argc;
  raw_argument_vector = argv;
  size_t slots = static_cast<size_t>(argc) + 1;
  wide_argument_vector = static_cast<char16_t **>(std::calloc(slots, sizeof(char16_t *)));
  if (wide_argument_vector == nullptr) return false;
  for (int i = 0; i < argc; ++i) {
    wide_argument_vector[i] = duplicate_units(text_from_native(argv[i]));
    if (wide_argument_vector[i] == nullptr) return false;
  }
  return true;
}

int main(int argc, char **argv) {
  // Without its arguments the program cannot do what it was asked; as the runtime's own start-up
  // would, it ends at once.
  if (!convert_arguments(argc, argv)) abort_process();
  exit_process(launcher_main());
}

int runtime_argument_count() { return raw_argument_count; }
char16_t **runtime_argument_vector() { return wide_argument_vector; }

std::string argument_bytes(const char16_t *text) {
  for (int i = 0; i < raw_argument_count; ++i)
    if (text == wide_argument_vector[i]) return raw_argument_vector[i];
  return native_from_text(text);
}

char16_t path_separator() { return u'/'; }

static FILE *stream_file(StandardStream stream) {
  return stream == StandardStream::output ? stdout : stderr;
}

void write_standard_stream(StandardStream stream, const char *bytes, size_t count) {
  std::fwrite(bytes, 1, count, stream_file(stream));
}

void write_standard_stream_text(StandardStream stream, const char16_t *text) {
  std::string bytes = native_from_text(text);
  std::fwrite(bytes.data(), 1, bytes.size(), stream_file(stream));
}

void flush_standard_stream(StandardStream stream) { std::fflush(stream_file(stream)); }

// A POSIX program has no subsystem that starts it without streams, and no dialog of its own.
MessageAudience message_audience() { return MessageAudience{}; }
void show_error_dialog(const char16_t *) {}

static thread_local uint32_t thread_last_error;
// The loader's message of the latest failed load, shown as the text of LOADER_ERROR_CODE.
static std::mutex loader_message_lock;
static std::string loader_message;

void record_error(int code) { thread_last_error = static_cast<uint32_t>(code); }

void record_loader_error(const char *message) {
  {
    std::lock_guard<std::mutex> guard(loader_message_lock);
    loader_message = message != nullptr ? message : "";
  }
  record_error(LOADER_ERROR_CODE);
}

uint32_t last_system_error() { return thread_last_error; }

bool system_error_text(uint32_t code, char16_t *text, size_t capacity) {
  std::u16string message;
  {
    std::lock_guard<std::mutex> guard(loader_message_lock);
    if (code == LOADER_ERROR_CODE && !loader_message.empty())
      message = text_from_native(loader_message.c_str());
  }
  if (message.empty()) {
    char buffer[256];
    const char *found = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    // The C library names unknown numbers "Unknown error N": that is no text of the system's.
    if (found == nullptr || std::strncmp(found, "Unknown error", 13) == 0) return false;
    message = text_from_native(found);
  }
  while (!message.empty() && (message.back() == u'\n' || message.back() == u'\r'))
    message.pop_back();
  return deliver_text(message, text, capacity) < capacity;
}

void exit_process(int status) {
  // A normal end that meets a termination request leaves the ending to it: the process then ends
  // as the signal would have ended it, not with the hosting instance's status.
  hand_exit_to_console_thread(status);
  give_up_run_record_at_exit();
  std::exit(status);
}

void abort_process() {
  // The default action of SIGABRT ends the process without a word of its own.
  end_as_signal(SIGABRT);
}
