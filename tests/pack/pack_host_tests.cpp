// The packer on both hosts: ombrix-pack.exe under Wine and the Linux ombrix-pack write the same
// bytes for the same tree and options, for both targets, and fail in the same words. Every run
// has a PATH with nothing on it. Also the packer's own wildcard matcher against fnmatch().
#include "pack_test_util.h"

#include "tests/pe/pe_reader.h"
#include "tools/pack/pack.h"

#include <fnmatch.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

using namespace packtest;

namespace {

const std::string WINDOWS_PACK = OMBRIX_PACK_WINDOWS_EXE;
const std::string WINE_PREFIX = OMBRIX_PACK_WINE_PREFIX;
// Starts a program with a command line and environment of its own making (tests/windows).
const std::string RUN_DRIVER = std::string(OMBRIX_PACK_WINDOWS_TEST_BIN) + "/ombrix_run.exe";

std::string wine_loader() {
  const char *loader = std::getenv("WINELOADER");
  if (loader && *loader) return loader;
  for (const char *name : {"wine64", "wine"}) {
    const std::string found = find_in_path(name);
    if (!found.empty()) return found;
  }
  return "";
}

// The path as a Windows program is given it: Wine's drive Z: is the Linux root.
std::string windows_path(const std::string &path) {
  std::string out = "Z:" + path;
  for (char &c : out)
    if (c == '/') c = '\\';
  return out;
}

// One argument of a Windows command line, as the system's argument parsing reads it back.
std::string quote_windows(const std::string &arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

std::string quote_shell(const std::string &arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What a message says once the Windows form of the paths in it is read as the Linux one.
std::string as_linux_message(std::string text) {
  for (size_t at; (at = text.find("Z:/")) != std::string::npos;) text.erase(at, 2);
  return text;
}

void copy_tree(const std::string &from, const std::string &to) {
  make_dirs(to);
  for (const std::string &name : list_dir(from)) {
    struct stat st;
    const std::string source = from + "/" + name;
    if (stat(source.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      copy_tree(source, to + "/" + name);
    else
      write_file(to + "/" + name, read_file(source));
  }
}

class PackHosts : public ::testing::Test {
protected:
  std::string root, wine, no_tools;
  std::string own_temp;  // the temporary directory of runs through the driver

  void SetUp() override {
    wine = wine_loader();
    struct stat st;
    if (!exists(WINDOWS_PACK) || wine.empty() || stat(WINE_PREFIX.c_str(), &st) != 0)
      GTEST_SKIP() << "ombrix-pack.exe or Wine with the build's prefix is missing";
    root = make_scratch_dir();
    no_tools = root + "/no-tools";
    make_dirs(no_tools);
    own_temp = root + "/windows-temp";
    make_dirs(own_temp);
  }
  void TearDown() override {
    if (!root.empty()) remove_tree(root);
  }

  // The sample application of the target with a tree around it, in a directory whose name is
  // not ASCII: subdirectories, one of them deeper than the 260 units of a plain Windows path,
  // an empty file, names outside ASCII and files that --exclude leaves out.
  std::string make_app(const std::string &target) {
    const std::string app = root + "/app-\xCF\x80-" + target;
    copy_tree(target == "windows" ? OMBRIX_PACK_WINDOWS_SAMPLE : OMBRIX_HELLO_APP_DIR, app);
    std::string deep = "deep";
    for (int level = 0; level < 8; ++level)
      deep += "/a-directory-name-of-some-forty-units-" + std::to_string(level);
    write_deep(app, deep + "/leaf.txt", "leaf\n");
    make_dirs(app + "/docs/deep/er");
    make_dirs(app + "/donn\xC3\xA9"
                    "es");
    write_file(app + "/empty.dat", "");
    write_file(app + "/docs/readme.md", "read me\n");
    write_file(app + "/docs/deep/er/notes.txt", pseudo_random(70000, 3));
    write_file(app + "/donn\xC3\xA9"
                     "es/na\xC3\xAFve-\xCF\x80.txt",
               "pi\n");
    write_file(app + "/cache.pyc", pseudo_random(3000, 5));
    write_file(app + "/docs/deep/skip.pyc", "x");
    return app;
  }

  RunResult linux_pack(const std::vector<std::string> &args, const std::string &cwd = "") {
    std::vector<std::string> argv{pack_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {{"PATH", no_tools}}, cwd);
  }

  RunResult windows_pack(const std::vector<std::string> &args, const std::string &cwd = "") {
    std::vector<std::string> argv{wine, WINDOWS_PACK};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(
        argv,
        {{"PATH", no_tools}, {"WINEPREFIX", WINE_PREFIX}, {"WINEDEBUG", "-all"}, {"DISPLAY", ""}},
        cwd);
  }

  // The Wine command that runs ombrix-pack.exe with TEMP and TMP naming own_temp: Wine itself
  // gives a program started from Linux the prefix's temporary directory, which every test
  // shares. The driver writes the exit code to result; on a console of its own it can be told to
  // wait through a Ctrl+C, so that the console (and the terminal behind it) stays until the packer
  // has handled the event.
  std::vector<std::string> private_temp_command(const std::vector<std::string> &args,
                                                const std::string &result,
                                                bool outlive_console_events = false) {
    std::string command_line = quote_windows(windows_path(WINDOWS_PACK));
    for (const std::string &arg : args) command_line += " " + quote_windows(arg);
    std::vector<std::string> command{wine, RUN_DRIVER, windows_path(result)};
    if (outlive_console_events) command.push_back("--outlive-console-events");
    command.insert(command.end(), {"--env", "TEMP=" + windows_path(own_temp), "--env",
                                   "TMP=" + windows_path(own_temp), "--app",
                                   windows_path(WINDOWS_PACK), "--cmdline", command_line});
    return command;
  }

  RunResult run_windows(const std::vector<std::string> &argv) {
    std::vector<std::string> full{wine};
    full.insert(full.end(), argv.begin(), argv.end());
    return run(full, {{"WINEPREFIX", WINE_PREFIX}, {"WINEDEBUG", "-all"}, {"DISPLAY", ""}});
  }
};

// "exit_code=N" from the driver's result file; -1 without one.
int driver_exit_code(const std::string &result) {
  if (!exists(result)) return -1;
  const std::string text = read_file(result);
  const size_t at = text.find("exit_code=");
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 10);
}

struct HostCase {
  const char *name;
  const char *target;
  // "@ICON" stands for the icon file, "@DEPFILE" for a depfile in the output's directory.
  std::vector<std::string> options;
  // Run in the application directory with relative paths (Windows: with '\\'), the main
  // library given by its absolute path.
  bool relative = false;
};

void PrintTo(const HostCase &c, std::ostream *out) { *out << c.name; }

std::string host_case_name(const ::testing::TestParamInfo<HostCase> &info) {
  return info.param.name;
}

// One case of packing options per test, so that the Wine runs of the cases go in parallel.
class PackHostsSameBytes : public PackHosts, public ::testing::WithParamInterface<HostCase> {};

TEST_P(PackHostsSameBytes, BothPackersWriteTheSameBytes) {
  const HostCase &c = GetParam();
  const std::string icon = root + "/given.ico";
  write_file(icon, read_file(OMBRIX_PACK_GIVEN_ICON));
  const bool windows = std::string(c.target) == "windows";
  const std::string app = make_app(c.target);
  const std::string main = windows ? "hello.dll" : "hello.so";
  // The same file name on both sides: --cache names the cache directory after it.
  const std::string name = windows ? "caf\xC3\xA9.exe" : "caf\xC3\xA9";
  const std::string case_dir = "case";
  const std::string dir = root + "/" + case_dir;
  make_dirs(dir + "/linux");
  make_dirs(dir + "/windows");
  std::vector<std::string> linux_args{"--target", c.target, "--threads", "2"};
  std::vector<std::string> windows_args = linux_args;
  for (const std::string &option : c.options) {
    const std::string for_linux = option == "@ICON"      ? icon
                                  : option == "@DEPFILE" ? dir + "/linux/app.d"
                                                         : option;
    linux_args.push_back(for_linux);
    windows_args.push_back(for_linux == option ? option
                           : option == "@ICON" ? windows_path(icon)
                                               : windows_path(dir + "/windows/app.d"));
  }
  std::string cwd;
  if (c.relative) {
    cwd = app;
    linux_args.insert(linux_args.end(),
                      {".", app + "/" + main, "-o", "../" + case_dir + "/linux/" + name});
    windows_args.insert(windows_args.end(), {".", windows_path(app + "/" + main), "-o",
                                             "..\\" + case_dir + "\\windows\\" + name});
  } else {
    linux_args.insert(linux_args.end(), {app, main, "-o", dir + "/linux/" + name});
    windows_args.insert(windows_args.end(),
                        {windows_path(app), main, "-o", windows_path(dir + "/windows/" + name)});
  }
  const RunResult on_linux = linux_pack(linux_args, cwd);
  ASSERT_EQ(on_linux.status, 0) << on_linux.err;
  const RunResult on_windows = windows_pack(windows_args, cwd);
  ASSERT_EQ(on_windows.status, 0) << on_windows.out << on_windows.err;
  EXPECT_EQ(on_windows.err, on_linux.err);
  const std::string linux_bytes = read_file(dir + "/linux/" + name);
  const std::string windows_bytes = read_file(dir + "/windows/" + name);
  EXPECT_EQ(windows_bytes.size(), linux_bytes.size());
  EXPECT_TRUE(windows_bytes == linux_bytes) << "the two executables differ";
  const bool depfile = std::find(c.options.begin(), c.options.end(), "@DEPFILE") != c.options.end();
  EXPECT_EQ(exists(dir + "/windows/app.d"), depfile);
  if (depfile) {
    // The same rule, with the Windows form of the paths and its own output.
    std::string rule = as_linux_message(read_file(dir + "/windows/app.d"));
    const std::string own = dir + "/windows/", other = dir + "/linux/";
    for (size_t at; (at = rule.find(own)) != std::string::npos;)
      rule.replace(at, own.size(), other);
    EXPECT_EQ(rule, read_file(dir + "/linux/app.d"));
    remove_tree(dir + "/linux/app.d");
    remove_tree(dir + "/windows/app.d");
  }
  EXPECT_EQ(list_dir(dir + "/windows").size(), 1u) << "no temporary is left";
}

INSTANTIATE_TEST_SUITE_P(
    PackHosts, PackHostsSameBytes,
    ::testing::Values(HostCase{"linux_defaults_depfile", "linux", {"--depfile", "@DEPFILE"}},
                      HostCase{"linux_cached", "linux", {"--cache"}},
                      HostCase{"linux_excludes_and_level_1",
                               "linux",
                               {"--exclude", "*.pyc", "--exclude", "docs/deep/", "--level", "1"}},
                      HostCase{"linux_one_thread_debug_information",
                               "linux",
                               {"--threads", "0", "--keep-debug-info"}},
                      HostCase{"windows_defaults_depfile", "windows", {"--depfile", "@DEPFILE"}},
                      HostCase{"windows_cached", "windows", {"--cache"}},
                      HostCase{"windows_icon_and_version_information",
                               "windows",
                               {"--icon", "@ICON", "--version-info", "ProductName=Caf\xC3\xA9",
                                "--version-info", "FileVersion=1.2.3"}},
                      HostCase{"windows_console_excludes_level_19",
                               "windows",
                               {"--console", "--exclude", "docs/**", "--level", "19"}},
                      HostCase{"windows_one_thread_debug_information",
                               "windows",
                               {"--threads", "0", "--keep-debug-info"}},
                      HostCase{"linux_relative_paths", "linux", {}, true},
                      HostCase{"windows_relative_paths_cached", "windows", {"--cache"}, true}),
    host_case_name);

// Packing for Windows leaves nothing in the user's temporary directory (TEMP): the payload is
// written straight into the output.
TEST_F(PackHosts, WindowsTargetLeavesNothingInTheTemporaryDirectory) {
  if (!exists(RUN_DRIVER)) GTEST_SKIP() << "the Windows test drivers have not been built";
  const std::string app = make_app("windows");
  const std::string exe = root + "/hello.exe", result = root + "/driver.txt";
  const RunResult r = run(
      private_temp_command(
          {"--target", "windows", windows_path(app), "hello.dll", "-o", windows_path(exe)}, result),
      {{"PATH", no_tools}, {"WINEPREFIX", WINE_PREFIX}, {"WINEDEBUG", "-all"}, {"DISPLAY", ""}});
  ASSERT_EQ(driver_exit_code(result), 0) << r.out << r.err;
  EXPECT_TRUE(exists(exe));
  EXPECT_EQ(list_dir(own_temp), std::vector<std::string>{});
}

// The executables ombrix-pack.exe writes start and run their application: the Windows one under
// Wine, the Linux one natively.
TEST_F(PackHosts, ExecutablesPackedOnWindowsRun) {
  for (const std::string target : {"windows", "linux"}) {
    SCOPED_TRACE(target);
    const bool windows = target == "windows";
    const std::string app = make_app(target);
    const std::string exe = root + (windows ? "/hello.exe" : "/hello");
    const RunResult packed =
        windows_pack({"--target", target, windows_path(app), windows ? "hello.dll" : "hello.so",
                      "-o", windows_path(exe)});
    ASSERT_EQ(packed.status, 0) << packed.err;
    RunResult ran;
    if (windows) {
      ran = run_windows({exe, "one"});
    } else {
      // A file written on Windows has no executable bit; the user sets it where it runs.
      ASSERT_EQ(chmod(exe.c_str(), 0755), 0);
      ran = run({exe, "one"});
    }
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find("Hello from a single-file application."), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("argument 1: one"), std::string::npos) << ran.out;
  }
}

// ombrix-pack.exe lists what the Linux packer lists and extracts the same tree, deep paths and
// names outside ASCII included, from executables of both targets; a damaged one and a destination
// that is not empty are refused in the same words, with nothing left behind.
TEST_F(PackHosts, ListAndExtractOnWindows) {
  for (const std::string target : {"linux", "windows"}) {
    SCOPED_TRACE(target);
    const bool windows = target == "windows";
    const std::string app = make_app(target);
    const std::string exe = root + "/" + target + "/caf\xC3\xA9" + (windows ? ".exe" : "");
    make_dirs(root + "/" + target);
    ASSERT_EQ(linux_pack({"--target", target, "--cache", app, windows ? "hello.dll" : "hello.so",
                          "-o", exe})
                  .status,
              0);
    const RunResult listed_here = linux_pack({"--list", exe});
    ASSERT_EQ(listed_here.status, 0) << listed_here.err;
    const RunResult listed = windows_pack({"--list", windows_path(exe)});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, listed_here.out);

    const std::string dest = root + "/" + target + "/tree";
    const RunResult extracted = windows_pack({"--extract", windows_path(exe), windows_path(dest)});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(read_tree(dest), read_tree(app));
    // An empty directory is filled in the same way.
    const std::string empty = root + "/" + target + "/empty";
    make_dirs(empty);
    EXPECT_EQ(windows_pack({"--extract", windows_path(exe), windows_path(empty)}).status, 0);
    EXPECT_EQ(read_tree(empty), read_tree(app));

    std::string damaged = read_file(exe);
    damaged[find_embedded_record(damaged) + 256 + 16 + 12] ^= 0x20;  // the main library's name
    write_file(root + "/" + target + "/damaged", damaged);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--extract", exe, dest},
          std::vector<std::string>{"--extract", root + "/" + target + "/damaged",
                                   root + "/" + target + "/new"}}) {
      SCOPED_TRACE(args[1]);
      const RunResult here = linux_pack(args);
      const RunResult there = windows_pack({args[0], windows_path(args[1]), windows_path(args[2])});
      EXPECT_EQ(here.status, 1);
      EXPECT_EQ(there.status, 1);
      EXPECT_EQ(as_linux_message(there.err), here.err);
    }
    std::vector<std::string> left = list_dir(root + "/" + target);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{exe.substr(exe.rfind('/') + 1), "damaged", "empty",
                                              "tree"}));
  }
}

// The refusals whose cause the host reports: the same message and status on both.
TEST_F(PackHosts, RefusalsReadTheSameOnBothHosts) {
  const std::string app = make_app("windows");
  write_file(root + "/a-file", "x");
  make_dirs(root + "/elsewhere");
  write_file(root + "/elsewhere/hello.dll", read_file(app + "/hello.dll"));
  make_dirs(root + "/out");
  struct Refusal {
    const char *label;
    std::vector<std::string> args;  // Linux paths; Wine gets their Windows form
    int status;
    const char *says;
  };
  const std::string out = root + "/out/app.exe";
  const std::vector<Refusal> cases{
      {"missing application directory",
       {root + "/missing", "hello.dll", "-o", out},
       1,
       "application directory cannot be opened: No such file or directory"},
      {"output directory missing",
       {app, "hello.dll", "-o", root + "/no-such-dir/app.exe"},
       1,
       "output directory cannot be used: No such file or directory"},
      {"output below a file",
       {app, "hello.dll", "-o", root + "/a-file/app.exe"},
       1,
       "Not a directory"},
      {"output is a directory", {app, "hello.dll", "-o", root + "/out"}, 1, ": is a directory"},
      {"main library outside the directory",
       {app, root + "/elsewhere/hello.dll", "-o", out},
       1,
       "main library lies outside the application directory"},
      {"main library missing", {app, "nothing.dll", "-o", out}, 1, "main library does not exist"},
      {"unknown option", {"--colour", app, "hello.dll", "-o", out}, 2, "unknown option '--colour'"},
  };
  for (const Refusal &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> linux_args{"--target", "windows"}, windows_args{"--target", "windows"};
    for (const std::string &arg : c.args) {
      linux_args.push_back(arg);
      windows_args.push_back(arg.compare(0, root.size(), root) == 0 ? windows_path(arg) : arg);
    }
    const RunResult on_linux = linux_pack(linux_args);
    const RunResult on_windows = windows_pack(windows_args);
    EXPECT_EQ(on_linux.status, c.status) << on_linux.err;
    EXPECT_EQ(on_windows.status, c.status) << on_windows.err;
    EXPECT_NE(on_linux.err.find(c.says), std::string::npos) << on_linux.err;
    EXPECT_EQ(as_linux_message(on_windows.err), on_linux.err);
    EXPECT_EQ(on_windows.out, on_linux.out);
    EXPECT_FALSE(exists(out));
  }
}

// What the user's machine must provide is decided alike on both hosts: the DLLs that Windows
// provides, the Linux base set (and --allow-system), and the payload's library beside a library
// without a run path. Only the Linux host can tell where it has a missing library itself.
TEST_F(PackHosts, DependencyRulesAreTheSameOnBothHosts) {
  const std::string lib_dir = OMBRIX_PACK_FIXTURE_LIB_DIR;
  const std::string app = root + "/app";
  make_dirs(app);
  make_dirs(root + "/out");
  std::string dll =
      read_file(std::string(OMBRIX_PACK_WINDOWS_TEST_BIN) + "/ombrix_fixture_linked.dll");
  const std::string imported = "ombrix_fixture_dep.dll";
  const size_t at = dll.find(imported + '\0');
  ASSERT_NE(at, std::string::npos);
  dll.replace(at, imported.size(), std::string("RstrtMgr.DLL") + std::string(10, '\0'));
  write_file(app + "/main.dll", dll);
  write_file(app + "/libombrix_check_system_dep.so",
             read_file(lib_dir + "/libombrix_check_system_dep.so"));
  write_file(app + "/libombrix_check_no_origin.so",
             read_file(lib_dir + "/libombrix_check_no_origin.so"));
  write_file(app + "/libombrix_fixture_dep.so", read_file(lib_dir + "/libombrix_fixture_dep.so"));
  const std::string out = root + "/out/blob";
  const struct {
    const char *target, *main;
    std::vector<std::string> options;
    int status;
  } cases[] = {
      {"windows", "main.dll", {}, 0},
      {"linux", "libombrix_check_no_origin.so", {}, 0},
      {"linux", "libombrix_check_system_dep.so", {}, 1},
      {"linux", "libombrix_check_system_dep.so", {"--allow-system", "libz.so.1"}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.main);
    std::vector<std::string> linux_args{"--blob-only", "--target", c.target},
        windows_args = linux_args;
    linux_args.insert(linux_args.end(), c.options.begin(), c.options.end());
    windows_args.insert(windows_args.end(), c.options.begin(), c.options.end());
    linux_args.insert(linux_args.end(), {app, c.main, "-o", out});
    windows_args.insert(windows_args.end(), {windows_path(app), c.main, "-o", windows_path(out)});
    const RunResult on_linux = linux_pack(linux_args);
    const RunResult on_windows = windows_pack(windows_args);
    EXPECT_EQ(on_linux.status, c.status) << on_linux.err;
    EXPECT_EQ(on_windows.status, c.status) << on_windows.err;
    if (c.status == 0) continue;
    const std::string says = "/libombrix_check_system_dep.so: needs libz.so.1, which the "
                             "application directory does not carry and which not every Linux "
                             "system has; ";
    const std::string accept = ", or pack with --allow-system libz.so.1 to take it from the "
                               "user's system";
    EXPECT_NE(on_linux.err.find(app + says + "copy /"), std::string::npos) << on_linux.err;
    EXPECT_NE(
        as_linux_message(on_windows.err)
            .find(app + says + "put it beside libombrix_check_system_dep.so, in " + app + accept),
        std::string::npos)
        << on_windows.err;
  }
}

// The progress line goes to a console only: under Wine a program started on a terminal has one,
// and one whose standard error is a file has none.
TEST_F(PackHosts, ProgressOnlyOnAConsole) {
  const std::string script = find_in_path("script");
  if (script.empty()) GTEST_SKIP() << "script(1) is missing";
  const std::string app = make_app("windows");
  const std::vector<std::string> args{"--target",  "windows", windows_path(app),
                                      "hello.dll", "-o",      windows_path(root + "/hello.exe")};
  const RunResult redirected = windows_pack(args);
  ASSERT_EQ(redirected.status, 0) << redirected.err;
  EXPECT_EQ(redirected.err.find("compressing"), std::string::npos) << redirected.err;

  std::string command = "'" + wine + "' '" + WINDOWS_PACK + "'";
  for (const std::string &arg : args) command += " '" + arg + "'";
  const RunResult on_console =
      run({script, "-qec", command, "/dev/null"}, {{"PATH", no_tools},
                                                   {"SHELL", "/bin/sh"},
                                                   {"WINEPREFIX", WINE_PREFIX},
                                                   {"WINEDEBUG", "-all"},
                                                   {"DISPLAY", ""}});
  ASSERT_EQ(on_console.status, 0) << on_console.out;
  // The console's own escape sequences left out.
  std::string text;
  for (size_t i = 0; i < on_console.out.size(); ++i) {
    if (on_console.out[i] != '\x1b') {
      text += on_console.out[i];
      continue;
    }
    if (i + 1 < on_console.out.size() && on_console.out[i + 1] == '[') {
      i += 2;
      while (i < on_console.out.size() && !isalpha(static_cast<unsigned char>(on_console.out[i])))
        ++i;
    }
  }
  EXPECT_NE(text.find("compressing:"), std::string::npos) << text;
}

// Ctrl+C on the console of a Windows run removes what the run has made so far: the temporary
// output beside -o, and nothing is left in TEMP.
TEST_F(PackHosts, InterruptedOnAConsoleLeavesNoTemporary) {
  const std::string script = find_in_path("script");
  if (script.empty()) GTEST_SKIP() << "script(1) is missing";
  if (!exists(RUN_DRIVER)) GTEST_SKIP() << "the Windows test drivers have not been built";
  const std::string app = make_app("windows");
  write_file(app + "/big.bin", pseudo_random(6000000, 9));
  const std::string out_dir = root + "/interrupted";
  make_dirs(out_dir);
  struct Interruption {
    const char *label;
    std::vector<std::string> options;
  };
  const std::vector<Interruption> cases{
      {"windows target, while the payload is compressed", {"--target", "windows"}},
      {"payload only", {"--blob-only"}},
  };
  for (const Interruption &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args{"--no-check", "--level", "22", "--threads", "0"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {windows_path(app), "hello.dll", "-o", windows_path(out_dir + "/out")});
    std::string command;
    for (const std::string &arg : private_temp_command(args, root + "/driver.txt", true))
      command += (command.empty() ? "" : " ") + quote_shell(arg);
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(keys[0], 0);
      close(keys[1]);
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      setenv("PATH", no_tools.c_str(), 1);
      setenv("SHELL", "/bin/sh", 1);
      setenv("WINEPREFIX", WINE_PREFIX.c_str(), 1);
      setenv("WINEDEBUG", "-all", 1);
      unsetenv("DISPLAY");
      execl(script.c_str(), "script", "-qec", command.c_str(), "/dev/null",
            static_cast<char *>(nullptr));
      _exit(127);
    }
    close(keys[0]);
    // Until the run has made its temporary (or has ended).
    const auto made = [&] { return !list_dir(out_dir).empty(); };
    int status = 0;
    bool ended = false;
    while (!made() && !ended) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      usleep(10000);
    }
    ASSERT_FALSE(ended) << "the run ended before it could be interrupted";
    ASSERT_EQ(write(keys[1], "\x03", 1), 1);  // Ctrl+C typed on its console
    waitpid(pid, &status, 0);
    close(keys[1]);
    // The driver waits for the packer through the event, so the terminal stays until the packer
    // has cleaned up (a closed terminal would end it where it stands); what Wine may still be
    // removing is waited for, a minute at most.
    for (int i = 0; i < 6000 && !(list_dir(out_dir).empty() && list_dir(own_temp).empty()); ++i)
      usleep(10000);
    EXPECT_EQ(list_dir(out_dir), std::vector<std::string>{});
    EXPECT_EQ(list_dir(own_temp), std::vector<std::string>{});
  }
}

// Windows has no file without a name: a packer killed outright leaves its locked temporary
// beside the output, and the next run for the same output removes it once no process holds it.
TEST_F(PackHosts, KilledWindowsPackersTemporaryGoesWithTheNextRun) {
  const std::string app = make_app("windows");
  write_file(app + "/big.bin", pseudo_random(6000000, 9));
  const std::string out_dir = root + "/killed";
  make_dirs(out_dir);
  const std::string out = out_dir + "/out.bin";
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    setenv("PATH", no_tools.c_str(), 1);
    setenv("WINEPREFIX", WINE_PREFIX.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    unsetenv("DISPLAY");
    execl(wine.c_str(), wine.c_str(), WINDOWS_PACK.c_str(), "--blob-only", "--no-check", "--level",
          "22", "--threads", "0", windows_path(app).c_str(), "hello.dll", "-o",
          windows_path(out).c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  bool ended = false;
  while (list_dir(out_dir).empty() && !ended) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    usleep(10000);
  }
  ASSERT_FALSE(ended) << "the run ended before it could be killed";
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  const std::vector<std::string> left = list_dir(out_dir);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind("out.bin.tmp.", 0), 0u) << left[0];

  // Wine lets the killed process's handles go a moment after it ended: until then its
  // temporary is still held, and a run leaves it (bounded).
  const std::string small = root + "/small";
  make_dirs(small);
  write_file(small + "/hello.dll", read_file(app + "/hello.dll"));
  const std::vector<std::string> only_output{"out.bin"};
  for (int attempt = 0; attempt < 20 && list_dir(out_dir) != only_output; ++attempt) {
    const RunResult r = windows_pack(
        {"--blob-only", "--no-check", windows_path(small), "hello.dll", "-o", windows_path(out)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(list_dir(out_dir), only_output);
}

// ombrix-pack.exe is one file: the C++ runtime and zstd are inside, only DLLs of Windows itself
// are imported.
TEST(PackWindowsPacker, ImportsOnlySystemDlls) {
  if (!exists(WINDOWS_PACK)) GTEST_SKIP() << "the Windows tree has not been built";
  pe::PeImage image;
  ASSERT_NO_THROW(image = pe::load_pe(WINDOWS_PACK));
  const std::vector<std::string> dlls = pe::imported_dlls(image);
  EXPECT_FALSE(dlls.empty());
  for (const std::string &dll : dlls) {
    std::string name = dll;
    for (char &ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(name == "kernel32.dll" || name == "msvcrt.dll" || name == "shell32.dll" ||
                name == "advapi32.dll" || name == "user32.dll" || name == "ntdll.dll" ||
                name.rfind("api-ms-win-", 0) == 0)
        << "imports " << dll << ", which would have to travel with the packer";
  }
}

// --exclude selects the same files wherever the packer runs: its matcher is its own, and it
// matches as fnmatch() without flags does here.
TEST(PackWildcards, MatchAsFnmatchDoes) {
  const char *const patterns[] = {
      "*.pyc",
      "*",
      "?",
      "a?c",
      "[abc]*",
      "[!abc]*",
      "[^abc]*",
      "[a-c]x",
      "[]]",
      "[]a]",
      "[!]]",
      "[",
      "[a",
      "a[",
      "\\*",
      "\\",
      "a\\",
      "[\\]]",
      "[a\\-c]",
      "[[:digit:]]*",
      "[[:alpha:][:digit:]]",
      "[[:bogus:]]",
      "*.*",
      "**",
      "a*b*c",
      "*a*",
      "[z-a]",
      "[-a]",
      "[a-]",
      "x[.]y",
      ".*",
      "*~",
      "caf\xC3\xA9",
      "caf?",
      "caf??",
      "[\xC3]*",
      "*[0-9][0-9]",
  };
  const char *const names[] = {
      "",    "a",       "abc",   "x.pyc", ".pyc",        "b",    "]",     "[",      "[a", "a[",
      "*",   "\\",      "a\\",   "-",     "ax",          "dx",   "1",     "12",     "a1", "x.y",
      "x]y", ".hidden", "back~", "aXbYc", "caf\xC3\xA9", "cafe", "ab.cd", "file10", "z",  "a-c"};
  for (const char *pattern : patterns)
    for (const char *name : names)
      EXPECT_EQ(pack::wildcard_match(pattern, name), fnmatch(pattern, name, 0) == 0)
          << "pattern '" << pattern << "', name '" << name << "'";
}

}  // namespace
