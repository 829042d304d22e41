// A process started from the same executable while the launcher runs is a hosting instance of the
// same directory; one started after the launcher has ended is a launcher again.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "harness.h"
#include "other_user.h"

namespace fs = std::filesystem;

namespace it {
namespace {

const char OVERWRITTEN[] = "overwritten by the application\n";

class Reexecution : public testing::TestWithParam<Target> {};

TEST_P(Reexecution, ChildOfTheApplicationHostsTheSameDirectoryWithoutUnpacking) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  Launch launch;
  launch.program = app_path(target, "basic");
  // The parent changes data.txt before it starts the child: a second unpack would restore it.
  launch.env = {{"OMBRIX_FIXTURE_READ", "data.txt"},
                {"OMBRIX_FIXTURE_OVERWRITE", "data.txt"},
                {"OMBRIX_FIXTURE_REEXEC", "1"}};
  Outcome outcome = run(target, workspace, launch);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);

  Report parent(outcome.out);
  Report child = parent.child();
  ASSERT_EQ(parent.get("child_status"), "0") << outcome.out;
  EXPECT_EQ(parent.get("file.data.txt"), read_text(payload_source(target, "basic") + "/data.txt"));
  EXPECT_EQ(parent.get("overwrite.data.txt"), "done");
  EXPECT_EQ(child.get("file.data.txt"), OVERWRITTEN) << "the child unpacked the payload again";
  EXPECT_EQ(child.get("library_path"), parent.get("library_path"));
  for (const char *name :
       {"env.OMBRIX_ONEFILE_PARENT", "env.OMBRIX_ONEFILE_TIME_US", "env.OMBRIX_ONEFILE_RANDOM"})
    EXPECT_EQ(child.get(name), parent.get(name)) << name;
  EXPECT_EQ(child.get("argc"), "2");
  EXPECT_EQ(child.get("argv[0]"), parent.get("argv[0]"));
  EXPECT_EQ(child.get("argv[1]"), "from-parent");
  EXPECT_TRUE(removed_without_leftovers(target, workspace, parent));
}

// The role test compares canonical paths: another spelling of the executable's path (a link on
// Linux; upper case, and its directory's short name, on Windows) still names the same executable.
// The directory is the only one of its kind in the workspace, so that its short name is its own.
TEST_P(Reexecution, ChildStartedThroughAnotherSpellingIsAHostingInstanceToo) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  std::string directory = workspace.path("directory with a long name");
  fs::create_directory(directory);
  std::string executable = directory + (target.windows() ? "/basic.exe" : "/basic");
  fs::copy_file(app_path(target, "basic"), executable);
  std::vector<std::string> spellings = {"upper", "short"};
  if (!target.windows()) {
    fs::create_symlink(executable, workspace.path("link to basic"));
    spellings = {workspace.path("link to basic"), workspace.root() +
                                                      "/./directory with a long name/../" +
                                                      "directory with a long name/basic"};
  }
  for (const std::string &spelling : spellings) {
    SCOPED_TRACE("started again as " + spelling);
    Launch launch;
    launch.program = executable;
    launch.env = {{"OMBRIX_FIXTURE_READ", "data.txt"},
                  {"OMBRIX_FIXTURE_OVERWRITE", "data.txt"},
                  {"OMBRIX_FIXTURE_REEXEC", spelling}};
    Outcome outcome = run(target, workspace, launch);
    ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
    Report parent(outcome.out);
    Report child = parent.child();
    ASSERT_EQ(parent.get("child_status"), "0") << outcome.out;
    EXPECT_NE(parent.get("child_started_as"), parent.get("argv[0]")) << "not another spelling\n"
                                                                     << outcome.out;
    EXPECT_EQ(child.get("library_path"), parent.get("library_path"));
    EXPECT_EQ(child.get("file.data.txt"), OVERWRITTEN) << "the child unpacked the payload again";
    EXPECT_TRUE(removed_without_leftovers(target, workspace, parent));
  }
}

TEST_P(Reexecution, StartAfterTheLauncherEndedUnpacksAfresh) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  Launch first;
  first.program = app_path(target, "basic");
  Outcome first_outcome = run(target, workspace, first);
  ASSERT_TRUE(first_outcome.exited && first_outcome.code == 0) << describe(first_outcome);
  Report first_report(first_outcome.out);

  // What a process that the application started inherited, used after the launcher has ended.
  Launch second;
  second.program = first.program;
  second.env = {{"OMBRIX_FIXTURE_READ", "data.txt"}};
  for (const char *name :
       {"OMBRIX_ONEFILE_PARENT", "OMBRIX_ONEFILE_TIME_US", "OMBRIX_ONEFILE_RANDOM"})
    second.env.emplace_back(name, first_report.get(std::string("env.") + name));
  Outcome outcome = run(target, workspace, second);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  Report report(outcome.out);
  EXPECT_NE(report.get("library_path"), first_report.get("library_path"));
  EXPECT_NE(report.get("env.OMBRIX_ONEFILE_PARENT"), first_report.get("env.OMBRIX_ONEFILE_PARENT"));
  EXPECT_NE(report.get("env.OMBRIX_ONEFILE_RANDOM"), first_report.get("env.OMBRIX_ONEFILE_RANDOM"));
  EXPECT_EQ(report.get("file.data.txt"), read_text(payload_source(target, "basic") + "/data.txt"));
  EXPECT_TRUE(removed_without_leftovers(target, workspace, report));
}

// Values of OMBRIX_ONEFILE_PARENT that do not name a running launcher of this executable: the
// process is a launcher, and exports its own id.
TEST_P(Reexecution, ParentVariableNotNamingThisExecutableGivesTheLauncherRole) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  const std::vector<std::string> values = {"", "abc", "12abc", "4294967296", "-42", "+", "starter"};
  for (const std::string &value : values) {
    SCOPED_TRACE("OMBRIX_ONEFILE_PARENT=" + value);
    Workspace workspace;
    Launch launch;
    launch.program = app_path(target, "basic");
    if (value == "starter")
      launch.starter_pid_variable = "OMBRIX_ONEFILE_PARENT";
    else
      launch.env = {{"OMBRIX_ONEFILE_PARENT", value}};
    Outcome outcome = run(target, workspace, launch);
    ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
    Report report(outcome.out);
    std::string exported = report.get("env.OMBRIX_ONEFILE_PARENT");
    EXPECT_NE(exported, value);
    EXPECT_FALSE(exported.empty());
    EXPECT_EQ(exported.find_first_not_of("0123456789"), std::string::npos) << exported;
    if (!target.windows() && value == "starter") {
      EXPECT_NE(exported, std::to_string(getpid()));
    }
    EXPECT_TRUE(removed_without_leftovers(target, workspace, report));
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, Reexecution, testing::Values(LINUX, WINDOWS), target_name);

// One launcher and one application run: the application printed its report once, and the
// launcher ended with its status and removed the directory.
void expect_single_run(const Target &target, const Workspace &workspace, const Outcome &outcome) {
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  Report report(outcome.out);
  EXPECT_EQ(report.all("library_path").size(), 1u) << outcome.out;
  EXPECT_TRUE(removed_without_leftovers(target, workspace, report));
}

// An executable installed execute-only and run by a user who may not read it: its processes
// cannot read each other's image path. Some kernels still let them, so the file is also
// set-group-id to a group the user is not in, which makes its processes unreadable for each
// other on every kernel (and makes the C library drop TMPDIR: the run goes to /tmp). The
// hosting instance must still know itself (no chain of launchers), and a process that merely
// has the launcher's variables must not pass for one.
struct UnreadableCase {
  const char *name;
  std::vector<EnvChange> env;
  bool starter_names_itself;
};

class UnreadableExecutable : public testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableExecutable, RunsTheApplicationOnce) {
  const UnreadableCase &row = GetParam();
  IT_REQUIRE(LINUX);
  IT_REQUIRE_USER_SWITCH();
  // The leak checker stops a process's threads through ptrace, which a set-group-id process
  // refuses, so that the launcher would end in its fatal error.
  if (std::getenv("ASAN_OPTIONS") != nullptr)
    GTEST_SKIP() << "no leak checking in set-group-id processes";
  TestUser user;
  ASSERT_TRUE(user.made());
  Workspace workspace;
  std::string bin = workspace.path("bin");
  fs::create_directory(bin);
  chmod(bin.c_str(), 0755);
  std::string executable = bin + "/basic";
  fs::copy_file(app_path(LINUX, "basic"), executable);
  const gid_t DAEMON_GROUP = 1;
  ASSERT_EQ(chown(executable.c_str(), 0, DAEMON_GROUP), 0);
  ASSERT_EQ(chmod(executable.c_str(), 02711), 0);
  Launch launch;
  launch.program = executable;
  launch.env = row.env;
  if (row.starter_names_itself) launch.starter_pid_variable = "OMBRIX_ONEFILE_PARENT";
  run_as(&launch, workspace, user.uid(), user.gid());
  Outcome outcome = run(LINUX, workspace, launch);
  expect_single_run(LINUX, workspace, outcome);
  Report report(outcome.out);
  EXPECT_NE(report.get("env.OMBRIX_ONEFILE_PARENT"), std::to_string(getpid()));
  if (report.has("child_status")) {
    // Started by the application, not by its launcher: a launcher of its own, in a directory of
    // its own, that runs the application once too.
    Report child = report.child();
    EXPECT_EQ(report.get("child_status"), "0") << outcome.out;
    EXPECT_EQ(child.all("library_path").size(), 1u) << outcome.out;
    EXPECT_NE(child.get("library_path"), report.get("library_path"));
    EXPECT_NE(child.get("env.OMBRIX_ONEFILE_PARENT"), report.get("env.OMBRIX_ONEFILE_PARENT"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Linux, UnreadableExecutable,
    testing::Values(UnreadableCase{"plain_run", {}, false},
                    UnreadableCase{
                        "application_starts_it_again", {{"OMBRIX_FIXTURE_REEXEC", "1"}}, false},
                    UnreadableCase{"starter_names_itself_as_parent", {}, true}),
    [](const testing::TestParamInfo<UnreadableCase> &info) {
      return std::string(info.param.name);
    });

// Executable paths beyond 2047 units are compared whole: the launcher's hosting instance knows
// itself, and so does a process that the application starts from the same file.
class LongExecutablePath : public testing::TestWithParam<size_t> {};

TEST_P(LongExecutablePath, IsComparedWhole) {
  IT_REQUIRE(LINUX);
  Workspace workspace;
  std::string directory = workspace.path("long");
  size_t length = GetParam();
  while (length - directory.size() > 200 + 8) directory += "/" + std::string(200, 'd');
  directory += "/" + std::string(length - directory.size() - 7, 'e');
  fs::create_directories(directory);
  std::string executable = directory + "/basic";
  ASSERT_EQ(executable.size(), length);
  fs::copy_file(app_path(LINUX, "basic"), executable);
  Launch launch;
  launch.program = executable;
  launch.env = {{"OMBRIX_FIXTURE_REEXEC", "1"}};
  without_leak_checking(&launch);
  Outcome outcome = run(LINUX, workspace, launch);
  expect_single_run(LINUX, workspace, outcome);
  Report report(outcome.out);
  Report child = report.child();
  EXPECT_EQ(report.get("argv[0]"), executable);
  EXPECT_EQ(report.get("child_status"), "0") << outcome.out;
  EXPECT_EQ(child.get("library_path"), report.get("library_path")) << "the child unpacked again";
}

INSTANTIATE_TEST_SUITE_P(Linux, LongExecutablePath,
                         testing::Values(size_t{2048}, size_t{2100}, size_t{4000}),
                         [](const testing::TestParamInfo<size_t> &info) {
                           return "units_" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace it
