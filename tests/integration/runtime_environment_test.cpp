// The Windows layer's environment against the C runtimes loaded into the process: a variable
// that the launcher sets or removes reaches every runtime already loaded, not only the
// program's own.
#include "harness.h"

namespace it {
namespace {

TEST(RuntimeEnvironment, SetAndRemovedVariablesReachEveryLoadedRuntime) {
  IT_REQUIRE(WINDOWS);
  Workspace workspace;
  std::string result = workspace.path("runtime_environment.txt");
  Outcome outcome =
      run_wine(workspace, {windows_tool("ombrix_runtime_environment.exe"), windows_path(result)});
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  EXPECT_EQ(read_text(result), "ucrtbase.set=probe-value\nmsvcrt.set=probe-value\n"
                               "ucrtbase.removed=(none)\nmsvcrt.removed=(none)\n");
}

}  // namespace
}  // namespace it
