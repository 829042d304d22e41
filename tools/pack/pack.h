// ombrix-pack: builds the payload blob of an application directory and writes it, with the
// prebuilt launcher image of the target, into one executable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"
#include "host.h"
#include "library_format.h"
#include "payload/payload_format.h"

namespace pack {

enum class Target { Linux, Windows };

// One payload entry as the walk found it.
struct Entry {
  std::string rel;      // path below the application directory, '/'-separated, native bytes
  std::u16string name;  // payload name, '\'-separated
  uint64_t size = 0;    // content length seen by the walk
  uint64_t device = 0, inode = 0;  // the file read (a link's target), so -o cannot name it
};

// The launcher composes "<temporary directory><sep><run directory name><sep><name>"
// (base/run_directory_name.h) and refuses a longer path than this.
constexpr size_t MAX_TARGET_PATH_UNITS = MAX_FULL_PATH_UNITS;
// Names that leave less room than this for the user's temporary directory are warned about.
constexpr size_t WARN_TEMP_ROOM_UNITS = 200;
// The longest name that fits behind the shortest run directory the target can have.
size_t max_name_units(Target target);
// Room left for the temporary directory's own path in front of a name this long (with the
// longest process id of the target); 0 when there is none.
size_t temp_room_units(Target target, size_t name_units);
// A Refusal unless a name of this length can be unpacked. *warning is set when the name leaves
// little room for the temporary directory.
void check_name_length(size_t name_units, Target target, std::string *warning);

// names.cpp
bool utf8_to_utf16(const std::string &in, std::u16string &out);
// A Refusal unless the component can be one of a payload name's.
void check_component(const std::string &component, Target target);
std::string display(const std::string &path);
std::string join_path(const std::string &dir, const std::string &rel);
bool windows_names_collide(const std::u16string &a, const std::u16string &b);

// walk.cpp: collects the entries (main library first) or the list of refusals.
struct WalkResult {
  std::vector<Entry> entries;
  std::vector<std::string> problems;
  std::vector<std::string> warnings;  // shown, but the run goes on
  std::vector<std::string> dirs;      // every directory walked, "" for APP_DIR itself
};
// threads.cpp: the packing's threads. limit: --threads N, the compressor's workers (0: the
// calling thread compresses), which also bounds every other step's threads; -1 when not given:
// as many as pay on this many processors.
struct ThreadBudget {
  int limit = -1;
  int processors = 1;
};
// The walk's threads, the calling thread included (at most 8).
int walk_threads(const ThreadBudget &budget);
// Threads that read the files ahead of the compressor of one frame: one for each two workers, at
// most 4; 0 reads on the calling thread.
int read_ahead_threads(const ThreadBudget &budget);
// The compressor's workers for one frame beside the calling thread and the readers; 0 compresses
// on the calling thread (the one-thread form of the frame, which differs from the form that any
// number of workers writes).
int compression_workers(const ThreadBudget &budget);
// Threads that compress whole frames beside the calling thread, which writes them; 0 compresses
// them on the calling thread. The frames' bytes are the same for any count.
int frame_compressors(const ThreadBudget &budget, size_t frames);

// excludes: the --exclude patterns; what they match is left out (the main library cannot be).
WalkResult walk_app_dir(int app_fd, const std::string &app_dir, const std::string &main_library,
                        Target target, const std::vector<std::string> &excludes = {},
                        const ThreadBudget &threads = {});
bool exclude_matches(const std::string &pattern, const std::string &rel, bool is_dir);
bool wildcard_match(const std::string &pattern, const std::string &text);
HostHandle open_below(int app_fd, const std::string &rel);
// The directory rel below the application directory, opened a component at a time as open_below
// opens a file's.
HostHandle open_dir_below(int app_fd, const std::string &rel);

// check.cpp: the main library and the libraries it pulls in from the directory, read as the
// target's loader will; every problem names the file and the remedy.
// allowed_system: names (--allow-system) that the user's system is trusted to provide.
std::vector<std::string> check_libraries(int app_fd, const std::string &app_dir,
                                         const std::vector<Entry> &entries, Target target,
                                         const std::vector<std::string> &allowed_system = {});

// blob.cpp
struct CompressOptions {
  int level = 0;
  ThreadBudget threads;
  bool progress = false;
  // The stream as independent frames with their index behind the blob, for the launcher to
  // decode on several threads.
  bool parallel_decode = false;
};
struct BlobResult {
  uint64_t size = 0;                              // bytes of the blob
  uint32_t frame_count = 0;                       // frames in the index behind it; 0 for none
  uint8_t table_digest[TABLE_DIGEST_BYTES] = {};  // of the header and the entry table
  uint8_t blob_digest[TABLE_DIGEST_BYTES] = {};   // of the whole blob: the cached mode's key
};
// What follows the record's head: the blob and its frame index, written together by write_blob.
uint64_t record_body_size(const BlobResult &blob);
// Writes the blob and, with options.parallel_decode, the frame index behind it.
BlobResult write_blob(int out_fd, const std::string &out_display, int app_fd,
                      const std::string &app_dir, const std::vector<Entry> &entries,
                      const CompressOptions &options);

// read_ahead.cpp: the entries' contents in table order for the compressor, small files read ahead
// on threads of their own within a fixed window of files and bytes.
class ReadAhead {
public:
  // readers: threads that read ahead (read_ahead_threads); 0 reads on the calling thread.
  ReadAhead(int app_fd, const std::string &app_dir, const std::vector<Entry> &entries, int readers);
  ~ReadAhead();
  ReadAhead(const ReadAhead &) = delete;
  ReadAhead &operator=(const ReadAhead &) = delete;
  // Hands entries[index]'s content to sink in chunks of at most 1 MiB, each file whole up to that
  // size; called for every entry in table order. A file that is no longer the walk's regular file
  // of its size, or cannot be read, is a PackError naming it.
  void feed(size_t index, const std::function<void(const char *, size_t)> &sink);

private:
  struct State;
  std::unique_ptr<State> state_;
};

// temporaries.cpp: temporary files and trees that must not survive a failure or a signal.
void register_temp_file(const std::string &path);
void forget_temp_file(const std::string &path);
// A directory or file that --extract made in its tree beside the destination; the caller holds
// interruptions off from the making until this returns.
void register_made_path(const std::string &path, bool directory);
// The tree is in place: nothing of it is removed any more.
void forget_made_paths();
void remove_temporaries();
void install_signal_cleanup();
// Holds off SIGINT, SIGTERM and SIGHUP while a temporary is created and registered, so that an
// interruption in between cannot leave it behind.
struct InterruptionsHeld {
  InterruptionsHeld();
  ~InterruptionsHeld();
  InterruptionsHeld(const InterruptionsHeld &) = delete;
  InterruptionsHeld &operator=(const InterruptionsHeld &) = delete;
};

// output.cpp: the output is written under a temporary name beside it, then renamed into place.
// The output while it is written: a file without a name where the system can make one, else a
// registered temporary beside the output. `shown` names it in messages.
struct OutputTemp {
  HostHandle file;
  std::string path;  // empty while the file has no name
  std::string shown;
};
OutputTemp make_output_temp(const std::string &output_abs);
// Closes the complete file and puts it in place of the output.
void finish_output(OutputTemp &temp, const std::string &output_abs, unsigned mode);
unsigned data_file_mode();

// files.cpp
std::string errno_text(int err);
void write_all(int fd, const void *data, size_t size, const std::string &what);
void write_text_file(const std::string &path, const std::string &text);
std::string read_file(const std::string &path);
std::string self_exe_path();
std::string parent_dir(const std::string &path);
bool is_regular_file(const std::string &path);

// version_info.cpp: the Windows version resource of --version-info KEY=VALUE.
struct VersionInfo {
  std::vector<std::pair<std::string, std::u16string>> strings;  // key and value, in a fixed order
  uint16_t file_version[4] = {};
  uint16_t product_version[4] = {};  // the file's when no ProductVersion is given
  bool empty() const { return strings.empty(); }
};
// Refuses unknown keys, repeated keys, empty values and versions that are no dotted numbers.
VersionInfo parse_version_info(const std::vector<std::string> &assignments);

// build.cpp: the executable step.
struct ExecutableOptions {
  std::string icon;              // Windows: empty for the default icon
  VersionInfo version_info;      // Windows: empty for none
  bool console = false;          // Windows: console subsystem instead of GUI
  bool keep_debug_info = false;  // else the launcher's symbols and debug sections are stripped
};
// elf_image.cpp: the Linux executable from the launcher image.
struct LinuxImage {
  std::string path;
  std::string bytes;            // the whole image
  uint64_t record_offset = 0;   // where the record section starts in the file
  uint64_t record_section = 0;  // its index in the section header table
  uint64_t record_segment = 0;  // the index of the PT_LOAD that it ends
};
// Reads and checks the image; a PackError names what keeps it from taking a payload.
LinuxImage read_linux_image(const std::string &path);
// Writes the image up to its record and room for the record's fixed fields: the blob follows.
void begin_linux_executable(const LinuxImage &image, int fd, const std::string &shown);
// Behind the blob just written (with its frame index: body_size bytes): its record fields, the
// rest of the image moved behind it, and the headers that say where everything now lies.
void finish_linux_executable(const LinuxImage &image, const std::string &record_head,
                             uint64_t body_size, int fd, const std::string &shown);

// The embedded record's section of an executable or a launcher image, found through the image's
// section table: its index there, where it starts in the file and how many of its bytes hold
// data (which may reach past the end of a file that was cut short); a Refusal says why there is
// no such section.
struct RecordSection {
  uint64_t index = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};
void find_linux_record_section(std::string_view image, RecordSection *section);
// pe_writer.cpp
void find_windows_record_section(std::string_view image, RecordSection *section);

struct BuildPlan {
  Target target = Target::Linux;
  std::string prefix;      // parent of the directory holding ombrix-pack
  std::string image;       // the launcher image the executable is written from
  LinuxImage linux_image;  // Linux: that image, read and checked
  ExecutableOptions executable;
  std::vector<std::string> inputs;       // the launcher image, which must exist
  std::vector<std::string> link_inputs;  // the prefix's files that the executable is made from
  bool verbose = false;
  std::u16string cache_name;  // --cache: the application's name; empty otherwise
  uint32_t record_flags = 0;  // EMBEDDED_RECORD_FLAG_* (--progress)
};
// --cache: the application's name from the output's file name (a trailing ".exe" left out), or
// a PackError when it cannot name a directory.
std::u16string cache_name_of(const std::string &output, Target target);
// The embedded record's fixed fields in front of this blob, which lies at blob_offset in the
// file (payload/embedded_record.h): magic, size, table digest, cache stamp, the file's size up to
// the record's end and flags; EMBEDDED_RECORD_BLOB_OFFSET bytes.
std::string embedded_record_head(const BlobResult &blob, uint64_t blob_offset,
                                 const std::u16string &cache_name, uint32_t flags);
BuildPlan plan_build(Target target, const ExecutableOptions &executable, bool verbose);
// The targets' writers (TargetDescription::write_executable): Linux from its launcher image.
BlobResult write_linux_executable(const BuildPlan &plan, int fd, const std::string &shown,
                                  const std::function<BlobResult()> &write_payload);
// Windows: the same for the Windows launcher image.
BlobResult write_windows_output(const BuildPlan &plan, int fd, const std::string &shown,
                                const std::function<BlobResult()> &write_payload);

// pe_writer.cpp: the Windows executable written into out_fd (a new empty regular file) from the
// launcher image at image_path, with the resources of plan.executable (the icon or the default
// one, the manifest, the version information) and its subsystem. write_record is called with the
// file at the blob's offset (given): it writes the blob there and returns it with the record's
// head of EMBEDDED_RECORD_BLOB_OFFSET bytes, which the writer puts in front of it.
struct WrittenRecord {
  BlobResult blob;
  std::string head;
};
BlobResult write_windows_executable(const BuildPlan &plan, const std::string &image_path,
                                    int out_fd, const std::string &out_display,
                                    const std::function<WrittenRecord(uint64_t)> &write_record);
// The VS_VERSIONINFO resource of --version-info.
std::string version_info_resource(const VersionInfo &info);
// The number of images in the bytes of an .ico file, or a PackError naming `path` when its
// header is no icon's.
uint32_t icon_image_count(const std::string &ico, const std::string &path);

// ---- What differs between the targets ---------------------------------------------------------

// check.cpp: how the target's loader takes the main library and the libraries it needs.
struct LibraryChecks;

// Everything the packer does differently for one target, in one place: the rest of the packer
// asks the description and never which target it is.
struct TargetDescription {
  const char *name;          // as --target takes it, under lib/ombrix/ and in --list's line
  FileKind executable_kind;  // the format of its executables and libraries
  // The launcher image, in lib/ombrix/<name>/: stripped, and with its symbols.
  const char *image;
  const char *debug_image;
  // The executable carries resources (icon, manifest, version information) and chooses its
  // subsystem (--console).
  bool has_resources;
  // What the output's name ends in for the system to start it by that name; "" for any name.
  const char *program_suffix;
  // Name rules: the characters, device names and trailing dots that Windows refuses, and names
  // that differ only in case taken for the same file (library names compared so too).
  bool windows_name_rules;
  bool names_ignore_case;
  // The shortest temporary directory once its trailing separators are dropped, and the longest
  // process id, in the launcher's run directory name.
  size_t shortest_temp_units;
  size_t longest_pid_digits;
  const LibraryChecks *library_checks;
  // The launcher image read and checked, and the inputs besides it, before anything is packed.
  void (*prepare_build)(BuildPlan *plan);
  // The executable written into fd (named `shown` in messages); write_payload writes the blob at
  // the file's current position.
  BlobResult (*write_executable)(const BuildPlan &plan, int fd, const std::string &shown,
                                 const std::function<BlobResult()> &write_payload);
  // The embedded record's section of an executable of this target (a Refusal: none).
  void (*find_record_section)(std::string_view image, RecordSection *section);
};
const TargetDescription &describe(Target target);
// The target --target names; false for a name that no target has.
bool target_named(const std::string &name, Target *target);
// The target whose executables have this format; false for a format of neither.
bool target_of_kind(FileKind kind, Target *target);

// The targets' own steps, which their descriptions name.
extern const LibraryChecks LINUX_LIBRARY_CHECKS;
extern const LibraryChecks WINDOWS_LIBRARY_CHECKS;
void prepare_linux_build(BuildPlan *plan);
void prepare_windows_build(BuildPlan *plan);

}  // namespace pack
