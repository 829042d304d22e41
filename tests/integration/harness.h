// Running packed fixture applications end to end: natively for the Linux target, under Wine
// (through the driver ombrix_run.exe) for the Windows target. Each test gets a workspace of its
// own whose temp/ directory is the launcher's temporary directory (TMPDIR, or TEMP and TMP given
// to the Windows program by the driver), so that a test can tell that nothing was left behind.
// A failing test keeps its workspace and names it on stderr.
//
// Environment: WINE, WINESERVER and WINEPREFIX as scripts/wine-env.sh exports them (defaults:
// Debian's wine64 and build/wine-prefix); OMBRIX_IT_WORK, where workspaces are made (default: the
// temporary directory); OMBRIX_IT_APPS_DIR, applications packed elsewhere (default: the build's).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace it {

enum class Os { linux_os, windows_os };

struct Target {
  Os os;
  const char *name;
  bool windows() const { return os == Os::windows_os; }
};

inline void PrintTo(const Target &target, std::ostream *out) { *out << target.name; }
// The end of a message line: the Windows C runtime writes its standard streams in text mode.
inline std::string newline(const Target &target) { return target.windows() ? "\r\n" : "\n"; }

extern const Target LINUX;
extern const Target WINDOWS;
std::string target_name(const testing::TestParamInfo<Target> &info);

// True when OMBRIX_IT_APPS_DIR points the suite at applications packed elsewhere (the sanitizer
// builds, whose every start costs many times more than a plain one).
bool applications_from_elsewhere();

// Products of the build.
std::string app_path(const Target &target, const std::string &name);  // apps/<target>/<name>[.exe]
std::string payload_source(const Target &target,
                           const std::string &name);  // payloads/<target>/<name>
std::string main_library_name(const Target &target, const std::string &variant);  // "" plain
std::string dependency_library(const Target &target);                             // built file
std::string windows_tool(const std::string &name);  // build/tests/windows/<name>
// False, with the reason, when the target's applications (or Wine) are not available.
bool available(const Target &target, std::string *why);

#define IT_REQUIRE(target)                                                                         \
  do {                                                                                             \
    std::string it_why_;                                                                           \
    if (!::it::available(target, &it_why_)) GTEST_SKIP() << it_why_;                               \
  } while (0)

// Wine's view of the Linux file system: drive Z: is the root.
std::string windows_path(const std::string &unix_path);
std::string unix_path(const std::string &windows_path);

// Quoting of one argument as a Windows program's command line needs it (the launcher's rules).
std::string quote_windows_argument(const std::string &argument);

class Workspace {
public:
  Workspace();
  ~Workspace();
  Workspace(const Workspace &) = delete;
  Workspace &operator=(const Workspace &) = delete;
  const std::string &root() const { return root_; }
  const std::string &temp() const { return temp_; }
  std::string path(const std::string &relative) const { return root_ + "/" + relative; }
  int next_run() { return ++runs_; }
  // Entries left in temp/ (names), for "nothing was left behind".
  std::vector<std::string> leftovers() const;
  // The entries of temp/ but the run directories' records ("<run directory>.ombrix"): the run
  // directories of runs under way.
  std::vector<std::string> run_directories() const;
  // Registers a mount point to undo at the end, whatever happens.
  void add_mount(const std::string &path) { mounts_.push_back(path); }
  // Registers a started process group to end at the end if it still runs.
  void add_process_group(pid_t group) { groups_.push_back(group); }

private:
  std::string root_;
  std::string temp_;
  int runs_ = 0;
  std::vector<std::string> mounts_;
  std::vector<pid_t> groups_;
};

// The plain fixture and count files of one byte (top level, "file000000" on), packed for the
// target at test time by the build's packer into the workspace (not its temp/): an unpacking
// that lasts as long as a test needs, without a huge fixture in the build. Returns the
// executable's path, or "" with the packer's words in *why. options: more of the packer's.
std::string pack_many_files(const Target &target, Workspace &workspace, int count, std::string *why,
                            const std::vector<std::string> &options = {});
// Runs the packer (its path first) with its output in log; false when it failed.
bool run_packer(const std::vector<std::string> &arguments, const std::string &log);

using EnvChange = std::pair<std::string, std::optional<std::string>>;

struct Launch {
  std::string program;               // file name of the executable (Linux path)
  std::vector<std::string> args;     // arguments 1..n (UTF-8 or raw bytes)
  std::optional<std::string> argv0;  // Linux: argument 0 as invoked (default: program)
  // Windows: the whole command line (default: argv0 or the program's Windows path, then args,
  // quoted); with search_program the driver gives CreateProcessW no application name.
  std::optional<std::string> command_line;
  bool search_program = false;
  std::string cwd;                      // default: the workspace root
  std::optional<std::string> temp;      // default: the workspace's temp/ (a Linux path)
  std::optional<std::string> raw_temp;  // TMPDIR, or TEMP and TMP, exactly as given
  std::vector<EnvChange> env;
  // Set to the id of the process that starts the launcher (Linux: the test; Windows: the driver).
  std::string starter_pid_variable;
  int timeout_ms = 60000;
};

struct Outcome {
  bool timed_out = false;
  bool exited = false;  // Linux: ended through exit; Windows: its exit code could be read
  uint32_t code = 0;    // exit status (Windows: all 32 bits)
  int signal = 0;       // Linux: the signal that ended it
  std::string out, err;
  std::string detail;  // what the driver recorded, for messages
};
std::string describe(const Outcome &outcome);

// A started launcher: the Linux process (wine for Windows), leading a process group of its own.
struct Running {
  Target target;
  pid_t pid = -1;
  std::string out_file, err_file, result_file;
  bool finished = false;
};

Running start(const Target &target, Workspace &workspace, const Launch &launch);
Outcome finish(Running &running, int timeout_ms = 60000);
Outcome run(const Target &target, Workspace &workspace, const Launch &launch);
// Processes of the Windows target: the console driver instead of ombrix_run.exe.
Running start_with_console(Workspace &workspace, const Launch &launch, const std::string &mode,
                           const std::string &wait_file, const std::string &wait_text);

// Wine's loader and the suite's prefix (WINE and WINEPREFIX, else Debian's wine64 and the
// build's prefix).
std::string wine_program();
std::string wine_prefix();

// Runs a Windows program under Wine directly: arguments[0] is its Linux path. The exit status
// is the low 8 bits the shell sees.
Outcome run_wine(Workspace &workspace, const std::vector<std::string> &arguments,
                 int timeout_ms = 60000);
// The same started, with changes to the Wine process's own environment (DISPLAY, say); with a
// driver's result_file, finish() reads the program's exit code from it.
Running start_wine(Workspace &workspace, const std::vector<std::string> &arguments,
                   const std::vector<EnvChange> &env, const std::string &result_file = "");
// The escaped text form the Windows drivers read (see tests/windows/driver_common.h).
std::string escape_for_driver(const std::string &text);
// The Linux process whose command line (as Wine shows a Windows command line) starts with
// prefix; -1 when there is none.
pid_t find_process(const std::string &command_line_prefix);

// The fixture's report: "key=value" lines, values unescaped to bytes ("\uHHHH" as WTF-8).
class Report {
public:
  explicit Report(const std::string &output);
  bool has(const std::string &key) const;
  std::string get(const std::string &key) const;  // "" when absent
  std::vector<std::string> all(const std::string &key) const;
  Report child() const;  // the lines the application's child printed ("child." prefix)
  const std::vector<std::pair<std::string, std::string>> &items() const { return items_; }

private:
  Report() = default;
  std::vector<std::pair<std::string, std::string>> items_;
};
std::string unescape(const std::string &text);

// The directory part of a path printed by the fixture, as a Linux path.
std::string directory_of_printed(const Target &target, const std::string &printed_path);

// The run's target directory, from the library path the fixture printed (a Linux path).
std::string target_directory_of(const Target &target, const Report &report);
// The line that a default-mode run with OMBRIX_KEEP_UNPACKED=1 starts with, naming its run
// directory as the launcher names it (the Windows form for the Windows target).
std::string keeping_line(const Target &target, const std::string &named_directory);
// The target directory is gone and nothing else is left in the workspace's temp/.
testing::AssertionResult removed_without_leftovers(const Target &target, const Workspace &workspace,
                                                   const Report &report);

// What a wait for a file's text watches where the text comes from no process that the test
// holds (a helper that marks on its own time, the test itself).
constexpr pid_t NO_PROCESS = -1;
// Waits until the file at path holds text, at most timeout_ms, and gives up as soon as writer
// (unless NO_PROCESS) has ended without writing it: the file is read once more after the end.
// A failure says what was waited for, how it ended and what the file held.
testing::AssertionResult wait_for_file_text(const std::string &path, const std::string &text,
                                            int timeout_ms, pid_t writer);
std::string read_text(const std::string &path);
void write_text(const std::string &path, const std::string &text);
bool process_gone(pid_t pid);  // no such process, or a zombie
// The leak checker matches its suppressions against names that a symbolizer reads from the
// launcher's file: where that file cannot be read (a module at a very long path, a failing
// medium), leak checking is left off for the launch under the sanitizers.
void without_leak_checking(Launch *launch);

// Waits (bounded, a minute) for a condition that the processes under test bring about.
bool eventually(const std::function<bool()> &condition);
// Kills pid with SIGKILL and waits (bounded) until it is gone.
bool kill_until_gone(pid_t pid);
// The process id the fixture wrote after "running " into its marker; -1 when there is none.
pid_t pid_in_marker(const std::string &marker);
// The Linux process whose command line starts with prefix, waited for (bounded); -1 when none came.
pid_t wait_for_process(const std::string &command_line_prefix);
// The Linux process of the launcher instance (Windows: found by the command line tag it was
// given); -1 when there is none.
pid_t launcher_process(const Target &target, const Running &running, const std::string &tag);
// The name of the next directory made in a directory watched for IN_CREATE through the
// inotify descriptor (a run makes its record there first), waited for; "" when none came.
std::string wait_for_created_directory(int inotify, int timeout_ms);
// The names in a directory, sorted; none when it cannot be read.
std::vector<std::string> names_in(const std::string &directory);

}  // namespace it
