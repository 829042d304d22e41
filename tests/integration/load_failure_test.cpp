// The hosting instance loads the main library with its dependencies from the target directory
// only, and finds its entry by the fixed export.
#include <filesystem>
#include <regex>

#include "harness.h"

namespace fs = std::filesystem;

namespace it {
namespace {

class Loading : public testing::TestWithParam<Target> {};

TEST_P(Loading, DependencyInThePayloadIsFound) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  Launch launch;
  launch.program = app_path(target, "linked");
  Outcome outcome = run(target, workspace, launch);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  Report report(outcome.out);
  EXPECT_EQ(report.get("dep"), "answer from the dependency 42");
  EXPECT_TRUE(removed_without_leftovers(target, workspace, report));
}

// The dependency lies beside the executable, in the current directory and on PATH, but not in
// the payload: the load fails all the same.
TEST_P(Loading, DependencyOnlyBesideTheExecutableIsNotFound) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  std::string bin = workspace.path("bin");
  fs::create_directory(bin);
  std::string executable = bin + "/" + fs::path(app_path(target, "missing_dep")).filename().string();
  fs::copy_file(app_path(target, "missing_dep"), executable);
  std::string dependency = dependency_library(target);
  fs::copy_file(dependency, bin + "/" + fs::path(dependency).filename().string());
  fs::copy_file(dependency, workspace.path(fs::path(dependency).filename().string()));

  Launch launch;
  launch.program = executable;
  const char *path = std::getenv("PATH");
  std::string search = path != nullptr ? path : "";
  if (target.windows()) launch.env = {{"PATH", windows_path(bin) + ";" + windows_path(workspace.root()) + ";C:\\windows\\system32;C:\\windows"}};
  else launch.env = {{"PATH", bin + ":" + workspace.root() + ":" + search}};
  Outcome outcome = run(target, workspace, launch);
  ASSERT_TRUE(outcome.exited) << describe(outcome);
  EXPECT_EQ(outcome.code, 2u) << describe(outcome);
  EXPECT_EQ(outcome.out, "") << "the application ran";
  EXPECT_TRUE(std::regex_match(outcome.err, std::regex("Error, load DLL\\. \\(\\[Error [0-9]+\\] [^\\r\\n]+\\)" +
                                                      newline(target))))
      << outcome.err;
  EXPECT_EQ(outcome.err.find("<unknown>"), std::string::npos) << outcome.err;
  if (target.windows()) EXPECT_NE(outcome.err.find("[Error 126] "), std::string::npos) << outcome.err;
  else EXPECT_NE(outcome.err.find("libombrix_fixture_dep.so"), std::string::npos) << outcome.err;
  EXPECT_EQ(workspace.leftovers(), std::vector<std::string>());
}

TEST_P(Loading, EntryExportedByNameOnlyIsNotFound) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  Launch launch;
  launch.program = app_path(target, "by_name");
  Outcome outcome = run(target, workspace, launch);
  ASSERT_TRUE(outcome.exited) << describe(outcome);
  EXPECT_EQ(outcome.code, 2u) << describe(outcome);
  EXPECT_EQ(outcome.out, "Error, DLL entry point not found." + newline(target));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(workspace.leftovers(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Targets, Loading, testing::Values(LINUX, WINDOWS), target_name);

}  // namespace
}  // namespace it
