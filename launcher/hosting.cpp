#include "launcher/hosting.h"

#include "base/messages.h"
#include "base/report.h"
#include "base/text.h"
#include "base/trace.h"
#include "platform/platform.h"

namespace {

// The directory part of a path, without its last separator.
void copy_directory_of(const char16_t *path, char16_t *directory) {
  copy_text(directory, path, PATH_CAPACITY);
  for (size_t i = text_length(directory); i > 0; --i)
    if (directory[i - 1] == path_separator()) {
      directory[i - 1] = 0;
      return;
    }
}

void append_quoted(char16_t *line, const char16_t *text, size_t capacity) {
  append_text(line, u"'", capacity);
  append_text(line, text, capacity);
  append_text(line, u"'", capacity);
}

// The loader's message, and where the system names no file (Windows), the first dependency that
// could not be found and where it was looked for.
[[noreturn]] void report_load_failure(const char16_t *directory, const char16_t *library) {
  uint32_t error = last_system_error();
  constexpr size_t LINE_CAPACITY = 3 * PATH_CAPACITY;
  static char16_t missing[PATH_CAPACITY];
  static char16_t needed_by[PATH_CAPACITY];
  static char16_t library_directory[PATH_CAPACITY];
  static char16_t line[LINE_CAPACITY];
  if (!find_missing_dependency(library, directory, missing, needed_by, PATH_CAPACITY))
    report_system_error(LOAD_FAILURE_MESSAGE, error);
  copy_directory_of(library, library_directory);
  copy_text(line, MISSING_DLL_NOTE_START, LINE_CAPACITY);
  append_quoted(line, missing, LINE_CAPACITY);
  append_text(line, MISSING_DLL_NOTE_NEEDED_BY, LINE_CAPACITY);
  append_quoted(line, needed_by, LINE_CAPACITY);
  append_text(line, MISSING_DLL_NOTE_NEITHER_IN, LINE_CAPACITY);
  if (!text_equal(library_directory, directory)) {
    append_quoted(line, library_directory, LINE_CAPACITY);
    append_text(line, MISSING_DLL_NOTE_ALSO_IN, LINE_CAPACITY);
  }
  append_quoted(line, directory, LINE_CAPACITY);
  append_text(line, MISSING_DLL_NOTE_END, LINE_CAPACITY);
  report_system_error_with_note(LOAD_FAILURE_MESSAGE, error, line);
}

}  // namespace

int host_main_library(const char16_t *target_directory, const char16_t *main_library_path, int argc,
                      char16_t **argv) {
  // Dependencies unpacked beside the main library are found there and nowhere else.
  add_library_directory(target_directory);
  trace_step("loading '%ls'", main_library_path);
  LibraryHandle library = load_library(main_library_path);
  if (library == nullptr) report_load_failure(target_directory, main_library_path);
  trace_step("loaded");
  ApplicationEntry entry = find_application_entry(library);
  if (entry == nullptr) report_error(ENTRY_MISSING_MESSAGE);
  trace_step("calling the entry");
  return call_application_entry(entry, argc, argv, main_library_path);
}
