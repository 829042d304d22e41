/*
 * Starts the packed applications for the integration tests and turns what they leave behind into
 * values a test can compare. start() builds environment and arguments from a Launch and hands them
 * to spawn(), which forks a process group with its output going to numbered files in the
 * Workspace; finish() waits for that process and reads the files into an Outcome; run() joins the
 * two and repeats a run that Wine itself failed to start. Linux applications are executed
 * directly, Windows ones through Wine and a driver whose result file carries the exit code. A
 * Report then parses the captured stdout. The Workspace must outlive its runs, since it owns their
 * files and ends groups still running.
 */
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace fs = std::filesystem;

namespace it {

// The name is more than a label: it is the subdirectory in app_path() and payload_source(), the
// packer's --target value and a part of test names, so it has to match the build's layout.
const Target LINUX{Os::linux_os, "linux"};
const Target WINDOWS{Os::windows_os, "windows"};

std::string target_name(const testing::TestParamInfo<Target> &info) { return info.param.name; }

// ---- Build products ------------------------------------------------------------------------------

static std::string env_or(const char *name, const std::string &fallback);

// OMBRIX_IT_APPS_DIR runs the suite against applications packed elsewhere.
std::string app_path(const Target &target, const std::string &name) {
  // The quoted name is looked up in the environment at run time, the bare one is the macro
  // compiled in as the default. For WINDOWS and "basic" the result is
  // "<directory>/windows/basic.exe".
  return env_or("OMBRIX_IT_APPS_DIR", OMBRIX_IT_APPS_DIR) + "/" + target.name + "/" + name +
         (target.windows() ? ".exe" : "");
}

bool applications_from_elsewhere() {
  // The same test as in env_or(), so this is true exactly when app_path() takes its directory from
  // the environment; a variable set to nothing counts as unset.
  const char *value = std::getenv("OMBRIX_IT_APPS_DIR");
  return value != nullptr && *value != 0;
}

std::string payload_source(const Target &target, const std::string &name) {
  // Not redirected by OMBRIX_IT_APPS_DIR: expected contents come from this build's payloads even
  // when the applications were packed elsewhere.
  return std::string(OMBRIX_IT_PAYLOADS_DIR) + "/" + target.name + "/" + name;
}

std::string main_library_name(const Target &target, const std::string &variant) {
  // An empty variant gives "libombrix_fixture.so" or "ombrix_fixture.dll"; a variant "x" gives
  // "libombrix_fixture_x.so" or "ombrix_fixture_x.dll".
  std::string base = variant.empty() ? "ombrix_fixture" : "ombrix_fixture_" + variant;
  return target.windows() ? base + ".dll" : "lib" + base + ".so";
}

// Packs the main library of "basic" together with count one-byte files and returns the
// executable's path. On failure the result is empty and *why says what went wrong, so callers test
// the result before they launch it.
std::string pack_many_files(const Target &target, Workspace &workspace, int count, std::string *why,
                            const std::vector<std::string> &options) {
#ifndef OMBRIX_IT_PACK
  *why = "the packer is not part of this build";
  return "";
#else
  std::string directory = workspace.path("many_files.payload");
  fs::create_directories(directory);
  std::string main_name = main_library_name(target, "");
  // copy_file() throws when the destination exists, and the directory name is fixed, so a
  // workspace has room for one such payload.
  fs::copy_file(payload_source(target, "basic") + "/" + main_name, directory + "/" + main_name);
  char name[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "/file%06d", i);
    // The temporary stream closes at the end of the statement, so no descriptor stays open however
    // large count is. A count of 3 makes file000000 to file000002.
    std::ofstream(directory + name, std::ios::binary) << "x";
  }
  std::string output = workspace.path(target.windows() ? "many_files.exe" : "many_files");
  std::string log = workspace.path("many_files.pack.log");
  std::vector<std::string> arguments = {OMBRIX_IT_PACK, "--target", target.name, "--level", "1"};
  // The caller's options go in after the fixed ones and before the positional arguments: the
  // payload directory and the main library's name.
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.insert(arguments.end(), {directory, main_name, "-o", output});
  bool packed = run_packer(arguments, log);
  // A zero status alone is not enough; the output has to exist too. Either way the packer's log
  // becomes the reason given to the test.
  if (!packed || !fs::exists(output)) {
    *why = "packing failed: " + read_text(log);
    return "";
  }
  return output;
#endif
}

bool run_packer(const std::vector<std::string> &arguments, const std::string &log) {
  std::string command;
  // Single quotes keep spaces, dollar signs and backslashes literal in the shell. The arguments
  // and the log path must therefore contain no single quote themselves.
  for (const std::string &argument : arguments) command += "'" + argument + "' ";
  // The order matters: stdout is pointed at the log first, then stderr is made a copy of it, so
  // both streams end up in the log.
  command += ">'" + log + "' 2>&1";
  return std::system(command.c_str()) == 0;
}

std::string dependency_library(const Target &target) {
  if (target.windows()) return windows_tool("ombrix_fixture_dep.dll");
  return std::string(OMBRIX_IT_FIXTURE_LIB_DIR) + "/libombrix_fixture_dep.so";
}

std::string windows_tool(const std::string &name) {
  return std::string(OMBRIX_IT_WINDOWS_BIN) + "/" + name;
}

static std::string env_or(const char *name, const std::string &fallback) {
  // A variable that is set but empty falls back as well, so a script can pass one through without
  // a value.
  const char *value = std::getenv(name);
  return value != nullptr && *value != 0 ? std::string(value) : fallback;
}

std::string wine_program() { return env_or("WINE", "/usr/lib/wine/wine64"); }
static std::string wine_server() { return env_or("WINESERVER", "/usr/lib/wine/wineserver64"); }
std::string wine_prefix() { return env_or("WINEPREFIX", OMBRIX_IT_WINE_PREFIX); }

// Tells whether tests for the target can run here; *why is written only when the answer is false.
// One application, "basic", stands for the whole set. Linux needs nothing more, while Windows also
// needs an executable Wine, a prefix marked as ready and the driver that start() uses.
bool available(const Target &target, std::string *why) {
  std::string basic = app_path(target, "basic");
  if (!fs::exists(basic)) {
    *why =
        "the " + std::string(target.name) + " fixture applications were not built (" + basic + ")";
    return false;
  }
  if (!target.windows()) return true;
  if (access(wine_program().c_str(), X_OK) != 0) {
    *why = "Wine is not installed (" + wine_program() + "); scripts/setup.sh installs it";
    return false;
  }
  if (!fs::exists(wine_prefix() + "/.ombrix-ready")) {
    *why = "no Wine prefix at " + wine_prefix() + "; run the suite through scripts/test.sh";
    return false;
  }
  if (!fs::exists(windows_tool("ombrix_run.exe"))) {
    *why = "the Windows test drivers were not built";
    return false;
  }
  return true;
}

// Relies on Wine's Z: drive showing the root of the Linux file system: "/tmp/a" becomes
// "Z:\tmp\a". The path should be absolute, since "a/b" would become "Z:a\b", which is relative to
// the drive's current directory.
std::string windows_path(const std::string &unix_path) {
  std::string out = "Z:";
  for (char c : unix_path) out += c == '/' ? '\\' : c;
  return out;
}

// The reverse of windows_path(). Only a leading Z: is dropped; a path on another drive keeps its
// letter, so "C:\x" becomes "C:/x" and names nothing in the Linux file system.
std::string unix_path(const std::string &windows_path) {
  std::string rest = windows_path;
  if (rest.size() >= 2 && (rest[0] == 'Z' || rest[0] == 'z') && rest[1] == ':')
    rest = rest.substr(2);
  for (char &c : rest)
    if (c == '\\') c = '/';
  return rest;
}

// Quotes one argument by the usual Windows parsing rules, where a backslash is special only in a
// run that ends at a double quote. An empty argument needs its quotes, or it would vanish from the
// command line.
std::string quote_windows_argument(const std::string &argument) {
  if (argument.empty()) return "\"\"";
  if (argument.find_first_of(" \t\n\v\"") == std::string::npos) return argument;
  std::string out = "\"";
  size_t backslashes = 0;
  // Backslashes are counted, not copied, until the next character shows what they mean. Before an
  // ordinary character they go out unchanged; before a quote n of them become 2n + 1, so a\"b,
  // with one backslash, turns into "a\\\"b".
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  // The closing quote follows this last run, so it is doubled: without that, the final backslash
  // of "a b\" would escape the quote and the argument would run on.
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

// ---- Files -------------------------------------------------------------------------------------------

std::string read_text(const std::string &path) {
  // A file that is missing or cannot be opened reads as empty, and no error is reported.
  // process_gone() and the polling helpers build on that. Reading to the end of the stream also
  // suits files in /proc, whose reported size is 0.
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_text(const std::string &path, const std::string &text) {
  // The stream is closed on return, so a process started afterwards can read the text. A failed
  // write is not reported.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

testing::AssertionResult wait_for_file_text(const std::string &path, const std::string &text,
                                            int timeout_ms, pid_t writer) {
  // Polls every 10 ms until the file contains the text anywhere, the writer has ended or the time
  // is up. With NO_PROCESS as the writer only the time limit ends a fruitless wait.
  auto begun = std::chrono::steady_clock::now();
  auto deadline = begun + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Taken before the read: what the writer wrote just before its end is still seen.
    bool ended = writer != NO_PROCESS && process_gone(writer);
    std::string held = read_text(path);
    if (held.find(text) != std::string::npos) return testing::AssertionSuccess();
    // Looked at only after the file was read and searched, so even a timeout of 0 gets one full
    // check and text that arrived in time wins over the deadline.
    bool late = std::chrono::steady_clock::now() >= deadline;
    if (ended || late) {
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - begun)
                        .count();
      // Caps the excerpt in the failure message; a longer file is cut at 2000 bytes and marked
      // with dots.
      constexpr size_t SHOWN = 2000;
      testing::AssertionResult failure = testing::AssertionFailure();
      failure << "waited " << waited << " ms for \"" << text << "\" in " << path << ": ";
      if (ended)
        failure << "process " << writer << " ended without writing it";
      else
        failure << "not there within " << timeout_ms << " ms";
      failure << "; the file holds \"" << held.substr(0, SHOWN)
              << (held.size() > SHOWN ? "\"..." : "\"") << "\n";
      return failure;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool process_gone(pid_t pid) {
  // The state letter stands two characters after the parenthesis that closes the process name. The
  // name may itself hold spaces and parentheses, hence the search from the end: in "42 (a) b) Z 1"
  // the last one leads to Z.
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // No stat file means no such process. A zombie counts as gone too, so a child of the tests that
  // has ended but was not yet waited for does not hold up a wait.
  if (stat.empty()) return true;
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
         stat[close + 2] == 'X';
}

void without_leak_checking(Launch *launch) {
  const char *options = std::getenv("ASAN_OPTIONS");
  // The change replaces the inherited variable, so the old options are repeated in full, and the
  // addition comes last because a later option overrides an earlier one. Without ASAN_OPTIONS
  // nothing is changed.
  if (options != nullptr)
    launch->env.emplace_back("ASAN_OPTIONS", std::string(options) + ":detect_leaks=0");
}

bool eventually(const std::function<bool()> &condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts. The condition can thus be called twice in a row and must bear repetition.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool kill_until_gone(pid_t pid) {
  // SIGKILL takes effect some time after kill() returns, hence the wait. The result of kill() is
  // not needed, since a process that had already ended satisfies process_gone() at once.
  kill(pid, SIGKILL);
  return eventually([pid] { return process_gone(pid); });
}

pid_t pid_in_marker(const std::string &marker) {
  std::string text = read_text(marker);
  size_t at = text.find("running ");
  // 8 is the length of "running ", so "running 123" gives 123. A marker that does not exist yet
  // reads as empty and gives -1.
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::atol(text.c_str() + at + 8));
}

pid_t wait_for_process(const std::string &command_line_prefix) {
  pid_t found = -1;
  // The assignment inside the condition keeps the pid that ended the wait; when eventually() gives
  // up, found is still -1.
  eventually([&] { return (found = find_process(command_line_prefix)) != -1; });
  return found;
}

pid_t launcher_process(const Target &target, const Running &running, const std::string &tag) {
  // On Linux the process that spawn() forked becomes the launcher itself. Under Wine that pid
  // belongs to the driver, so the launcher is searched for by the start of its command line, which
  // the test must have made begin with tag.
  return target.windows() ? wait_for_process(tag) : running.pid;
}

std::string wait_for_created_directory(int inotify, int timeout_ms) {
  // The limit covers the whole wait, not each poll: events that do not match use up the same time.
  // The caller must have set the watch before the directory can appear, or its event is missed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The events are read in place through a cast pointer, so the buffer needs their alignment.
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd ready = {inotify, POLLIN, 0};
    if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) != 1) return "";
    ssize_t got = read(inotify, buffer, sizeof buffer);
    for (ssize_t at = 0; at < got;) {
      auto *event = reinterpret_cast<inotify_event *>(buffer + at);
      // One read can return several events, each a header followed by len bytes of padded name. An
      // event without a name concerns the watched directory itself and is skipped. Returning at
      // the first match drops the rest of the buffer, so a later call will not see those events.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_ISDIR) && event->len > 0) return event->name;
    }
  }
}

std::vector<std::string> names_in(const std::string &directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto &entry : fs::directory_iterator(directory, error))
    names.push_back(entry.path().filename().string());
  // Directory order is arbitrary; sorting lets tests compare whole lists. A directory that does
  // not exist gives an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

// ---- Workspace ---------------------------------------------------------------------------------------

Workspace::Workspace() {
  std::string base = env_or("OMBRIX_IT_WORK", fs::temp_directory_path().string());
  std::string pattern = base + "/ombrix-it-XXXXXX";
  // mkdtemp() writes the chosen name over the X characters, so it needs a writable buffer ending
  // in a null character.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + base);
  root_ = buffer.data();
  // A directory of its own below root_, so that leftovers() lists what runs put into their
  // temporary directory and nothing that lies beside it.
  temp_ = root_ + "/temp";
  fs::create_directory(temp_);
}

Workspace::~Workspace() {
  // A test that failed half way leaves its processes behind: end them, and Wine's with them.
  for (pid_t group : groups_) {
    // Only 0 means a child that is still running. A child that finish() already waited for gives
    // -1, and one that has just ended is collected here; both are skipped, so no signal goes to a
    // group id that may have been reused.
    if (waitpid(group, nullptr, WNOHANG) != 0) continue;
    kill(-group, SIGKILL);
    waitpid(group, nullptr, 0);
  }
  // Newest first, so a mount inside another goes before the outer one. It has to happen before
  // remove_all(), which would otherwise descend into the mounted file systems. MNT_DETACH works
  // even while a mount is busy.
  for (auto mount = mounts_.rbegin(); mount != mounts_.rend(); ++mount)
    umount2(mount->c_str(), MNT_DETACH);
  const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
  // After a failed test the directory stays and its path is printed. Outside a running test there
  // is no test info, and the directory is removed.
  if (info != nullptr && info->result()->Failed()) {
    std::fprintf(stderr, "workspace kept for inspection: %s\n", root_.c_str());
    return;
  }
  // The overload with an error code keeps remove_all() from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::vector<std::string> Workspace::leftovers() const {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto &entry : fs::directory_iterator(temp_, error))
    names.push_back(entry.path().filename().string());
  return names;
}

std::vector<std::string> Workspace::run_directories() const {
  std::vector<std::string> names;
  const std::string record = ".ombrix";
  // Leaves out names that end in ".ombrix". The size is compared first because the subtraction is
  // unsigned: for a shorter name it would wrap around and compare() would throw.
  for (const std::string &name : leftovers())
    if (name.size() < record.size() ||
        name.compare(name.size() - record.size(), record.size(), record) != 0)
      names.push_back(name);
  return names;
}

// ---- Processes ---------------------------------------------------------------------------------------

static std::vector<std::string> base_environment(const Target &target, const std::string &temp) {
  // The tests' own environment without what could steer the launcher, plus the target's settings.
  // temp is used for Linux only; a Windows run gets TEMP and TMP through driver_options().
  std::vector<std::string> env;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    std::string item = *entry;
    std::string name = item.substr(0, item.find('='));
    // The launcher's own variables and loader overrides would change what is under test.
    if (name.rfind("OMBRIX_", 0) == 0 || name == "LD_LIBRARY_PATH" || name == "LD_PRELOAD" ||
        name == "TMPDIR" || name == "DISPLAY" || name == "WAYLAND_DISPLAY" ||
        name == "WINEPREFIX" || name == "WINEDEBUG")
      continue;
    env.push_back(item);
  }
  if (target.windows()) {
    env.push_back("WINEPREFIX=" + wine_prefix());
    // Silences Wine's debug messages, which would otherwise mix with the stderr that tests
    // compare.
    env.push_back("WINEDEBUG=-all");
  } else {
    env.push_back("TMPDIR=" + temp);
  }
  return env;
}

static void apply_changes(std::vector<std::string> *env, const std::vector<EnvChange> &changes) {
  for (const EnvChange &change : changes) {
    // With the equals sign in the prefix, a change to HOME leaves a variable such as HOMEDIR
    // alone. Existing entries go first, then the new value is added; a change without a value
    // therefore unsets the variable. For a name given twice the last change wins.
    std::string prefix = change.first + "=";
    for (auto it = env->begin(); it != env->end();)
      it = it->rfind(prefix, 0) == 0 ? env->erase(it) : it + 1;
    if (change.second) env->push_back(prefix + *change.second);
  }
}

// The escaped form the Windows drivers read: "\\" for a backslash, "\xHH" for control units.
std::string escape_for_driver(const std::string &text) {
  std::string out;
  char hex[8];
  // Read as unsigned, so that the bytes of UTF-8 text from 0x80 up are not taken for negative
  // values below 0x20. They pass unchanged, while a tab becomes "\x09".
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

static std::string run_file(Workspace &workspace, int run, const char *kind) {
  // Run 3 has run3.out, run3.err, run3.result and, for a driver, run3.cmdline, so repeated
  // attempts do not overwrite each other's output.
  return workspace.path("run" + std::to_string(run) + "." + kind);
}

static Running spawn(const Target &target, const std::vector<std::string> &argv,
                     const std::vector<std::string> &env, const std::string &cwd,
                     Workspace &workspace, int run, const std::string &exec_file = std::string()) {
  Running running;
  running.target = target;
  running.out_file = run_file(workspace, run, "out");
  running.err_file = run_file(workspace, run, "err");
  running.result_file = run_file(workspace, run, "result");
  // Built before fork(): the test process can have other threads, and a child forked while one of
  // them holds the allocator's lock must not allocate. The pointers borrow from argv and env,
  // which stay alive throughout the call.
  std::vector<char *> argv_pointers, env_pointers;
  for (const std::string &item : argv) argv_pointers.push_back(const_cast<char *>(item.c_str()));
  argv_pointers.push_back(nullptr);
  for (const std::string &item : env) env_pointers.push_back(const_cast<char *>(item.c_str()));
  env_pointers.push_back(nullptr);
  // For Linux the executed file is separate from argv[0], so a test can give the application a
  // different argv[0] than its path.
  std::string program = target.windows() ? wine_program() : exec_file;
  pid_t pid = fork();
  if (pid == 0) {
    // Child and parent both set the group, so it exists before the program runs and before anyone
    // signals it, whichever side is scheduled first. finish() and the Workspace kill the whole
    // group, descendants that stayed in it included.
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    // Files rather than pipes: nobody has to read while the program runs, and it cannot block on a
    // full pipe.
    int out = open(running.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(running.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Status 126 means that the preparation failed, 127 below that execve() did. _exit() leaves
    // out the exit handlers and stream buffers inherited from the test process.
    if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The signal mask and ignored signals survive execve(). Both are reset so that the way the
    // suite was started does not alter how the application reacts to signals.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(number, SIG_DFL);
    execve(program.c_str(), argv_pointers.data(), env_pointers.data());
    _exit(127);
  }
  setpgid(pid, pid);
  running.pid = pid;
  workspace.add_process_group(pid);
  return running;
}

static std::vector<std::string> driver_options(Workspace &workspace, int run, const Launch &launch,
                                               const std::string &cwd) {
  std::vector<std::string> options;
  // raw_temp is passed on untouched so that a test can try odd values; the other two are Linux
  // paths and are translated for the driver.
  std::string temp = launch.raw_temp ? *launch.raw_temp
                                     : windows_path(launch.temp ? *launch.temp : workspace.temp());
  options.insert(options.end(),
                 {"--cwd", windows_path(cwd), "--env", "TEMP=" + temp, "--env", "TMP=" + temp});
  for (const EnvChange &change : launch.env) {
    if (change.second)
      options.insert(options.end(), {"--env", change.first + "=" + *change.second});
    else
      options.insert(options.end(), {"--unset", change.first});
  }
  if (!launch.starter_pid_variable.empty())
    options.insert(options.end(), {"--self-pid", launch.starter_pid_variable});
  std::string program = windows_path(launch.program);
  std::string command_line;
  // A command line given by the test is used as it is and replaces argv0 and args; otherwise each
  // part is quoted on its own, with the program's path as the default first part.
  if (launch.command_line) {
    command_line = *launch.command_line;
  } else {
    command_line = quote_windows_argument(launch.argv0 ? *launch.argv0 : program);
    for (const std::string &arg : launch.args) command_line += " " + quote_windows_argument(arg);
  }
  // Passed in a file and escaped, so that Wine's own quoting of arguments on the way to the driver
  // cannot change the text under test.
  std::string file = run_file(workspace, run, "cmdline");
  write_text(file, escape_for_driver(command_line));
  // With search_program set, the driver is not told the program's path separately and the command
  // line alone names it.
  if (!launch.search_program) options.insert(options.end(), {"--app", program});
  options.insert(options.end(), {"--cmdline-file", windows_path(file)});
  return options;
}

Running start(const Target &target, Workspace &workspace, const Launch &launch) {
  std::string cwd = launch.cwd.empty() ? workspace.root() : launch.cwd;
  std::vector<std::string> env = base_environment(target, launch.raw_temp ? *launch.raw_temp
                                                          : launch.temp   ? *launch.temp
                                                                          : workspace.temp());
  // One number serves the whole run: the path given to the driver and the one finish() reads in
  // spawn()'s Running must name the same result file.
  int run = workspace.next_run();
  if (!target.windows()) {
    std::vector<EnvChange> changes = launch.env;
    // Here the test process is the starter, so its own pid is the value. For Windows the
    // variable's name is handed to the driver instead.
    if (!launch.starter_pid_variable.empty())
      changes.emplace_back(launch.starter_pid_variable, std::to_string(getpid()));
    apply_changes(&env, changes);
    // argv[0] as a shell would give it; the file started is the program.
    std::vector<std::string> argv = {launch.argv0 ? *launch.argv0 : launch.program};
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    return spawn(target, argv, env, cwd, workspace, run, launch.program);
  }
  std::vector<std::string> argv = {wine_program(), windows_tool("ombrix_run.exe"),
                                   windows_path(run_file(workspace, run, "result"))};
  std::vector<std::string> options = driver_options(workspace, run, launch, cwd);
  argv.insert(argv.end(), options.begin(), options.end());
  return spawn(target, argv, env, cwd, workspace, run);
}

Running start_with_console(Workspace &workspace, const Launch &launch, const std::string &mode,
                           const std::string &wait_file, const std::string &wait_text) {
  std::string cwd = launch.cwd.empty() ? workspace.root() : launch.cwd;
  std::vector<std::string> env = base_environment(WINDOWS, workspace.temp());
  int run = workspace.next_run();
  // The console driver takes the result file, the mode, the file to wait for and its text by
  // position, ahead of the options it shares with the plain driver.
  std::vector<std::string> argv = {wine_program(),
                                   windows_tool("ombrix_console_run.exe"),
                                   windows_path(run_file(workspace, run, "result")),
                                   mode,
                                   windows_path(wait_file),
                                   wait_text};
  std::vector<std::string> options = driver_options(workspace, run, launch, cwd);
  argv.insert(argv.end(), options.begin(), options.end());
  return spawn(WINDOWS, argv, env, cwd, workspace, run);
}

// Under load Wine's start of a program now and then fails with its internal error
// (ERROR_INTERNAL_ERROR from ShellExecuteEx, in the words of Wine's own starter) before the
// program has run.
static bool wine_starter_failed(const Outcome &outcome) {
  // All conditions must hold together, so that a program that did run and ended with status 1 is
  // not started again.
  return outcome.exited && outcome.code == 1 && !outcome.timed_out && outcome.err.empty() &&
         outcome.out.rfind("Application could not be started", 0) == 0 &&
         outcome.out.find("ShellExecuteEx failed: Internal error.") != std::string::npos;
}

Outcome run_wine(Workspace &workspace, const std::vector<std::string> &arguments, int timeout_ms) {
  std::vector<std::string> argv = {wine_program()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  for (int attempt = 1;; ++attempt) {
    int run = workspace.next_run();
    Running running = spawn(WINDOWS, argv, base_environment(WINDOWS, workspace.temp()),
                            workspace.root(), workspace, run);
    running.result_file.clear();  // no driver: the status is the Linux process's own
    Outcome outcome = finish(running, timeout_ms);
    // The third outcome is returned whatever it is, so a lasting failure of Wine reaches the test.
    // arguments must not be empty, as its first item is printed here.
    if (attempt == 3 || !wine_starter_failed(outcome)) return outcome;
    std::fprintf(stderr, "Wine did not start %s (%s); trying again\n", arguments[0].c_str(),
                 outcome.out.c_str());
  }
}

Running start_wine(Workspace &workspace, const std::vector<std::string> &arguments,
                   const std::vector<EnvChange> &env, const std::string &result_file) {
  std::vector<std::string> argv = {wine_program()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environment = base_environment(WINDOWS, workspace.temp());
  apply_changes(&environment, env);
  Running running =
      spawn(WINDOWS, argv, environment, workspace.root(), workspace, workspace.next_run());
  // Replaces the file name chosen by spawn(). With an empty one finish() reports the Linux
  // process's own status; otherwise it looks for the exit code in the caller's file.
  running.result_file = result_file;
  return running;
}

pid_t find_process(const std::string &command_line_prefix) {
  std::error_code error;
  // Searches the processes of the whole machine and returns the first match, so the prefix has to
  // be particular to one run. A process that ends during the scan reads as an empty command line
  // and does not match a prefix with text in it.
  for (const auto &entry : fs::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command_line = read_text(entry.path().string() + "/cmdline");
    // Wine shows a Windows command line split into NUL-separated words.
    for (char &c : command_line)
      if (c == '\0') c = ' ';
    if (command_line.rfind(command_line_prefix, 0) == 0 && !process_gone(std::stoi(name)))
      return std::stoi(name);
  }
  return -1;
}

static void end_wine_processes() {
  // Ends the server of this prefix and with it every Windows process running there, including
  // those of other tests that share the prefix at that moment.
  std::string command = "'" + wine_server() + "' -k </dev/null >/dev/null 2>&1";
  std::string prefix = "WINEPREFIX='" + wine_prefix() + "' ";
  if (std::system((prefix + command).c_str()) != 0) {
    // Nothing more can be done here; the timeout is reported anyway.
  }
}

Outcome finish(Running &running, int timeout_ms) {
  Outcome outcome;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    // Polled without blocking so that the deadline can be checked. This collects the child, so a
    // Running is finished once.
    pid_t done = waitpid(running.pid, &status, WNOHANG);
    if (done == running.pid) break;
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome.timed_out = true;
      kill(-running.pid, SIGKILL);
      // Killing the Linux process leaves its Windows children running.
      if (running.target.windows()) end_wine_processes();
      // After SIGKILL a blocking wait is short, and it leaves no zombie for the Workspace to deal
      // with.
      waitpid(running.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  running.finished = true;
  outcome.out = read_text(running.out_file);
  outcome.err = read_text(running.err_file);
  // The output was read before this return, so a timed-out run still shows how far it came.
  if (outcome.timed_out) return outcome;
  if (!running.target.windows() || running.result_file.empty()) {
    outcome.exited = WIFEXITED(status);
    outcome.code = outcome.exited ? static_cast<uint32_t>(WEXITSTATUS(status)) : 0;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return outcome;
  }
  // The result file comes first and the driver's own end last. When the driver wrote nothing, the
  // text starts with "(the driver", which wine_failed_to_start() looks for, so the two wordings
  // belong together.
  outcome.detail = read_text(running.result_file) + "(the driver " +
                   (WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status))
                                      : "was ended by signal " + std::to_string(WTERMSIG(status))) +
                   ")";
  // The code is taken from the text because a Linux wait status keeps only 8 bits: 256 would
  // arrive as 0. 10 is the length of "exit_code=". Without that entry no exit is recorded here.
  size_t at = outcome.detail.find("exit_code=");
  if (at != std::string::npos) {
    outcome.exited = true;
    outcome.code =
        static_cast<uint32_t>(std::strtoul(outcome.detail.c_str() + at + 10, nullptr, 10));
  }
  return outcome;
}

// Under load Wine now and then fails to start a process at all (the driver does not run, or its
// CreateProcessW fails with ERROR_INTERNAL_ERROR) before anything of the launcher has run.
static bool wine_failed_to_start(const Outcome &outcome) {
  // Any output proves that something ran, and repeating such a run could hide a real failure.
  if (outcome.exited || outcome.timed_out || !outcome.out.empty() || !outcome.err.empty())
    return false;
  return outcome.detail.rfind("(the driver", 0) == 0 ||
         outcome.detail.rfind("start_error=1359\n", 0) == 0;
}

// The same failure one step later: the launcher ran and unpacked, but Wine's CreateProcessW of the
// hosting instance failed with ERROR_INTERNAL_ERROR, so the application never ran. Only this exact
// outcome counts: status 2, the launcher's one message for that code, nothing on stdout.
static bool wine_failed_to_start_the_hosting_instance(const Outcome &outcome) {
  // The last condition wants the first newline to be the final character, so stderr is exactly one
  // line. The prefix has matched by then, which rules out an empty text and a wrapped size() - 1.
  return outcome.exited && outcome.code == 2 && !outcome.timed_out && outcome.out.empty() &&
         outcome.err.rfind("Error, couldn't launch child ([Error 1359] ", 0) == 0 &&
         outcome.err.find('\n') == outcome.err.size() - 1;
}

static std::vector<std::string> entries_of(const std::string &directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto &entry : fs::directory_iterator(directory, error))
    names.push_back(entry.path().filename().string());
  return names;
}

Outcome run(const Target &target, Workspace &workspace, const Launch &launch) {
  // The temporary directory as a Linux path, when the test gave one the harness can look into.
  std::string temp = launch.raw_temp ? std::string()
                     : launch.temp   ? *launch.temp
                                     : workspace.temp();
  for (int attempt = 1;; ++attempt) {
    // Remembered for each attempt, so that the clean-up below removes only what the failed attempt
    // added and keeps what the test had placed there.
    std::vector<std::string> before = temp.empty() ? std::vector<std::string>() : entries_of(temp);
    Running running = start(target, workspace, launch);
    Outcome outcome = finish(running, launch.timeout_ms);
    // A Linux outcome is final at once; only Windows runs are repeated, up to three attempts in
    // all.
    if (!target.windows() || attempt == 3) return outcome;
    if (wine_failed_to_start(outcome)) {
      std::fprintf(stderr, "Wine did not start the program (%s); trying again\n",
                   outcome.detail.c_str());
      continue;
    }
    // With raw_temp the harness cannot clear the directory, so this kind of failure is returned
    // instead of repeated.
    if (temp.empty() || !wine_failed_to_start_the_hosting_instance(outcome)) return outcome;
    // The launcher leaves its directory after an error, as it should; the next attempt must not
    // find it there as a leftover of its own.
    for (const std::string &name : entries_of(temp))
      if (std::find(before.begin(), before.end(), name) == before.end()) {
        std::error_code ignored;
        fs::remove_all(temp + "/" + name, ignored);
      }
    std::fprintf(stderr, "Wine did not start the hosting instance (%s); trying again\n",
                 outcome.err.c_str());
  }
}

std::string describe(const Outcome &outcome) {
  // The code is shown in hexadecimal as well, which makes Windows statuses recognisable:
  // 3221225477 is 0xc0000005. The stream is switched back to decimal afterwards.
  std::ostringstream text;
  if (outcome.timed_out) text << "timed out; ";
  if (outcome.exited)
    text << "exit status " << outcome.code << " (0x" << std::hex << outcome.code << std::dec << ")";
  else if (outcome.signal != 0)
    text << "ended by signal " << outcome.signal;
  else
    text << "no exit status";
  if (!outcome.detail.empty()) text << "\ndriver: " << outcome.detail;
  text << "\nstdout:\n" << outcome.out << "\nstderr:\n" << outcome.err;
  return text.str();
}

// ---- The fixture's report ----------------------------------------------------------------------------

static void append_wtf8(std::string &out, uint32_t cp) {
  // Code points come from four hexadecimal digits, so three bytes are enough. Halves of a
  // surrogate pair are encoded one by one, as WTF-8 allows for unpaired ones: D83D becomes ED A0
  // BD.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string unescape(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end is copied as it stands. So is one before an unknown letter or a
    // sequence cut short, in the last branch, after which the following characters are read as
    // ordinary text.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
    } else if (text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (text[i + 1] == 'x' && i + 3 < text.size()) {
      out += static_cast<char>(std::stoul(text.substr(i + 2, 2), nullptr, 16));
      // Together with the loop's own step this passes the four characters of "\x41", which has
      // produced a single "A".
      i += 3;
    } else if (text[i + 1] == 'u' && i + 5 < text.size()) {
      append_wtf8(out, static_cast<uint32_t>(std::stoul(text.substr(i + 2, 4), nullptr, 16)));
      i += 5;
    } else {
      out += text[i];
    }
  }
  return out;
}

Report::Report(const std::string &output) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Split at the first equals sign, so a value may contain more of them; lines without one are
    // ignored. Unescaping comes after the splitting, which lets a value hold an escaped newline or
    // carriage return. Repeated keys are all kept, in printed order.
    size_t equals = line.find('=');
    if (equals != std::string::npos)
      items_.emplace_back(line.substr(0, equals), unescape(line.substr(equals + 1)));
    start = end + 1;
  }
}

bool Report::has(const std::string &key) const {
  for (const auto &item : items_)
    if (item.first == key) return true;
  return false;
}

std::string Report::get(const std::string &key) const {
  // The first value wins. A missing key gives an empty string just as an empty value does; has()
  // tells them apart.
  for (const auto &item : items_)
    if (item.first == key) return item.second;
  return std::string();
}

std::vector<std::string> Report::all(const std::string &key) const {
  std::vector<std::string> values;
  for (const auto &item : items_)
    if (item.first == key) values.push_back(item.second);
  return values;
}

Report Report::child() const {
  Report child;
  for (const auto &item : items_)
    if (item.first.rfind("child.", 0) == 0)
      child.items_.emplace_back(item.first.substr(6), item.second);
  return child;
}

std::string directory_of_printed(const Target &target, const std::string &printed_path) {
  // Converted first, so that one search for a slash serves both targets: "Z:\tmp\a\b.dll" gives
  // "/tmp/a". A path without a slash gives an empty string.
  std::string path = target.windows() ? unix_path(printed_path) : printed_path;
  size_t cut = path.rfind('/');
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

std::string target_directory_of(const Target &target, const Report &report) {
  return directory_of_printed(target, report.get("library_path"));
}

std::string keeping_line(const Target &target, const std::string &named_directory) {
  return "Unpacking into '" + named_directory +
         "'; it stays after the run (OMBRIX_KEEP_UNPACKED=1)." + newline(target);
}

testing::AssertionResult removed_without_leftovers(const Target &target, const Workspace &workspace,
                                                   const Report &report) {
  // An empty directory must be caught before the existence check: nothing exists under an empty
  // path, so a run that printed no report would otherwise pass as cleaned up.
  std::string directory = target_directory_of(target, report);
  if (directory.empty())
    return testing::AssertionFailure() << "the application printed no library path";
  if (fs::exists(directory)) return testing::AssertionFailure() << "still there: " << directory;
  std::vector<std::string> left = workspace.leftovers();
  if (!left.empty())
    return testing::AssertionFailure() << "left in the temporary directory: " << left[0];
  return testing::AssertionSuccess();
}

}  // namespace it
