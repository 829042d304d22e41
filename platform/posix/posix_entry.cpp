// The program entry, the argument vector, standard streams and ending the process.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/posix_text.h"

static int raw_argument_count;
static char **raw_argument_vector;
// The UTF-16 form of the original argv, and a second array over the same strings for the child's
// argument vector (the logic overwrites its element 0).
static char16_t **wide_argument_vector;
static char16_t **split_argument_vector;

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
  split_argument_vector = static_cast<char16_t **>(std::calloc(slots, sizeof(char16_t *)));
  if (wide_argument_vector == nullptr || split_argument_vector == nullptr) return false;
  for (int i = 0; i < argc; ++i) {
    wide_argument_vector[i] = duplicate_units(text_from_native(argv[i]));
    if (wide_argument_vector[i] == nullptr) return false;
    split_argument_vector[i] = wide_argument_vector[i];
  }
  return true;
}

int main(int argc, char **argv) {
  // Without its arguments the program cannot do what it was asked; as the runtime's own start-up
  // would, it ends at once.
  if (!convert_arguments(argc, argv)) abort_process();
  exit_process(launcher_main(nullptr, nullptr, nullptr, 0));
}

int runtime_argument_count() { return raw_argument_count; }
char16_t **runtime_argument_vector() { return wide_argument_vector; }

char16_t **split_own_command_line(int *count) {
  *count = raw_argument_count;
  return split_argument_vector;
}

bool child_takes_command_line() { return false; }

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

void exit_process(int status) {
  // A normal end that meets a termination request leaves the ending to it: the process then ends
  // as the signal would have ended it, not with the hosting instance's status.
  hand_exit_to_console_thread(status);
  std::exit(status);
}

void abort_process() {
  // The default action of SIGABRT ends the process without a word of its own.
  end_as_signal(SIGABRT);
}
