// The operating-system operations that the launcher logic needs, and nothing else.
//
// Every path, name and value crosses this seam as NUL-terminated UTF-16 (char16_t). The Windows
// layer hands the units to the W functions unchanged; the POSIX layer converts to and from UTF-8
// inside platform/ (bytes that are not UTF-8 travel as lone surrogates U+DC80..U+DCFF, so that
// they come back unchanged). Capacities and sizes count UTF-16 units including the terminator.
//
// One implementation is linked into each program: platform/windows, platform/posix, or the fake
// of the unit tests (tests/fake), which simulates a file system and a process table. Each layer
// keeps one file per section below, with the same names on both sides (entry.cpp,
// environment.cpp, identity.cpp, paths.cpp, files.cpp, processes.cpp, console.cpp, library.cpp,
// threads.cpp, progress.cpp); POSIX splits the files section into files_anchor.cpp (anchoring
// below a claim), files_claim.cpp (privacy checks, claims, records), files.cpp (the file
// operations) and files_listing.cpp (listings).
#pragma once

#include <cstddef>
#include <cstdint>

// The capacity of every path buffer of the run: at most 4095 units and the terminator.
constexpr size_t PATH_CAPACITY = 4096;

// ---- Entry, arguments, text output and ending the process ---------------------------------------

// The launcher's entry point; the platform's program entry calls it once. Defined by the logic.
int launcher_main();

// The runtime's wide argument vector, as parsed from the process's command line at start-up.
int runtime_argument_count();
char16_t **runtime_argument_vector();

// The separator of the paths the logic composes: '\\' on Windows, '/' on POSIX.
char16_t path_separator();

enum class StandardStream { output, error };

// Writes bytes, or UTF-16 text converted as the C runtime's "%ls" would, to a standard stream of
// the C runtime (buffered; flushed by exit_process, lost by abort_process).
void write_standard_stream(StandardStream stream, const char *bytes, size_t count);
void write_standard_stream_text(StandardStream stream, const char16_t *text);
// Hands what is buffered for the stream to the system now, for lines that must reach it in
// the order the processes of the run wrote them.
void flush_standard_stream(StandardStream stream);

// The calling thread's last system error code, and the system's text for a code (no trailing CR
// or LF). Returns false when the system has no text for the code.
uint32_t last_system_error();
bool system_error_text(uint32_t code, char16_t *text, size_t capacity);

// Normal end: exit handlers run and buffered output is flushed.
[[noreturn]] void exit_process(int status);
// Immediate abnormal end: no message, no exit handlers, no flushing.
[[noreturn]] void abort_process();

// ---- Error dialog (in entry.cpp, beside the standard streams) ------------------------------------

// Who can read the launcher's messages. A GUI program started from the desktop shell has no
// console and no standard handles, so what it writes goes nowhere.
struct MessageAudience {
  bool gui_program = false;    // Windows: the executable is of the GUI subsystem (POSIX: never)
  bool console = false;        // a console is attached
  bool output_stream = false;  // standard output leads somewhere: a console, a file, a pipe
  bool error_stream = false;   // the same for standard error
};
MessageAudience message_audience();
// Shows a failure's message in a box that waits for the user (Windows: MessageBoxW, titled with
// the executable's file name); POSIX shows nothing.
void show_error_dialog(const char16_t *message);

// ---- Progress of the unpacking (progress.cpp) -----------------------------------------------------

// Shown only for an executable packed with --progress, and only once the unpacking has lasted
// PROGRESS_DELAY_MS (platform/progress_line.h): a Windows GUI program shows a small window of its
// own that does not take the focus, titled with the version information's ProductName (else the
// executable's file name), with a bar by bytes, on a thread of its own that the first report
// after the delay starts (a shorter run pays for none of it); closing it acts as Ctrl+C
// (the console handler runs, then the process ends as the default handling ends it). Any other
// program writes one line on standard error when that is a terminal (a console), rewritten in
// place and erased at the end. total: the bytes the unpacking writes.
void progress_begin(uint64_t total);
// The bytes written so far; the main thread calls it after every MiB and every 64 files.
void progress_update(uint64_t done);
// The display goes: the window is closed (its thread ended) or the line erased before this
// returns. Any thread may call it, more than once; only the first call does anything, and
// nothing is shown again afterwards.
void progress_end();

// ---- Environment -----------------------------------------------------------------------------------

// The process environment, with the semantics of GetEnvironmentVariableW: the number of units
// stored (without terminator) when the value fits, the size needed (with terminator) when it does
// not, 0 when the variable is absent or empty.
size_t read_environment_variable(const char16_t *name, char16_t *value, size_t capacity);
// Sets the variable wherever code in this process may read it: first the process environment,
// then the program's own C runtime, then every other C runtime that keeps a copy of its own and
// is already loaded (Windows: the runtime DLLs an application may bring; POSIX has one C
// library). Null removes the variable everywhere; an empty value is stored empty in the process
// environment and removes the variable from the runtimes' copies.
void set_environment_variable(const char16_t *name, const char16_t *value);

// ---- Identity of the run -----------------------------------------------------------------------------

uint32_t current_process_id();
// System time as a FILETIME: 100-nanosecond intervals since 1601-01-01 UTC.
uint64_t system_time_as_filetime();
// A clock that only goes forward, in microseconds from an arbitrary start, for the trace's
// times (Windows: the performance counter; POSIX: CLOCK_MONOTONIC).
uint64_t monotonic_microseconds();
// The 64 bits that seed the random token: Windows reads the high-resolution performance counter;
// POSIX takes them from the system's random source, since the temporary directory there is shared
// with other users and the run directory's name must not be guessable.
void read_token_seed(uint64_t *seed);

// ---- Folders and path forms ----------------------------------------------------------------------------

// The user's temporary directory, ending in a separator, written in place when it and its
// terminator fit in room units; otherwise nothing is written. Returns the units written, or 0.
size_t get_temp_directory(char16_t *output, size_t room);
// The user's profile (home) and local application data (cache) directories; false on failure.
bool get_profile_directory(char16_t *output, size_t capacity);
bool get_local_app_data_directory(char16_t *output, size_t capacity);
// The absolute form of a path, with the semantics of GetFullPathNameW: the length without
// terminator when it fits in capacity, else the size needed with terminator; 0 on failure.
size_t get_full_path(const char16_t *path, char16_t *output, size_t capacity);

// The executable's own file name, with the semantics of GetModuleFileNameW (truncated to size,
// 0 on failure).
size_t get_executable_file_name(char16_t *buffer, size_t size);

enum class FinalPathResult { cannot_open, query_missing, queried };
// Opens the file that path names for no data access and asks the system for its final path,
// written into output with capacity units. For `queried`, *length is the query's result: 0 when it
// failed (output unchanged), capacity or more when the final path did not fit, else its length.
// path and output may be the same buffer.
FinalPathResult query_final_path(const char16_t *path, char16_t *output, size_t capacity,
                                 size_t *length);
// The short form of a path, with the semantics of GetShortPathNameW: the length without
// terminator when it fits in size, else the size needed with terminator; 0 on failure. output may
// be null when size is 0.
size_t get_short_path(const char16_t *path, char16_t *output, size_t size);

// ---- Files and directories -------------------------------------------------------------------------

struct PlatformRunDirectory;
// A run directory that claim_run_directory made ours: the tree calls below take it, and reach
// what lies at and below its path through the layer's own open handles of it (the directory as
// claimed, and the few directories below it that a walk goes into), instead of resolving each
// path whole. A path outside it, or the empty value (NO_RUN_DIRECTORY), goes whole to the
// system. Copies name the same claim, which lasts until release_run_directory, so that the
// main thread and a console event's thread may both pass it.
struct RunDirectory {
  PlatformRunDirectory *claim = nullptr;
};
constexpr RunDirectory NO_RUN_DIRECTORY{};

// True for a path that names a drive itself ("X:" on Windows), which exists without being made;
// POSIX has none.
bool is_drive_designator(const char16_t *path);

enum class DirectoryCreation { created, already_exists, failed };
// POSIX: mode 0700; an existing path counts as already existing only when it is a real directory
// owned by this user with no access for others.
DirectoryCreation create_directory(RunDirectory run, const char16_t *path);

enum class RunDirectoryClaim { claimed, failed, taken, shared };
// Makes the run directory, before anything is unpacked into it. `claimed`: it was made, or a
// directory of ours stood there already, and *run names the claim. `failed`: it cannot be made
// (last_system_error() set; the directory above it may be missing). `taken`: something else
// stands at its name.
// POSIX: the directory must be a real directory of this user's with no access for others, and
// `shared` comes back, with nothing made, when another user could rename or replace entries in
// the temporary directory or in any directory or link on the way to it. Through the claim,
// every tree call on a path at or inside the run directory works from a descriptor of it,
// never again through the names above it. Windows: the temporary directory is the user's own;
// this is CreateDirectoryW. Once claimed, the directory is marked in use, inherited
// (mark_directory_in_use), so that no other run's sweep takes it while this run uses it.
// With a record (a path beside the directory, in the same directory; null: none), the record is
// made first, exclusively (anything standing at its name fails it) and never through a link
// (POSIX: mode 0600, from the same checked descriptor of the temporary directory), once per
// process; a record that cannot be made leaves the run without one.
RunDirectoryClaim claim_run_directory(const char16_t *path, const char16_t *record,
                                      RunDirectory *run);
// The run is done with the directory (it goes on in another one): the claim's handles are let
// go, and neither it nor a copy of it may be passed again. The empty value does nothing.
void release_run_directory(RunDirectory run);
// A second claim of the same run directory, for a thread that writes beside the main thread: it
// keeps its own handles of the directories it goes into, behind a lock of its own, so that
// writers on several threads neither wait for one another nor close each other's handles. It
// reaches the directory through the claim's own handles, never its name. Released with
// release_run_directory, before the claim it was made from; the empty value when it cannot be
// had (last_system_error() set).
RunDirectory share_run_directory(RunDirectory run);

struct PlatformFile;
using FileHandle = PlatformFile *;
// Creates or truncates a file for writing. Null on failure. POSIX never follows a link at the
// path (the temporary directory there is shared); Windows opens as CreateFileW does by default.
FileHandle open_file_for_writing(RunDirectory run, const char16_t *path);
// Writes all count bytes, or fails with last_system_error() set (a write that stores nothing
// counts as a full disk).
bool write_file(FileHandle file, const void *data, uint32_t count);
// False when the system reports that the file could not be finished (its last bytes may be lost).
bool close_file(FileHandle file);
// Opens an existing file for reading, never through a link at its name. Null on failure.
FileHandle open_file_for_reading(const char16_t *path);
// Reads up to count bytes; *read is 0 at the end of the file. False on failure.
bool read_file(FileHandle file, void *data, uint32_t count, uint32_t *read);

enum class PathKind { unreadable, file, directory, file_link, directory_link };
// What is at path, without following a link there. `unreadable` when its attributes cannot be read.
PathKind query_path_kind(RunDirectory run, const char16_t *path);
bool delete_file(RunDirectory run, const char16_t *path);
bool remove_directory(RunDirectory run, const char16_t *path);
// Lets an entry be removed that its permissions keep in place: Windows clears a file's or a
// directory's read-only attribute; POSIX gives the owner full access to a directory, so that its
// entries can be listed and deleted. A link is left as it is, and nothing is changed through one.
// False when nothing could be changed.
bool make_removable(RunDirectory run, const char16_t *path);

// ---- Making the unpacked tree ------------------------------------------------------------------

// The tree calls above and below that take a claim reach what lies below the run directory by
// name, relative to open handles of the directories the walk is in (a few, kept with the claim
// in one set, platform/directory_set.h, each reached one step at a time from the run directory
// and never through a link). The walk lets them go when it ends. POSIX removes by name from them
// as well, and lets them go at the start of each removal attempt (its query of the run
// directory) and as a directory is removed; Windows removes by path and lets them go at every
// removal call, since an open handle would keep its directory in place.
void release_walk_directories(RunDirectory run);

struct PlatformListing;
using ListingHandle = PlatformListing *;
// Lists a directory's entries ("." and ".." may be among them). The first entry's name is written
// into name; null when the directory cannot be searched.
ListingHandle open_directory_listing(RunDirectory run, const char16_t *directory, char16_t *name,
                                     size_t capacity);
// The next entry's name; false at the end.
bool next_directory_entry(ListingHandle listing, char16_t *name, size_t capacity);
void close_directory_listing(ListingHandle listing);
// Deletes the entry name (one element, as the listing delivered it) of the listed directory as
// delete_file deletes a path: never a directory, never through a link. When it is not deleted,
// *kind says what the entry is, as query_path_kind would. It is reached from the listing
// itself, with no path resolved again and nothing shared with other threads, so that several
// threads can remove a tree side by side, each from its own listings, and several threads may
// delete names of one open listing at once (large files). POSIX: unlinkat and
// fstatat on the listing's descriptor; Windows: DeleteFileW and GetFileAttributesW of the
// directory's path and the name. A name with a separator, "." or ".." is refused (unreadable).
bool delete_listed_file(ListingHandle listing, const char16_t *name, PathKind *kind);

void sleep_milliseconds(uint32_t milliseconds);

// Tells the system that a range of the read-only payload will not be read again, so that its
// pages need not stay resident (they are read back from the executable if touched after all).
// Only whole pages inside the range are affected.
void release_payload_pages(const void *begin, size_t length);

// ---- The executable's own file (in files.cpp) --------------------------------------------------

// The launcher reads its payload from its own file, at positions, rather than through the image's
// mapping: a file cut short or a medium that fails while the payload is read then makes a read
// fail, where a touch of a page that can no longer be read in would end the process by a fault.
// POSIX reaches the file through /proc/self/exe, which names the very file the process runs even
// once it is renamed or replaced; Windows through the module's file name.

struct PlatformOwnImage;
using OwnImageHandle = PlatformOwnImage *;
// Opens the own file: for reading where its user may read it, else only to tell its size (an
// executable that its user may run but not read). Null when it cannot be opened at all, with
// last_system_error() set.
OwnImageHandle open_own_image();
// Whether the own file was opened for reading.
bool own_image_readable(OwnImageHandle image);
// The own file's size in bytes; false when it cannot be told.
bool query_own_image_size(OwnImageHandle image, uint64_t *size);
// Reads count bytes from offset into buffer; false unless all of them were read (the file ends
// before, or the medium fails). Two threads may read at once.
bool read_own_image(OwnImageHandle image, uint64_t offset, void *buffer, size_t count);
void close_own_image(OwnImageHandle image);

// ---- Threads ------------------------------------------------------------------------------------

// The payload walk decodes on a second thread while the main thread writes the files, and the
// check of a cached directory asks a large tree's files on several. These are the few calls
// they need: a thread, and one monitor (a lock with one condition) to hand work across.

// The processors this process may run on (its affinity, where the system has one); at least 1.
unsigned processor_count();

struct PlatformThread;
using ThreadHandle = PlatformThread *;
// Runs body(argument) on a new thread; null when no thread can be started.
ThreadHandle start_thread(void (*body)(void *argument), void *argument);
// Waits until the thread's body has returned, then releases the handle.
void join_thread(ThreadHandle thread);

struct PlatformMonitor;
using MonitorHandle = PlatformMonitor *;
// Null when it cannot be made.
MonitorHandle create_monitor();
void free_monitor(MonitorHandle monitor);
void enter_monitor(MonitorHandle monitor);
void leave_monitor(MonitorHandle monitor);
// Inside the monitor: leaves it, sleeps until woken (or spuriously) and enters it again.
void wait_in_monitor(MonitorHandle monitor);
// Wakes every thread waiting in the monitor.
void wake_monitor(MonitorHandle monitor);

// ---- Directories in use, publishing and sweeping -------------------------------------------------

// A mark that a directory is in use by this process. Every instance holds one on the directory
// it runs from, so that another process can tell whether anyone still uses it without guessing
// from process ids. POSIX: a shared flock on a descriptor of the directory; Windows: a handle of
// the directory opened for listing and sharing everything, deletion included, so that it never
// keeps the directory itself from being removed. The launcher's mark is inherited by the
// processes it starts (and theirs), so a hosting instance keeps the directory marked even when
// its launcher is killed before the instance marks it itself.
struct PlatformDirectoryMark;
using DirectoryMark = PlatformDirectoryMark *;
// Null when the directory cannot be opened or is being taken for removal.
DirectoryMark mark_directory_in_use(const char16_t *directory, bool inherited);
void release_directory_mark(DirectoryMark mark);

enum class DirectoryUse { unused, in_use, unavailable };
// Takes a directory for removal: `unused` when no process marks it in use, and then *mark keeps
// new users out until it is released (POSIX: an exclusive flock; Windows: a handle that shares
// no listing). `unavailable`: the directory cannot be opened (gone, or not a directory).
DirectoryUse take_directory_for_removal(const char16_t *directory, DirectoryMark *mark);

// True when path is a directory of this user's own that nobody else can enter, never a link
// (POSIX: a real directory, owned by this user, no access for group or others; Windows: a
// directory that is no reparse point), with its last modification as a FILETIME.
bool inspect_private_directory(const char16_t *path, uint64_t *modified);

// ---- Records of run directories (files.cpp; POSIX: files_claim.cpp) -----------------------------

// The proof that a run of this product made a directory of the temporary directory: a file
// beside it that claim_run_directory makes before the directory, when it is given one, and that
// goes when the run is done with the directory. A killed run's directory is removed only where
// its record stands.

// Done with the run directory: remove (it is gone) deletes the record; else it stays for a
// later run's sweep (the directory could not be removed). Either way the record is the
// process's no more. A record not given up so is deleted by exit_process: a run that ends by
// itself with its directory in place has kept it on purpose (a failure left it to be looked at),
// and no sweep may take it.
void release_run_directory_record(bool remove);
// True when path is a record: a regular file, never a link (POSIX: owned by this user, with no
// other name, so that another user's file or a second name of one of ours proves nothing;
// Windows: no reparse point), with its last modification as a FILETIME.
bool inspect_run_record(const char16_t *path, uint64_t *modified);

// ---- Processes using directories (in_use.cpp) -----------------------------------------------------

// Which of count directories a running process still uses, whatever it did with the marks it
// was given (an application may close the descriptors it inherited, or replace itself by
// another program): in_use[i] for directories[i]. POSIX: a process of this user (this one
// aside) that has a file below a directory mapped or open, or the directory or one below it as
// its working directory or the directory of its program, read from /proc in one pass for all
// directories; mappings and descriptors only of processes started after the oldest directory
// was made (its birth time, where the file system gives one), since nothing of a directory can be
// inherited before it exists; every directory counts as in use when /proc cannot be read. Windows: a file below the directory that cannot be opened
// for writing without sharing (a loaded library, a running program, a file someone has open),
// stopping at the first one; a read-only file is asked only for open handles. A directory that
// cannot be looked at counts as in use.
void find_directories_in_use(const char16_t *const *directories, size_t count, bool *in_use);

// Whether this process started before the directory was made, so that the check above reads only
// its program and working directory: a process that found a directory whole after someone else
// made it while it was starting must not run the application from it in its own process, where
// only its mark would keep the directory. Never on Windows, whose check reads files.
bool started_before_directory(const char16_t *directory);

// ---- Identities of the files below a directory (tree_check.cpp) -----------------------------------

// The identity of the files below a directory, asked relative to it, never through a link at any
// step: POSIX from descriptors of the directories on the way (openat with O_NOFOLLOW, then
// fstatat with AT_SYMLINK_NOFOLLOW); Windows from one listing per directory (a directory handle
// asked for FileIdBothDirectoryInfo), started the first time one of its files is asked and read
// on only as far as the names asked need, where a directory on the way must be no reparse point.
struct PlatformTreeSizes;
using TreeSizes = PlatformTreeSizes *;
// What changes when a file's content is written, truncated, replaced or made anew: its size,
// its last modification and last change (of content or attributes; the system sets it and no
// ordinary call sets it back), both as FILETIMEs, and its file id (POSIX: the inode; Windows:
// the file id of the volume).
struct FileIdentity {
  uint64_t size = 0;
  uint64_t modified = 0;
  uint64_t changed = 0;
  uint64_t file_id = 0;
};
// Null when the directory cannot be opened or is no directory (a link at its name included).
TreeSizes open_tree_sizes(const char16_t *directory);
// The file id of the directory itself, as it was opened.
uint64_t tree_directory_id(TreeSizes tree);
// Whether asking one tree's files from several threads at once, each through its own reader,
// ends sooner than asking them from one: POSIX yes (fstatat scales with the processors);
// Windows no, as measured under Wine, where the listings of several threads queue on its one
// server and the check took longer than on one thread.
bool tree_queries_scale();
// Another reader of the directory that tree opened (the same directory even where its path now
// names another), for a second thread: a reader is used by one thread at a time. Null when none
// can be made.
TreeSizes open_tree_sizes_again(TreeSizes tree);
// relative: names separated by path_separator(). False when no regular file stands there.
bool query_tree_file(TreeSizes tree, const char16_t *relative, FileIdentity *identity);
void close_tree_sizes(TreeSizes tree);

// ---- Directories in use, publishing and sweeping (continued) -------------------------------------

enum class DirectoryRename { renamed, target_exists, failed };
// Renames a directory (or moves a link, as a link) within one directory, atomically, never
// replacing what stands at the new name.
DirectoryRename rename_directory(const char16_t *from, const char16_t *to);

// The user's cache folder (Windows: %LOCALAPPDATA% when it names an absolute path, else the
// local application data folder; POSIX: $XDG_CACHE_HOME, else $HOME/.cache), and the name of
// the product's folder in it, spelled as each system's folders usually are.
bool get_user_cache_directory(char16_t *output, size_t capacity);
const char16_t *product_cache_folder_name();

// claim_run_directory marks the run directory in use (inherited) as soon as it is claimed; the
// mark ends with the process, or here, before the run removes the directory itself.
void release_run_directory_mark();

// Why what stands at path is no private directory of this user's, for a message (POSIX; Windows
// knows links, other kinds and missing ones only, and says `none` for any directory).
enum class PrivacyFault {
  none,
  missing,
  unexaminable,
  link,
  not_directory,
  other_owner,
  others_can_write,
  others_can_read,
  others_can_enter
};
PrivacyFault private_directory_fault(const char16_t *path);

// Makes the directory, or accepts the one standing there, only when it is this user's private
// directory (POSIX: the same checks as claim_run_directory: mode 0700, owned by this user, never
// a link, nobody else can replace entries on the way to it), without making it the run
// directory. Windows: CreateDirectoryW, and an existing directory that is no reparse point.
RunDirectoryClaim claim_private_directory(const char16_t *path);

// ---- Processes --------------------------------------------------------------------------------------

struct PlatformProcess;
using ProcessHandle = PlatformProcess *;

constexpr uint32_t WAIT_WITHOUT_LIMIT = 0xFFFFFFFFu;

// Opens a process for querying; null when there is no such process or it cannot be opened.
ProcessHandle open_process_for_query(uint32_t process_id);
// The image path of an opened process (semantics of K32GetModuleFileNameExW: units stored, 0 on
// failure).
size_t get_process_image_path(ProcessHandle process, char16_t *buffer, size_t size);
// True when the process with this id is the one that started this process and still holds the
// id (it has not ended and handed the id on). Kept by the system, so no process can inherit it.
bool is_parent_process(uint32_t process_id);

// The launcher's own command line split by the system's rules (CommandLineToArgvW); on POSIX the
// original argument vector. The array belongs to the system and is never released.
char16_t **split_own_command_line(int *count);

enum class ChildStart { started, failed, command_line_too_long };
// Starts the hosting instance from the executable with inherited standard handles, environment
// and current directory, and stores it in *child. Its argument 0 is the executable path, followed
// by the count arguments given. Windows quotes them into one command line
// (platform/command_line.h) and gives `command_line_too_long`, starting nothing, when that line
// would pass the system's limit; POSIX passes them as the argument vector, empty ones dropped.
// `failed` with last_system_error() set.
ChildStart start_child_process(const char16_t *executable_path, char16_t *const *arguments,
                               int count, ProcessHandle *child);
// True when the process has ended within the time (WAIT_OBJECT_0); false on timeout or failure.
bool wait_for_process(ProcessHandle process, uint32_t milliseconds);
bool get_process_exit_code(ProcessHandle process, uint32_t *exit_code);
void terminate_process(ProcessHandle process, uint32_t exit_code);
void close_process(ProcessHandle process);
// The process's id, for the trace.
uint32_t process_id_of(ProcessHandle process);

// ---- Console control events ---------------------------------------------------------------------

// The values are those of Windows. POSIX maps SIGINT to ctrl_c, SIGHUP to close and SIGTERM to
// shutdown, handles them on a thread of its own, and after the handler returns ends the process as
// the signal would have. A signal that the process inherited as ignored (nohup, a shell's
// trap '' INT) is left ignored and never becomes an event, as Windows leaves an inherited ignore
// of Ctrl+C in place.
enum class ConsoleEvent : uint32_t {
  ctrl_c = 0,
  ctrl_break = 1,
  close = 2,
  log_off = 5,
  shutdown = 6
};
using ConsoleHandler = void (*)(ConsoleEvent event);
bool register_console_control_handler(ConsoleHandler handler);
// For a thread other than the handler's, once the handler has taken an event: waits until the
// event's ending (POSIX: as the signal; Windows: the default handling after the handler) ends
// the process. Never returns.
[[noreturn]] void wait_for_console_event_ending();
// Passes an event on to a running hosting instance where the system does not (POSIX: SIGHUP and
// SIGTERM are forwarded; on Windows the console delivers events to every process attached to it).
void forward_console_event(ProcessHandle process, ConsoleEvent event);

// ---- Hosting in the launcher's own process -------------------------------------------------------

// A warm start of the cached mode runs the application in the launcher's process, with what a
// hosting instance would have been given.

// In place of register_console_control_handler, which must not have been called: the console
// handling that a hosting instance starts with. POSIX: no signal blocked and SIGPIPE's default
// action; SIGINT, SIGTERM and SIGHUP keep what the process was started with (the default action,
// or ignored). Windows: the default handling, which the process has already.
void take_hosting_console_handling();

// ---- Hosting the main library -------------------------------------------------------------------

// Takes the current directory out of the library search order (SetDllDirectoryW with "").
void remove_current_directory_from_library_search();
// Adds a directory to the process's library search list (AddDllDirectory). POSIX finds
// dependencies through the main library's own run path; there the directory names the place
// whose libraries load_library prefers to any that LD_LIBRARY_PATH names.
void add_library_directory(const char16_t *directory);

struct PlatformLibrary;
using LibraryHandle = PlatformLibrary *;
struct PlatformEntry;
using ApplicationEntry = PlatformEntry *;
// Loads a library by its full path; dependencies come from its own directory, the added
// directories and the system's library location only. Null on failure, with last_system_error()
// set (POSIX: the loader's message is kept for system_error_text).
LibraryHandle load_library(const char16_t *path);
// After load_library failed: the first library that the main library needs, directly or through
// a library of the directory, and that can be found neither in the main library's directory,
// the added directory nor the system's (missing), with the library that needs it (needed_by),
// both as file names. Windows reads the import tables, since its loader's message names no file;
// POSIX gives false, its loader's message names the library already.
bool find_missing_dependency(const char16_t *main_library_path, const char16_t *directory,
                             char16_t *missing, char16_t *needed_by, size_t capacity);
// The application entry: ordinal 1 on Windows, the symbol ombrix_main on POSIX. Null if missing.
ApplicationEntry find_application_entry(LibraryHandle library);
// Calls the entry with the argument vector and the library path, in the entry's native form.
int call_application_entry(ApplicationEntry entry, int argc, char16_t **argv,
                           const char16_t *library_path);
