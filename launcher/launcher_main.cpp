#include "launcher/launcher_main.h"

#include <cstdlib>

#include "base/messages.h"
#include "cache/cached_run.h"
#include "cache/leftovers.h"
#include "launcher/child_launch.h"
#include "launcher/hosting.h"
#include "base/report.h"
#include "base/run_directory_name.h"
#include "launcher/shutdown.h"
#include "payload/embedded_record.h"
#include "payload/payload_reader.h"
#include "payload/payload_source.h"
#include "payload/payload_walk.h"
#include "payload/table_check.h"
#include "paths_env/environment.h"
#include "paths_env/path_template.h"
#include "paths_env/run_identity.h"
#include "paths_env/self_path.h"
#include "base/text.h"
#include "base/trace.h"
#include "platform/platform.h"

const char16_t *target_directory_template() {
  // Written on each call; the text depends on nothing but the platform's separator.
  static char16_t path_template[64];
  copy_text(path_template, u"{TEMP}", 64);
  char16_t separator[2] = {path_separator(), 0};
  append_text(path_template, separator, 64);
  append_text(path_template, RUN_DIRECTORY_NAME_TEMPLATE, 64);
  return path_template;
}

enum class ImageComparison { same, different, undecided };

// The named process's executable against this one, as whole canonical paths. An image path that
// cannot be read, or that the buffer cannot hold whole, leaves the question open: a path cut
// short could match a different file.
static ImageComparison compare_with_own_image(ProcessHandle process) {
  static char16_t parent_image[PARENT_IMAGE_PATH_CAPACITY];
  size_t length = get_process_image_path(process, parent_image, PARENT_IMAGE_PATH_CAPACITY);
  bool whole = length != 0 && length + 1 < PARENT_IMAGE_PATH_CAPACITY;
  if (whole) to_canonical_path(parent_image, PARENT_IMAGE_PATH_CAPACITY);
  // The own canonical path is fixed here even when the parent's image path could not be read.
  const char16_t *own_image = canonical_executable_path();
  if (!whole) return ImageComparison::undecided;
  return text_equal(parent_image, own_image) ? ImageComparison::same : ImageComparison::different;
}

// Where the image cannot tell (an executable that its user may run but not read, a path longer
// than the system reports), the hosting instance is the process that the named launcher started
// itself, with the run's identity values beside the id. The process tree is kept by the system:
// a program that merely inherited the variables is not the named process's child.
static bool started_by_named_launcher(uint32_t parent_id) {
  return is_parent_process(parent_id) && get_env_copy(ENV_ONEFILE_TIME_US) != nullptr &&
         get_env_copy(ENV_ONEFILE_RANDOM) != nullptr;
}

bool is_hosting_instance() {
  const char16_t *parent = get_env_copy(ENV_ONEFILE_PARENT);
  if (parent == nullptr) return false;
  ProcessIdText parent_id = parse_process_id_text(parent);
  if (!parent_id.number) return false;
  uint32_t id = parent_id.value;
  ProcessHandle process = open_process_for_query(id);
  ImageComparison image = ImageComparison::undecided;
  if (process != nullptr) {
    image = compare_with_own_image(process);
    close_process(process);
  }
  if (image != ImageComparison::undecided) return image == ImageComparison::same;
  return started_by_named_launcher(id);
}

// The run directory of the default mode, absolute, into directory; false when the template
// cannot be expanded or its result does not fit.
static bool compose_temporary_run_directory(char16_t *directory) {
  static char16_t expanded[PATH_CAPACITY];
  if (!expand_path_template(expanded, target_directory_template(), PATH_CAPACITY)) return false;
  size_t length = get_full_path(expanded, directory, PATH_CAPACITY);
  return length != 0 && length < PATH_CAPACITY;
}

void compute_target_directory() {
  static char16_t absolute[PATH_CAPACITY];
  // A temporary directory too long for the run's paths is the user's setting, not a fault.
  if (!compose_temporary_run_directory(absolute))
    report_path_error(EXPAND_FAILURE_FORMAT, target_directory_template());
  copy_text(target_directory, absolute, PATH_CAPACITY);
}

// A cached executable's hosting instance whose launcher could not use the cache folder and ran
// as the default mode: that run's directory, made below the temporary directory.
static bool take_temporary_run_directory() {
  static char16_t directory[PATH_CAPACITY];
  uint64_t modified = 0;
  if (!compose_temporary_run_directory(directory) ||
      !inspect_private_directory(directory, &modified))
    return false;
  copy_text(target_directory, directory, PATH_CAPACITY);
  return true;
}

// The cache folder's file system refused the unpacking (full, read-only): the unfinished copy
// goes, and the payload is unpacked into the temporary directory as the default mode does.
// An unpacking into target_directory. A temporary run directory is claimed beside its record,
// since a killed run's directory is taken by later runs only where its record stands.
static Unpacking *create_run_unpacking(const PayloadSource *payload, bool temporary) {
  if (temporary && keep_unpacked_requested()) {
    warn_ascii(KEEP_NOTE_START);
    warn_text(target_directory);
    warn_ascii(KEEP_NOTE_END);
    flush_standard_stream(StandardStream::error);
  }
  trace_step("target directory '%ls' (%s)", target_directory, temporary ? "temporary" : "cached");
  Unpacking *unpacking = create_unpacking(payload, target_directory);
  static char16_t record[PATH_CAPACITY];
  if (temporary && compose_run_record_path(target_directory, record))
    record_run_directory_claim(unpacking, record);
  if (embedded_record_flags() & EMBEDDED_RECORD_FLAG_PROGRESS) show_unpacking_progress(unpacking);
  return unpacking;
}

// unpack_payload, with its start and end in the trace.
static bool traced_unpack(Unpacking *unpacking) {
  uint64_t start = tracing ? monotonic_microseconds() : 0;
  trace_step("unpacking begins");
  bool unpacked = unpack_payload(unpacking);
  if (tracing) {
    uint64_t files = 0;
    uint64_t bytes = 0;
    count_unpacked(unpacking, &files, &bytes);
    trace_step("unpacking ends: %s, %llu files, %llu bytes, %llu us",
               unpacked ? "complete" : "failed", static_cast<unsigned long long>(files),
               static_cast<unsigned long long>(bytes),
               static_cast<unsigned long long>(monotonic_microseconds() - start));
  }
  return unpacked;
}

static void unpack_after_cache_failure(Unpacking *failed, const PayloadSource *payload) {
  static WriteFailure failure;
  failure = *write_failure(failed);
  free_unpacking(failed);
  // The warning goes to the stream the progress line is on; the new unpacking shows its own.
  progress_end();
  leave_cache_after_write_failure(&failure);
  remove_unfinished_target_directory();
  static char16_t directory[PATH_CAPACITY];
  if (!compose_temporary_run_directory(directory))
    report_path_error(EXPAND_FAILURE_FORMAT, target_directory_template());
  replace_target_directory(directory);
  Unpacking *unpacking = create_run_unpacking(payload, true);
  traced_unpack(unpacking);
  free_unpacking(unpacking);
}

static void export_own_process_id() {
  char16_t digits[GENERATED_VALUE_CAPACITY];
  format_process_id(current_process_id(), digits);
  export_env(ENV_ONEFILE_PARENT, digits);
}

// The directory that holds the executable, in short form, for the application to find its
// neighbours. The separator goes with the file name, except the one that is the whole directory:
// an executable in the POSIX root lies in "/" (Windows paths begin with their drive, "C:").
static void export_executable_directory() {
  static char16_t directory[CANONICAL_PATH_CAPACITY];
  copy_text(directory, short_executable_path(), CANONICAL_PATH_CAPACITY);
  for (size_t i = text_length(directory); i > 0; --i)
    if (directory[i - 1] == path_separator()) {
      directory[i == 1 ? 1 : i - 1] = 0;
      break;
    }
  export_env(ENV_ONEFILE_DIRECTORY, directory);
}

// The main library that the payload's table names below target_directory, hosted in this
// process. The table has passed its test.
static int host_from_target_directory(PayloadSource *payload, int argc, char16_t **argv) {
  trace_step("target directory '%ls'", target_directory);
  Unpacking *unpacking = create_unpacking(payload, target_directory);
  // The application may hold on to the library's path until the process ends.
  static char16_t main_library_path[PATH_CAPACITY];
  copy_text(main_library_path, find_main_library_path(unpacking), PATH_CAPACITY);
  free_unpacking(unpacking);
  close_payload_source(payload);
  return host_main_library(target_directory, main_library_path, argc, argv);
}

// What the launcher instance exports for the application, whichever process hosts it.
static void export_for_application(int argc, char16_t **argv) {
  export_executable_directory();
  // Program name as the user typed it; the application sees the full path as argument 0.
  if (argc > 0 && argv != nullptr && argv[0] != nullptr) export_env(ENV_ORIGINAL_ARGV0, argv[0]);
}

// The argument vector of a hosting instance started with these arguments: executable_path as
// argument 0, then the arguments but the empty ones, which a hosting instance never receives
// (POSIX leaves them out, Windows quotes them to nothing). Null when no memory is left; else it
// lives as long as the process.
static char16_t **hosting_argument_vector(const char16_t *executable_path,
                                          char16_t *const *arguments, int count,
                                          int *vector_count) {
  auto **vector =
      static_cast<char16_t **>(std::calloc(static_cast<size_t>(count) + 2, sizeof(char16_t *)));
  if (vector == nullptr) return nullptr;
  int used = 0;
  vector[used++] = const_cast<char16_t *>(executable_path);
  for (int i = 0; i < count; ++i)
    if (arguments[i] != nullptr && arguments[i][0] != 0) vector[used++] = arguments[i];
  *vector_count = used;
  return vector;
}

// A warm start hosts the application in this process: nothing is unpacked, so no console event
// can leave an unfinished directory behind, and a second process would only cost its start. The
// application gets what a hosting instance gets: its argument vector, the variables (the
// launcher's process id, which is its own here), the directory marked in use (the mark taken on
// the published directory is held, inherited, until the process ends) and the console handling
// of a process that registered nothing.
static int host_warm_start(int argc, char16_t **argv) {
  int count = 0;
  char16_t **arguments = split_own_command_line(&count);
  if (arguments == nullptr || count < 1) report_error(COMMAND_LINE_UNREADABLE_MESSAGE);
  int hosted_count = 0;
  char16_t **hosted =
      hosting_argument_vector(executable_path(), arguments + 1, count - 1, &hosted_count);
  if (hosted == nullptr) report_error(COMMAND_LINE_UNREADABLE_MESSAGE);
  export_for_application(argc, argv);
  take_hosting_console_handling();
  trace_role("warm start");
  trace_step("hosting in the launcher's process from '%ls'", target_directory);
  return host_main_library(target_directory, warm_start_main_library_path(), hosted_count, hosted);
}

int launcher_main() {
  int argc = runtime_argument_count();
  char16_t **argv = runtime_argument_vector();
  remove_current_directory_from_library_search();
  bool hosting = is_hosting_instance();
  start_tracing(hosting ? "hosting" : "launcher");
  trace_step("role %s", hosting ? "hosting instance" : "launcher");
  if (!hosting) {
    remove_env(ENV_ONEFILE_START);
    remove_env(ENV_ONEFILE_TIME_US);
    remove_env(ENV_ONEFILE_RANDOM);
    export_own_process_id();
  }
  // A file cut short ends the run here, before anything is created.
  static PayloadSource payload;
  open_embedded_payload(&payload);
  CacheStamp stamp;
  read_cache_stamp(embedded_cache_stamp(), path_separator() == u'\\', &stamp);
  bool cached = stamp.cached;
  bool warm = false;
  if (cached && hosting && take_temporary_run_directory()) cached = false;
  if (cached) {
    // A launcher instance checks the table's digest itself, once it knows whether anything is
    // to be created.
    if (hosting) check_payload_table(&payload, embedded_payload_table_digest());
    CachedStart start =
        prepare_cached_directory(&stamp, hosting, &payload, embedded_payload_table_digest());
    warm = start == CachedStart::warm;
    // Leftovers to remove are left to the two-process start, which removes them once the
    // application runs, without delaying it. So is a directory that another run made while this
    // one was starting: the check of processes that run from a directory does not read the
    // mappings of a process older than it, and a hosting instance is a fresh process.
    if (warm && !cached_leftovers_present() && !started_before_directory(target_directory)) {
      close_payload_source(&payload);
      return host_warm_start(argc, argv);
    }
    if (start == CachedStart::temporary) {
      cached = false;
      compute_target_directory();
    }
  } else if (!hosting || !stamp.cached) {
    compute_target_directory();
  }
  if (!hosting) read_keep_request();
  if (!hosting && !register_console_control_handler(console_control_handler))
    report_error(SIGNAL_HANDLER_MESSAGE);
  if (!hosting) failure_cleanup = clean_up_after_failure;

  if (!cached) check_payload_table(&payload, embedded_payload_table_digest());
  if (hosting) {
    // Marked by this instance too, so that the directory stays in use whatever its launcher
    // does; the mark is held until the process ends.
    static DirectoryMark own_mark = nullptr;
    own_mark = mark_directory_in_use(target_directory, false);
    (void)own_mark;
    return host_from_target_directory(&payload, argc, argv);
  }
  if (!warm) {
    Unpacking *unpacking = create_run_unpacking(&payload, !cached);
    if (cached) return_write_failures(unpacking);
    if (!traced_unpack(unpacking)) {
      unpack_after_cache_failure(unpacking, &payload);
      cached = false;
    } else {
      free_unpacking(unpacking);
    }
    if (cached) publish_cached_directory(&payload);
  }
  close_payload_source(&payload);

  export_for_application(argc, argv);
  return start_hosting_instance();
}
