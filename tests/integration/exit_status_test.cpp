// The application entry's result is the launcher's exit status, after the directory is removed.
#include "harness.h"

namespace it {
namespace {

struct StatusCase {
  Target target;
  uint32_t code;
};

std::string status_name(const testing::TestParamInfo<StatusCase> &info) {
  char name[64];
  std::snprintf(name, sizeof name, "%s_0x%X", info.param.target.name, info.param.code);
  return name;
}

class ExitStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatus, PassesThroughTheLauncher) {
  const StatusCase &param = GetParam();
  IT_REQUIRE(param.target);
  Workspace workspace;
  Launch launch;
  launch.program = app_path(param.target, "basic");
  launch.env = {{"OMBRIX_FIXTURE_EXIT", std::to_string(param.code)}};
  Outcome outcome = run(param.target, workspace, launch);
  ASSERT_TRUE(outcome.exited) << describe(outcome);
  EXPECT_EQ(outcome.code, param.code) << describe(outcome);
  EXPECT_TRUE(removed_without_leftovers(param.target, workspace, Report(outcome.out)));
}

// Linux statuses are 8 bits; the Windows driver reads all 32 (256 has a low byte of 0).
INSTANTIATE_TEST_SUITE_P(Codes, ExitStatus,
                         testing::Values(StatusCase{LINUX, 0}, StatusCase{LINUX, 1},
                                         StatusCase{LINUX, 7}, StatusCase{LINUX, 255},
                                         StatusCase{WINDOWS, 0}, StatusCase{WINDOWS, 1},
                                         StatusCase{WINDOWS, 7}, StatusCase{WINDOWS, 255},
                                         StatusCase{WINDOWS, 256}, StatusCase{WINDOWS, 0x12345678},
                                         StatusCase{WINDOWS, 0xFFFFFFFF}),
                         status_name);

// An application ended by a signal gives the launcher the shell's status for it, 128 + N.
TEST(LinuxExitStatus, ApplicationEndedBySignalGives128PlusTheSignal) {
  IT_REQUIRE(LINUX);
  for (int number : {9, 15}) {
    SCOPED_TRACE("signal " + std::to_string(number));
    Workspace workspace;
    Launch launch;
    launch.program = app_path(LINUX, "basic");
    launch.env = {{"OMBRIX_FIXTURE_RAISE", std::to_string(number)}};
    Outcome outcome = run(LINUX, workspace, launch);
    ASSERT_TRUE(outcome.exited) << describe(outcome);
    EXPECT_EQ(outcome.code, 128u + number);
    EXPECT_TRUE(removed_without_leftovers(LINUX, workspace, Report(outcome.out)));
  }
}

}  // namespace
}  // namespace it
