#include "launcher/launcher_main.h"

#include <cstdlib>

#include "cache/cached_run.h"
#include "launcher/child_launch.h"
#include "launcher/hosting.h"
#include "base/report.h"
#include "launcher/shutdown.h"
#include "payload/embedded_record.h"
#include "payload/payload_reader.h"
#include "payload/payload_walk.h"
#include "payload/table_check.h"
#include "paths_env/environment.h"
#include "paths_env/path_template.h"
#include "paths_env/run_identity.h"
#include "paths_env/self_path.h"
#include "base/text.h"
#include "platform/platform.h"

const char16_t *target_directory_template() {
  // Written on each call; the text depends on nothing but the platform's separator.
  static char16_t path_template[64];
  copy_text(path_template, u"{TEMP}", 64);
  char16_t separator[2] = {path_separator(), 0};
  append_text(path_template, separator, 64);
  append_text(path_template, u"onefile_{PID}_{TIME_US}_{RANDOM}", 64);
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

void compute_target_directory() {
  bool expanded =
      expand_path_template(target_directory, target_directory_template(), PATH_CAPACITY);
  static char16_t absolute[PATH_CAPACITY];
  size_t length = get_full_path(target_directory, absolute, PATH_CAPACITY);
  // A temporary directory too long for the run's paths is the user's setting, not a fault.
  if (!expanded || length == 0 || length >= PATH_CAPACITY)
    report_path_error(EXPAND_FAILURE_FORMAT, target_directory_template());
  copy_text(target_directory, absolute, PATH_CAPACITY);
}

static void export_own_process_id() {
  char16_t digits[GENERATED_VALUE_CAPACITY];
  format_process_id(current_process_id(), digits);
  export_env(ENV_ONEFILE_PARENT, digits);
}

// The directory that holds the executable, in short form, for the application to find its
// neighbours.
static void export_executable_directory() {
  static char16_t directory[CANONICAL_PATH_CAPACITY];
  copy_text(directory, short_executable_path(), CANONICAL_PATH_CAPACITY);
  for (size_t i = text_length(directory); i > 0; --i)
    if (directory[i - 1] == path_separator()) {
      directory[i - 1] = 0;
      break;
    }
  export_env(ENV_ONEFILE_DIRECTORY, directory);
}

// The main library that the payload's table names below target_directory, hosted in this
// process. The table has passed its test.
static int host_from_target_directory(uint64_t blob_size, int argc, char16_t **argv) {
  Unpacking *unpacking =
      create_unpacking(embedded_payload(), blob_size - PAYLOAD_HEADER_SIZE, target_directory);
  // The application may hold on to the library's path until the process ends.
  static char16_t main_library_path[PATH_CAPACITY];
  copy_text(main_library_path, find_main_library_path(unpacking), PATH_CAPACITY);
  free_unpacking(unpacking);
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
  if (arguments == nullptr || count < 1)
    report_error("Error, couldn't launch child: the command line cannot be read.");
  int hosted_count = 0;
  char16_t **hosted =
      hosting_argument_vector(executable_path(), arguments + 1, count - 1, &hosted_count);
  if (hosted == nullptr)
    report_error("Error, couldn't launch child: the command line cannot be read.");
  export_for_application(argc, argv);
  take_hosting_console_handling();
  return host_main_library(target_directory, warm_start_main_library_path(), hosted_count, hosted);
}

int launcher_main() {
  int argc = runtime_argument_count();
  char16_t **argv = runtime_argument_vector();
  remove_current_directory_from_library_search();
  bool hosting = is_hosting_instance();
  if (!hosting) {
    remove_env(ENV_ONEFILE_START);
    remove_env(ENV_ONEFILE_TIME_US);
    remove_env(ENV_ONEFILE_RANDOM);
    export_own_process_id();
  }
  uint64_t blob_size = embedded_payload_size();
  CacheStamp stamp;
  read_cache_stamp(embedded_cache_stamp(), &stamp);
  bool warm = false;
  if (stamp.cached) {
    // A launcher instance checks the table's digest itself, once it knows whether anything is
    // to be created.
    if (hosting)
      check_payload_table(embedded_payload(), blob_size, embedded_payload_table_digest());
    warm = prepare_cached_directory(&stamp, hosting, embedded_payload(), blob_size,
                                    embedded_payload_table_digest());
    // Leftovers to remove are left to the two-process start, which removes them once the
    // application runs, without delaying it.
    if (warm && !cached_leftovers_present()) return host_warm_start(argc, argv);
  } else {
    compute_target_directory();
  }
  if (!hosting && !register_console_control_handler(console_control_handler))
    report_error("Error, failed to register signal handler.");

  if (!stamp.cached)
    check_payload_table(embedded_payload(), blob_size, embedded_payload_table_digest());
  if (hosting) {
    // Marked by this instance too, so that the directory stays in use whatever its launcher
    // does; the mark is held until the process ends.
    static DirectoryMark own_mark = nullptr;
    own_mark = mark_directory_in_use(target_directory, false);
    (void)own_mark;
    return host_from_target_directory(blob_size, argc, argv);
  }
  if (!warm) {
    Unpacking *unpacking =
        create_unpacking(embedded_payload(), blob_size - PAYLOAD_HEADER_SIZE, target_directory);
    if (embedded_record_flags() & EMBEDDED_RECORD_FLAG_PROGRESS) show_unpacking_progress(unpacking);
    unpack_payload(unpacking);
    free_unpacking(unpacking);
    if (stamp.cached) publish_cached_directory(embedded_payload(), blob_size);
  }

  export_for_application(argc, argv);
  return start_hosting_instance();
}
