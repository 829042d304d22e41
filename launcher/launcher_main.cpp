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
#include "launcher/target_claim.h"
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

void compute_target_directory(RunState *run) {
  static char16_t absolute[PATH_CAPACITY];
  // A temporary directory too long for the run's paths is the user's setting, not a fault.
  if (!compose_temporary_run_directory(absolute))
    report_path_error(EXPAND_FAILURE_FORMAT, target_directory_template());
  copy_text(run->target_directory, absolute, PATH_CAPACITY);
}

// A cached executable's hosting instance whose launcher could not use the cache folder and ran
// as the default mode: that run's directory, made below the temporary directory.
static bool take_temporary_run_directory(RunState *run) {
  static char16_t directory[PATH_CAPACITY];
  uint64_t modified = 0;
  if (!compose_temporary_run_directory(directory) ||
      !inspect_private_directory(directory, &modified))
    return false;
  copy_text(run->target_directory, directory, PATH_CAPACITY);
  return true;
}

// What one run of the launcher works with, whatever its role.
struct Launch {
  RunState *run;
  PayloadSource *payload;
  int argc;
  char16_t **argv;
};

// An unpacking into the run's target directory. A temporary run directory is claimed beside its
// record, since a killed run's directory is taken by later runs only where its record stands.
static Unpacking *create_run_unpacking(const Launch *launch, bool temporary) {
  RunState *run = launch->run;
  if (temporary && keep_unpacked_requested()) {
    warn_ascii(KEEP_NOTE_START);
    warn_text(run->target_directory);
    warn_ascii(KEEP_NOTE_END);
    flush_standard_stream(StandardStream::error);
  }
  trace_step("target directory '%ls' (%s)", run->target_directory,
             temporary ? "temporary" : "cached");
  Unpacking *unpacking = create_unpacking(launch->payload, run);
  static char16_t record[PATH_CAPACITY];
  static TargetClaim claim;
  claim = {run, nullptr};
  if (temporary && compose_run_record_path(run->target_directory, record)) claim.record = record;
  claim_before_first_file(unpacking, &claim);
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

// The cache folder's file system refused the unpacking (full, read-only): the unfinished copy
// goes, and the payload is unpacked into the temporary directory as the default mode does.
static void unpack_after_cache_failure(Unpacking *failed, const Launch *launch) {
  static WriteFailure failure;
  failure = *write_failure(failed);
  free_unpacking(failed);
  // The warning goes to the stream the progress line is on; the new unpacking shows its own.
  progress_end();
  leave_cache_after_write_failure(&failure);
  remove_unfinished_target_directory(launch->run);
  static char16_t directory[PATH_CAPACITY];
  if (!compose_temporary_run_directory(directory))
    report_path_error(EXPAND_FAILURE_FORMAT, target_directory_template());
  replace_target_directory(launch->run, directory);
  Unpacking *unpacking = create_run_unpacking(launch, true);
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

// The main library that the payload's table names below the target directory, hosted in this
// process. The table has passed its test.
static int host_from_target_directory(const Launch *launch) {
  RunState *run = launch->run;
  trace_step("target directory '%ls'", run->target_directory);
  Unpacking *unpacking = create_unpacking(launch->payload, run);
  // The application may hold on to the library's path until the process ends.
  static char16_t main_library_path[PATH_CAPACITY];
  copy_text(main_library_path, find_main_library_path(unpacking), PATH_CAPACITY);
  free_unpacking(unpacking);
  close_payload_source(launch->payload);
  return host_main_library(run->target_directory, main_library_path, launch->argc, launch->argv);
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
static int host_warm_start(const Launch *launch) {
  int count = 0;
  char16_t **arguments = split_own_command_line(&count);
  if (arguments == nullptr || count < 1) report_error(COMMAND_LINE_UNREADABLE_MESSAGE);
  int hosted_count = 0;
  char16_t **hosted =
      hosting_argument_vector(executable_path(), arguments + 1, count - 1, &hosted_count);
  if (hosted == nullptr) report_error(COMMAND_LINE_UNREADABLE_MESSAGE);
  export_for_application(launch->argc, launch->argv);
  take_hosting_console_handling();
  trace_role("warm start");
  trace_step("hosting in the launcher's process from '%ls'", launch->run->target_directory);
  return host_main_library(launch->run->target_directory, warm_start_main_library_path(),
                           hosted_count, hosted);
}

// What a run of this executable is, decided once the payload's stamp has been read.
enum class RunRole {
  // Unpacks into a fresh directory below the temporary directory, removed after the run (the
  // default mode, and a cached executable whose cache folder cannot be used).
  temporary_run,
  // A cached executable whose published directory is missing or incomplete: unpacks beside it
  // and publishes the unpacking.
  cached_first_run,
  // A cached executable whose published directory is whole: nothing is unpacked.
  warm_start,
  // Started by a launcher instance of this executable: hosts the application from the
  // directory that the launcher instance made.
  hosting_instance,
};

// The launcher instance takes the run identity over: values that a parent run exported describe
// that run, not this one.
static void begin_own_run_identity() {
  remove_env(ENV_ONEFILE_START);
  remove_env(ENV_ONEFILE_TIME_US);
  remove_env(ENV_ONEFILE_RANDOM);
  export_own_process_id();
}

// A launcher instance's role. A cached executable's role follows from what the cache folder
// holds, and the target directory is fixed with it; where the folder cannot be used the run is
// a temporary one.
static RunRole choose_role(const Launch *launch, bool hosting, const CacheStamp *stamp) {
  if (hosting) return RunRole::hosting_instance;
  if (!stamp->cached) return RunRole::temporary_run;
  switch (prepare_cached_directory(launch->run, stamp, false, launch->payload,
                                   embedded_payload_table_digest())) {
    case CachedStart::warm:
      return RunRole::warm_start;
    case CachedStart::unpack:
      return RunRole::cached_first_run;
    case CachedStart::temporary:
      break;
  }
  return RunRole::temporary_run;
}

// The launcher instance from here on may make something that a console event or a failure
// must remove: its handler and its failure cleanup are in place before anything is made.
static void take_run_ending(RunState *run) {
  read_keep_request();
  if (!register_console_handling(run)) report_error(SIGNAL_HANDLER_MESSAGE);
  run->failure_cleanup = clean_up_after_failure;
  install_failure_cleanup(run);
}

// The payload is no longer needed once its files are in place: the hosting instance runs the
// application from them.
static int start_application(const Launch *launch) {
  close_payload_source(launch->payload);
  export_for_application(launch->argc, launch->argv);
  return start_hosting_instance(launch->run);
}

static int run_temporary(const Launch *launch) {
  compute_target_directory(launch->run);
  take_run_ending(launch->run);
  check_payload_table(launch->payload, embedded_payload_table_digest());
  Unpacking *unpacking = create_run_unpacking(launch, true);
  // Without write failures returned, a failed unpacking has ended the process.
  traced_unpack(unpacking);
  free_unpacking(unpacking);
  return start_application(launch);
}

// The table's digest was checked as the cache folder was prepared, before anything is made.
static int run_cached_first_run(const Launch *launch) {
  take_run_ending(launch->run);
  Unpacking *unpacking = create_run_unpacking(launch, false);
  return_write_failures(unpacking);
  if (traced_unpack(unpacking)) {
    free_unpacking(unpacking);
    publish_cached_directory(launch->run, launch->payload);
  } else {
    unpack_after_cache_failure(unpacking, launch);
  }
  return start_application(launch);
}

// Leftovers to remove are left to the two-process start, which removes them once the
// application runs, without delaying it. So is a directory that another run made while this one
// was starting: the check of processes that run from a directory does not read the mappings of a
// process older than it, and a hosting instance is a fresh process.
static int run_warm_start(const Launch *launch) {
  if (!cached_leftovers_present() && !started_before_directory(launch->run->target_directory)) {
    close_payload_source(launch->payload);
    return host_warm_start(launch);
  }
  take_run_ending(launch->run);
  return start_application(launch);
}

// The directory is the one the launcher instance made: its published or unpacked cache
// directory, or, where the cache folder could not be used, its temporary run directory. The
// hosting instance checks the table's digest itself before it uses it.
static int run_hosting_instance(const Launch *launch, const CacheStamp *stamp) {
  RunState *run = launch->run;
  if (stamp->cached && !take_temporary_run_directory(run)) {
    check_payload_table(launch->payload, embedded_payload_table_digest());
    prepare_cached_directory(run, stamp, true, launch->payload, embedded_payload_table_digest());
  } else {
    if (!stamp->cached) compute_target_directory(run);
    check_payload_table(launch->payload, embedded_payload_table_digest());
  }
  // Marked by this instance too, so that the directory stays in use whatever its launcher
  // does; the mark is held until the process ends.
  static DirectoryMark own_mark = nullptr;
  own_mark = mark_directory_in_use(run->target_directory, false);
  (void)own_mark;
  return host_from_target_directory(launch);
}

int run_launcher(RunState *run) {
  static PayloadSource payload;
  Launch launch = {run, &payload, runtime_argument_count(), runtime_argument_vector()};
  remove_current_directory_from_library_search();
  bool hosting = is_hosting_instance();
  start_tracing(hosting ? "hosting" : "launcher");
  trace_step("role %s", hosting ? "hosting instance" : "launcher");
  if (!hosting) begin_own_run_identity();
  // A file cut short ends the run here, before anything is created.
  open_embedded_payload(&payload);
  CacheStamp stamp;
  read_cache_stamp(embedded_cache_stamp(), path_separator() == u'\\', &stamp);
  switch (choose_role(&launch, hosting, &stamp)) {
    case RunRole::hosting_instance:
      return run_hosting_instance(&launch, &stamp);
    case RunRole::temporary_run:
      return run_temporary(&launch);
    case RunRole::cached_first_run:
      return run_cached_first_run(&launch);
    case RunRole::warm_start:
      break;
  }
  return run_warm_start(&launch);
}

int launcher_main() {
  // The run's state lives as long as the process: console handler threads may read it until
  // the process ends.
  static RunState run;
  return run_launcher(&run);
}
