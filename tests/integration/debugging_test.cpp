// Looking into a run: OMBRIX_KEEP_UNPACKED=1 keeps the run directory of a run that ended well and
// names it when the run starts; OMBRIX_TRACE=1 writes each step of both processes on standard
// error and changes nothing else.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "cached_app.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace it {
namespace {

// The lines of a stream, without their line ends.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

class KeepUnpacked : public testing::TestWithParam<Target> {};

// The directory stays, named at the start, without the record that would let a later run's
// sweep take it; a later run, with the directory old enough to be swept, leaves it in place.
TEST_P(KeepUnpacked, DirectoryOfARunThatEndedWellStaysAndNoLaterRunSweepsIt) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  Launch launch;
  launch.program = app_path(target, "basic");
  launch.env = {{"OMBRIX_KEEP_UNPACKED", "1"}};
  Outcome outcome = run(target, workspace, launch);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << describe(outcome);
  Report report(outcome.out);
  std::string directory = target_directory_of(target, report);
  ASSERT_FALSE(directory.empty()) << outcome.out;
  std::string named = target.windows() ? windows_path(directory) : directory;
  EXPECT_EQ(outcome.err, keeping_line(target, named));
  EXPECT_TRUE(fs::exists(directory + "/" + main_library_name(target, "")));
  std::string name = fs::path(directory).filename().string();
  EXPECT_EQ(workspace.leftovers(), std::vector<std::string>{name}) << "its record stayed";

  fs::last_write_time(directory, fs::file_time_type::clock::now() - std::chrono::hours(1));
  Launch later;
  later.program = app_path(target, "basic");
  Outcome second = run(target, workspace, later);
  ASSERT_TRUE(second.exited && second.code == 0) << describe(second);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(workspace.leftovers(), std::vector<std::string>{name});
  EXPECT_TRUE(fs::exists(directory + "/" + main_library_name(target, "")));
}

INSTANTIATE_TEST_SUITE_P(Targets, KeepUnpacked, testing::Values(LINUX, WINDOWS), target_name);

// Ctrl+C ends the application as without the variable, and the directory stays all the same,
// without its record.
TEST(LinuxKeepUnpacked, DirectoryStaysAfterAnInterruptedRun) {
  IT_REQUIRE(LINUX);
  Workspace workspace;
  std::string marker = workspace.path("marker");
  Launch launch;
  launch.program = app_path(LINUX, "basic");
  launch.env = {{"OMBRIX_FIXTURE_SLEEP_MS", "120000"},
                {"OMBRIX_FIXTURE_MARKER", marker},
                {"OMBRIX_KEEP_UNPACKED", "1"}};
  Running running = start(LINUX, workspace, launch);
  ASSERT_TRUE(wait_for_file_text(marker, "running ", 30000, running.pid))
      << describe(finish(running, 1));
  pid_t app = pid_in_marker(marker);
  std::string directory = target_directory_of(LINUX, Report(read_text(running.out_file)));
  ASSERT_TRUE(fs::is_directory(directory)) << directory;
  kill(-running.pid, SIGINT);
  Outcome outcome = finish(running);
  ASSERT_FALSE(outcome.timed_out) << describe(outcome);
  EXPECT_EQ(outcome.signal, SIGINT) << describe(outcome);
  EXPECT_TRUE(eventually([app] { return process_gone(app); })) << "application " << app;
  EXPECT_EQ(outcome.err, keeping_line(LINUX, directory));
  EXPECT_TRUE(fs::exists(directory + "/" + main_library_name(LINUX, "")));
  EXPECT_EQ(workspace.leftovers(),
            std::vector<std::string>{fs::path(directory).filename().string()});
}

// One traced step: the process's role and the step's text, its first words enough to tell it.
struct Step {
  std::string role;
  std::string text;
};

// The trace lines of a stream in their order, and the rest of it as it was.
struct Trace {
  std::vector<Step> steps;
  std::string rest;
};

Trace split_trace(const Target &target, const std::string &err) {
  static const std::regex line(
      "ombrix: \\+([0-9]+)\\.[0-9]{3} ms (launcher|hosting|warm start): (.+)");
  Trace trace;
  for (const std::string &text : lines_of(err)) {
    std::smatch match;
    if (std::regex_match(text, match, line))
      trace.steps.push_back({match[2], match[3]});
    else
      trace.rest += text + newline(target);
  }
  return trace;
}

// The steps of one role, in their order, each cut to its first expected words.
std::vector<std::string> steps_of(const Trace &trace, const std::string &role,
                                  const std::vector<std::string> &expected) {
  std::vector<std::string> steps;
  for (const Step &step : trace.steps) {
    if (step.role != role) continue;
    std::string text = step.text;
    for (const std::string &start : expected)
      if (text.compare(0, start.size(), start) == 0) text = start;
    steps.push_back(text);
  }
  return steps;
}

struct TraceCase {
  Target target;
  bool warm;  // a cached executable's second run, hosted in the launcher's process
};

std::string trace_case_name(const testing::TestParamInfo<TraceCase> &info) {
  return std::string(info.param.target.name) + (info.param.warm ? "_warm_start" : "_default");
}

class Tracing : public testing::TestWithParam<TraceCase> {};

// Each step once, in order, for each process; without the variable none; stdout, the exit
// status and the rest of stderr as they are without it.
TEST_P(Tracing, ShowsEachStepInOrderAndChangesNothingElse) {
  const TraceCase &row = GetParam();
  IT_REQUIRE(row.target);
  Workspace workspace;
  Launch launch;
  launch.program = app_path(row.target, "basic");
  launch.args = {"one", "two"};
  if (row.warm) {
    std::string why;
    std::string program = pack_cached(row.target, workspace, "app", "v1", &why);
    ASSERT_FALSE(program.empty()) << why;
    launch = cached_launch(row.target, workspace, program);
    launch.args = {"one", "two"};
    Outcome first = run(row.target, workspace, launch);
    ASSERT_TRUE(first.exited && first.code == 0) << describe(first);
  }
  Outcome plain = run(row.target, workspace, launch);
  ASSERT_TRUE(plain.exited && plain.code == 0) << describe(plain);
  EXPECT_EQ(plain.err.find("ombrix: +"), std::string::npos) << plain.err;

  launch.env.emplace_back("OMBRIX_TRACE", "1");
  Outcome traced = run(row.target, workspace, launch);
  ASSERT_TRUE(traced.exited && traced.code == 0) << describe(traced);
  Trace trace = split_trace(row.target, traced.err);
  EXPECT_EQ(trace.rest, plain.err);
  // The report is the same but for what differs between any two runs.
  Report plain_report(plain.out);
  Report traced_report(traced.out);
  ASSERT_EQ(plain_report.items().size(), traced_report.items().size()) << traced.out;
  for (size_t i = 0; i < plain_report.items().size(); ++i) {
    const std::string &key = plain_report.items()[i].first;
    EXPECT_EQ(traced_report.items()[i].first, key);
    static const std::set<std::string> of_each_run = {
        "library_path", "pid", "env.OMBRIX_ONEFILE_PARENT", "env.OMBRIX_ONEFILE_TIME_US",
        "env.OMBRIX_ONEFILE_RANDOM"};
    if (of_each_run.count(key) != 0) continue;
    EXPECT_EQ(traced_report.items()[i].second, plain_report.items()[i].second) << key;
  }

  const std::vector<std::string> hosted = {"loading '", "loaded", "calling the entry"};
  if (row.warm) {
    std::vector<std::string> expected = {"hosting in the launcher's process from '"};
    expected.insert(expected.end(), hosted.begin(), hosted.end());
    EXPECT_EQ(steps_of(trace, "launcher", {"role launcher"}),
              std::vector<std::string>{"role launcher"});
    EXPECT_EQ(steps_of(trace, "warm start", expected), expected);
    EXPECT_TRUE(steps_of(trace, "hosting", {}).empty());
    return;
  }
  const std::vector<std::string> launcher = {"role launcher",
                                             "target directory '",
                                             "unpacking begins",
                                             "unpacking ends: complete, ",
                                             "hosting instance started: process ",
                                             "wait begins",
                                             "wait ends: exit status 0",
                                             "removal begins: '",
                                             "removal ends: removed (attempts: 1)"};
  // Helpers join a removal whose deletions are slow (as they can be under Wine), and it says so
  // in a step just before its end: that step follows this machine's timing, not the run's order.
  std::vector<std::string> launcher_steps = steps_of(trace, "launcher", launcher);
  auto threads = std::find_if(launcher_steps.begin(), launcher_steps.end(),
                              [](const std::string &step) {
                                return step.compare(0, 17, "removal threads: ") == 0;
                              });
  if (threads != launcher_steps.end()) {
    EXPECT_TRUE(threads + 1 != launcher_steps.end() && threads[1] == launcher.back())
        << traced.err;
    launcher_steps.erase(threads);
  }
  EXPECT_EQ(launcher_steps, launcher) << traced.err;
  std::vector<std::string> hosting = {"role hosting instance", "target directory '"};
  hosting.insert(hosting.end(), hosted.begin(), hosted.end());
  EXPECT_EQ(steps_of(trace, "hosting", hosting), hosting) << traced.err;
  // The directory named is the run's, and the unpacking counts every file of the payload.
  std::string named = target_directory_of(row.target, traced_report);
  if (row.target.windows()) named = windows_path(named);
  for (const Step &step : trace.steps)
    if (step.text.compare(0, 18, "target directory '") == 0) {
      EXPECT_EQ(step.text.substr(18, named.size() + 1), named + "'") << step.text;
    }
  size_t files = 0;
  for (const auto &entry : fs::recursive_directory_iterator(payload_source(row.target, "basic")))
    if (entry.is_regular_file()) ++files;
  bool counted = false;
  for (const Step &step : trace.steps)
    if (step.text.find("unpacking ends: complete, " + std::to_string(files) + " files, ") == 0)
      counted = true;
  EXPECT_TRUE(counted) << traced.err;
}

INSTANTIATE_TEST_SUITE_P(Targets, Tracing,
                         testing::Values(TraceCase{LINUX, false}, TraceCase{LINUX, true},
                                         TraceCase{WINDOWS, false}, TraceCase{WINDOWS, true}),
                         trace_case_name);

}  // namespace
}  // namespace it
