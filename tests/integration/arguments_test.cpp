// What the application receives: its arguments, the library path, the target directory and the
// environment of a hosting instance.
#include <filesystem>
#include <regex>

#include "argument_cases.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace it {
namespace {

// Builds the expected argument list for a launch: order and repeats are kept and only zero-length
// strings drop out, so the two-space entry of HARD_ARGUMENTS stays. Its 24 entries shrink to 21.
std::vector<std::string> non_empty(const std::vector<std::string> &arguments) {
  std::vector<std::string> kept;
  for (const std::string &argument : arguments)
    if (!argument.empty()) kept.push_back(argument);
  return kept;
}

// Paths in the report are in the application's own form, so they have to be split at this
// separator, while the paths the tests build themselves use '/'.
std::string native_separator(const Target &target) { return target.windows() ? "\\" : "/"; }

// Everything a hosting instance's application can check about where it runs.
void expect_hosting_identity(const Target &target, const Workspace &workspace, const Report &report,
                             const std::string &executable, const std::string &argv0_as_invoked,
                             const std::string &library_name) {
  // The caller passes executable as a path of the test's host; the Windows application prints the
  // Windows form of it.
  std::string printed_executable = target.windows() ? windows_path(executable) : executable;
  EXPECT_EQ(report.get("argv[0]"), printed_executable);

  std::string library_path = report.get("library_path");
  std::string sep = native_separator(target);
  size_t cut = library_path.rfind(sep);
  // A fatal assertion in a helper returns from the helper alone: the calling test goes on with its
  // remaining checks.
  ASSERT_NE(cut, std::string::npos) << library_path;
  std::string directory = library_path.substr(0, cut);
  EXPECT_EQ(library_path.substr(cut + 1), library_name);

  // <temp>/onefile_<pid>_<6 digits>_<11 token characters>
  size_t name_cut = directory.rfind(sep);
  ASSERT_NE(name_cut, std::string::npos) << directory;
  std::string temp = directory.substr(0, name_cut);
  // Compared in the host's form. Equality, not a prefix, means the target directory lies directly
  // below the temporary directory.
  EXPECT_EQ(target.windows() ? unix_path(temp) : temp, workspace.temp());
  std::smatch parts;
  std::string name = directory.substr(name_cut + 1);
  // The whole name has to match. With onefile_4711_000042_AbCdEfGhIjK the groups are 4711, 000042
  // and AbCdEfGhIjK. They point into name, which therefore has to outlive parts.
  ASSERT_TRUE(
      std::regex_match(name, parts, std::regex("onefile_([0-9]+)_([0-9]{6})_([A-Za-z0-9_-]{11})")))
      << name;
  // Directory name and environment have to tell of the same run. The comparison is of text, so a
  // time of 000042 is not equal to 42.
  EXPECT_EQ(report.get("env.OMBRIX_ONEFILE_PARENT"), parts[1].str());
  EXPECT_EQ(report.get("env.OMBRIX_ONEFILE_TIME_US"), parts[2].str());
  EXPECT_EQ(report.get("env.OMBRIX_ONEFILE_RANDOM"), parts[3].str());
  EXPECT_TRUE(report.has("unset.OMBRIX_ONEFILE_START")) << "OMBRIX_ONEFILE_START is set";

  std::string executable_directory = fs::path(executable).parent_path().string();
  if (target.windows()) {
    // Exported in short form; the long form names the executable's directory.
    EXPECT_EQ(report.get("long.OMBRIX_ONEFILE_DIRECTORY"), windows_path(executable_directory))
        << "short form: " << report.get("env.OMBRIX_ONEFILE_DIRECTORY");
  } else {
    EXPECT_EQ(report.get("env.OMBRIX_ONEFILE_DIRECTORY"), executable_directory);
  }
  // Unlike argv[0], which is the full path, this variable holds the name the launcher was started
  // by; the two differ after a relative start.
  EXPECT_EQ(report.get("env.OMBRIX_ORIGINAL_ARGV0"), argv0_as_invoked);
}

void expect_removed(const Target &target, const Workspace &workspace, const Report &report) {
  EXPECT_TRUE(removed_without_leftovers(target, workspace, report));
}

// Holds no state: each test makes its own workspace, and the parameter selects the launcher under
// test.
class Arguments : public testing::TestWithParam<Target> {};

TEST_P(Arguments, HardCasesReachTheApplicationUnchanged) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  Launch launch;
  launch.program = app_path(target, "basic");
  launch.args = HARD_ARGUMENTS;
  // Bytes that are not UTF-8 travel through the POSIX launcher unchanged.
  if (!target.windows()) launch.args.push_back("raw \xff\xfe bytes \xc3");
  Outcome outcome = run(target, workspace, launch);
  // Fatal, because the checks below read a report that only a completed run is sure to have
  // printed.
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);

  Report report(outcome.out);
  std::vector<std::string> expected = non_empty(launch.args);
  // One more for argv[0]: 21 arguments give 22 on Windows, and the extra raw one on Linux makes it
  // 23.
  EXPECT_EQ(report.get("argc"), std::to_string(expected.size() + 1));
  std::vector<std::string> received;
  // Collects until the first missing index. It asks has() rather than looking for an empty value,
  // so an empty argument that did get through would be collected and show up as a difference.
  for (size_t i = 1; report.has("argv[" + std::to_string(i) + "]"); ++i)
    received.push_back(report.get("argv[" + std::to_string(i) + "]"));
  EXPECT_EQ(received, expected);
  std::string invoked = target.windows() ? windows_path(launch.program) : launch.program;
  expect_hosting_identity(target, workspace, report, launch.program, invoked,
                          main_library_name(target, ""));
  EXPECT_EQ(report.get("cwd"),
            target.windows() ? windows_path(workspace.root()) : workspace.root());
  expect_removed(target, workspace, report);
}

TEST_P(Arguments, NoArgumentsGiveTheExecutablePathAlone) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  Launch launch;
  launch.program = app_path(target, "basic");
  Outcome outcome = run(target, workspace, launch);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  Report report(outcome.out);
  EXPECT_EQ(report.get("argc"), "1");
  EXPECT_EQ(report.get("argv[0]"),
            target.windows() ? windows_path(launch.program) : launch.program);
  expect_removed(target, workspace, report);
}

// Started by a relative name from its own directory, which has a space and a non-ASCII letter.
TEST_P(Arguments, RelativeStartKeepsTheNameAsTypedAndGivesTheFullPath) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  std::string directory = workspace.path("app dir \xc3\xbc");
  fs::create_directory(directory);
  std::string file_name = target.windows() ? "basic.exe" : "basic";
  std::string executable = directory + "/" + file_name;
  // A copy, so that the directory the application is told about is the one with the space and the
  // letter, not the one the fixture was built in.
  fs::copy_file(app_path(target, "basic"), executable);

  Launch launch;
  launch.program = executable;
  launch.cwd = directory;
  // The empty argument is dropped on the way, which leaves argc at 2: argv[0] and "one".
  launch.args = {"one", ""};
  std::string invoked;
  // Windows gets the bare file name inside a command line that spells out the same two arguments.
  // POSIX gets "./basic" as argv[0], while program stays the full path.
  if (target.windows()) {
    invoked = file_name;
    launch.command_line = file_name + " one \"\"";
    launch.search_program = true;
  } else {
    invoked = "./" + file_name;
    launch.argv0 = invoked;
  }
  Outcome outcome = run(target, workspace, launch);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  Report report(outcome.out);
  EXPECT_EQ(report.get("argc"), "2");
  EXPECT_EQ(report.get("argv[1]"), "one");
  expect_hosting_identity(target, workspace, report, executable, invoked,
                          main_library_name(target, ""));
  expect_removed(target, workspace, report);
}

// Values left over from another run are not taken over by a launcher: it removes or replaces them.
TEST_P(Arguments, StaleRunVariablesAreReplaced) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  Launch launch;
  launch.program = app_path(target, "basic");
  // The time and the token have the valid form, 6 digits and 11 characters, so the pattern for the
  // directory name would accept them.
  launch.env = {{"OMBRIX_ONEFILE_START", "133000000000000000"},
                {"OMBRIX_ONEFILE_TIME_US", "000001"},
                {"OMBRIX_ONEFILE_RANDOM", "staleTOKEN0"},
                {"OMBRIX_ONEFILE_DIRECTORY", "nowhere"},
                {"OMBRIX_ORIGINAL_ARGV0", "stale"}};
  Outcome outcome = run(target, workspace, launch);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  Report report(outcome.out);
  // Needed beside the identity check, which only compares the variables with the directory name: a
  // launcher that reused the old token for both would pass it.
  EXPECT_NE(report.get("env.OMBRIX_ONEFILE_RANDOM"), "staleTOKEN0");
  std::string invoked = target.windows() ? windows_path(launch.program) : launch.program;
  expect_hosting_identity(target, workspace, report, launch.program, invoked,
                          main_library_name(target, ""));
  expect_removed(target, workspace, report);
}

// Other spellings of the temporary directory give the same target directory, in normal form.
TEST_P(Arguments, TemporaryDirectorySpellingsAreNormalised) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  std::vector<std::string> spellings;
  if (target.windows()) {
    std::string temp = windows_path(workspace.temp());
    std::string forward = temp;
    for (char &c : forward)
      if (c == '\\') c = '/';
    // Covers a trailing separator, forward slashes, "." and "..". The test itself does not create
    // sub.
    spellings = {temp + "\\", forward, temp + "\\.\\", temp + "\\sub\\..", forward + "/./sub/../"};
  } else {
    std::string temp = workspace.temp();
    spellings = {temp + "/", temp + "//", temp + "/.", temp + "/./sub/..", temp + "/sub/../"};
  }
  // The runs share one workspace, so each has to clean up before the next; that is why removal is
  // checked inside the loop.
  for (const std::string &spelling : spellings) {
    SCOPED_TRACE("temporary directory " + spelling);
    Launch launch;
    launch.program = app_path(target, "basic");
    launch.raw_temp = spelling;
    Outcome outcome = run(target, workspace, launch);
    ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
    Report report(outcome.out);
    std::string library_path = report.get("library_path");
    // Exactly one separator is expected: for a temporary directory /t/tmp the path has to begin
    // with /t/tmp/onefile_, and /t/tmp//onefile_ or /t/tmp/./onefile_ fails.
    std::string expected_prefix =
        (target.windows() ? windows_path(workspace.temp()) + "\\" : workspace.temp() + "/") +
        "onefile_";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(library_path.rfind(expected_prefix, 0), 0u) << library_path;
    EXPECT_TRUE(removed_without_leftovers(target, workspace, report));
  }
}

// Runs every test above once per target, with target_name supplying the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Targets, Arguments, testing::Values(LINUX, WINDOWS), target_name);

}  // namespace
}  // namespace it
