#include "paths_env/self_path.h"

#include <cstdlib>

#include "base/messages.h"
#include "base/report.h"
#include "base/text.h"
#include "platform/platform.h"

static bool starts_with(const char16_t *text, const char16_t *prefix) {
  for (size_t i = 0; prefix[i] != 0; ++i)
    if (text[i] != prefix[i]) return false;
  return true;
}

static void remove_leading_units(char16_t *buffer, size_t count) {
  size_t length = text_length(buffer);
  for (size_t i = count; i <= length; ++i) buffer[i - count] = buffer[i];
}

void resolve_real_path(char16_t *buffer, size_t capacity) {
  if (text_length(buffer) >= capacity) abort_process();
  size_t length = 0;
  FinalPathResult result = query_final_path(buffer, buffer, capacity, &length);
  if (result == FinalPathResult::cannot_open) return;
  // A final path too long for the buffer cannot be compared; keeping the path unchanged makes
  // the role test say "launcher" rather than end the process.
  if (result == FinalPathResult::queried && length >= capacity) return;
  if (starts_with(buffer, u"\\\\?\\") && buffer[4] != 0 && buffer[5] == u':') {
    remove_leading_units(buffer, 4);
  } else if (starts_with(buffer, u"\\\\?\\UNC\\")) {
    remove_leading_units(buffer, 6);
    buffer[0] = u'\\';
    buffer[1] = u'\\';
  }
}

void to_short_path(char16_t *buffer, size_t capacity) {
  char16_t *original = duplicate_text(buffer);
  // Without the copy the file name could not be put back; the path stays as it was.
  if (original == nullptr) return;
  size_t length = text_length(buffer);
  size_t split = length;
  for (size_t i = length; i > 0; --i)
    if (buffer[i - 1] == path_separator()) {
      split = i - 1;
      break;
    }
  buffer[split] = 0;
  size_t needed = get_short_path(buffer, nullptr, 0);
  if (needed != 0) {
    auto *short_form = static_cast<char16_t *>(std::malloc((needed + 1) * sizeof(char16_t)));
    if (short_form != nullptr) {
      size_t written = get_short_path(buffer, short_form, needed);
      if (written > 0 && written < needed && written < capacity)
        copy_text(buffer, short_form, capacity);
      std::free(short_form);
    }
  }
  if (split < length) {
    const char16_t *file_name = original + split + 1;
    size_t directory_length = text_length(buffer);
    // A name that no longer fits behind the short directory keeps the path as it was.
    if (directory_length + 1 + text_length(file_name) < capacity) {
      append_units(buffer, original + split, 1, capacity);
      append_text(buffer, file_name, capacity);
    } else {
      copy_text(buffer, original, capacity);
    }
  }
  std::free(original);
}

void to_canonical_path(char16_t *buffer, size_t capacity) {
  resolve_real_path(buffer, capacity);
  to_short_path(buffer, capacity);
}

static char16_t executable_path_units[PATH_CAPACITY];
static char16_t short_executable_path_units[CANONICAL_PATH_CAPACITY];
static char16_t canonical_executable_path_units[CANONICAL_PATH_CAPACITY];

// The executable's file name, whole: without it the hosting instance cannot be started or
// recognised, so a failure or a name cut to the buffer is reported.
static void read_own_file_name(char16_t *buffer, size_t size) {
  size_t length = get_executable_file_name(buffer, size);
  if (length == 0 || length >= size) report_system_error(OWN_PATH_MESSAGE, last_system_error());
}

const char16_t *executable_path() {
  if (executable_path_units[0] == 0) read_own_file_name(executable_path_units, PATH_CAPACITY);
  return executable_path_units;
}

const char16_t *short_executable_path() {
  if (short_executable_path_units[0] == 0) {
    read_own_file_name(short_executable_path_units, CANONICAL_PATH_CAPACITY);
    to_short_path(short_executable_path_units, CANONICAL_PATH_CAPACITY);
  }
  return short_executable_path_units;
}

const char16_t *canonical_executable_path() {
  if (canonical_executable_path_units[0] == 0) {
    read_own_file_name(canonical_executable_path_units, CANONICAL_PATH_CAPACITY);
    to_canonical_path(canonical_executable_path_units, CANONICAL_PATH_CAPACITY);
  }
  return canonical_executable_path_units;
}

void reset_self_paths() {
  executable_path_units[0] = 0;
  short_executable_path_units[0] = 0;
  canonical_executable_path_units[0] = 0;
}
