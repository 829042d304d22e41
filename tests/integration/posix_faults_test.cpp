// Failing calls of the real POSIX layer (Linux): a preloaded library fails the Nth call of one
// function in the launcher, for every N a run reaches, in the default mode (unpacking, the sweep
// of a killed run's directory, the removal at the end) and in the cached mode (a first run that
// publishes, a warm run that checks the published tree, a new version's first run that takes the
// old version's directory away). Each run either ends with a documented message and status 2, or
// recovers and runs the application on a whole tree; never a crash, a hang or a run on damaged
// files, and nothing is written outside the temporary directory and the cache folder. An
// executable packed with --parallel-decode has its frames unpacked by writers of their own: its
// reads of the own file, its files' opens and its writes fail in turn, each failure ending the
// run with the message that the one-thread walk gives for it and nothing of the run left behind.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "harness.h"
#include "tests/common/test_text.h"

namespace fs = std::filesystem;

namespace it {
namespace {

enum class Mode {
  plain,
  cached_first_run,
  cached_warm_run,
  // The first run of a new payload, which also takes the old version's directory away.
  cached_new_version,
  // The default mode, packed with --parallel-decode into three frames.
  frames
};

struct FaultCase {
  const char *name;
  Mode mode;
  const char *call;
  int error;
};

void PrintTo(const FaultCase &c, std::ostream *out) { *out << c.name; }

std::string fault_case_name(const testing::TestParamInfo<FaultCase> &info) {
  return info.param.name;
}

// The payload's regular files by their names inside it, with their contents.
std::map<std::string, std::string> payload_files(const std::string &directory) {
  std::map<std::string, std::string> files;
  for (const auto &entry : fs::recursive_directory_iterator(directory))
    if (entry.is_regular_file())
      files[entry.path().lexically_relative(directory).string()] = read_text(entry.path().string());
  return files;
}

// Everything in the workspace but the temporary directory, the cache folder and the harness's
// own files of each run: what a run must never add to or change.
std::set<std::string> outside_of_the_run(const Workspace &workspace) {
  static const std::regex harness_file("run[0-9]+\\.(out|err|result|cmdline)");
  std::set<std::string> found;
  for (auto it = fs::recursive_directory_iterator(workspace.root());
       it != fs::recursive_directory_iterator(); ++it) {
    std::string relative = it->path().lexically_relative(workspace.root()).string();
    if (relative == "temp" || relative == "cache") {
      it.disable_recursion_pending();
      continue;
    }
    if (std::regex_match(relative, harness_file)) continue;
    struct stat status = {};
    lstat(it->path().c_str(), &status);
    found.insert(relative + " " + std::to_string(status.st_size) + " " +
                 std::to_string(status.st_mtim.tv_nsec) + " " + std::to_string(status.st_ino));
  }
  return found;
}

// A killed run's directory, old enough to be swept: the default mode's sweep has work to do.
void plant_killed_run(const Workspace &workspace) {
  std::string path = workspace.temp() + "/onefile_4242_123456_ABCDEFGHIJK";
  fs::create_directories(path + "/lib");
  write_text(path + "/lib/left.txt", "left");
  fs::permissions(path, fs::perms::owner_all);
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::string regex_escape(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

// Reading the own file: a read that fails ends the run as damage of the part it reads does.
bool is_damage_message(const std::string &out) {
  return out == "Error, couldn't find attached data header.\n" ||
         out == "Error, couldn't decode attached data.\n";
}

// The messages a failing call may end a run with (status 2), for a run whose temporary
// directory and cache folder are those of the workspace.
testing::AssertionResult documented_failure(const Outcome &outcome, const Workspace &workspace,
                                            const FaultCase &c) {
  if (std::string(c.call) == "pread") {
    if (outcome.code == 2 && outcome.err.empty() && is_damage_message(outcome.out))
      return testing::AssertionSuccess();
    return testing::AssertionFailure() << "no damage message: status " << outcome.code;
  }
  const int error = c.error;
  std::string temp = regex_escape(workspace.temp());
  std::string cache = regex_escape(workspace.path("cache/ombrix"));
  const std::regex on_stderr[] = {
      std::regex("Error, failed to open '(" + temp + "|" + cache + ")/[^']+' for writing\\.\n"),
      std::regex(regex_escape("Error, couldn't unpack file to target path. ([Error " +
                              std::to_string(error) + "] " + std::strerror(error) + ")\n")),
      std::regex("Error, couldn't use the cache directory '" + cache + "'\\.\n"),
  };
  if (outcome.code != 2) return testing::AssertionFailure() << "status " << outcome.code;
  if (!outcome.out.empty()) return testing::AssertionFailure() << "output: " << outcome.out;
  for (const std::regex &message : on_stderr)
    if (std::regex_match(outcome.err, message)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "no documented message: " << outcome.err;
}

// A run that went on: the application read every file of the payload whole, and (default
// mode) the run's own directory went at its end.
// A cached run that cannot use its cache folder says so in one line and runs as the default
// mode does, from a directory of its own that goes at its end.
bool is_cache_fallback_warning(const std::string &err) {
  const std::string start = "Warning, couldn't ";
  const std::string end = "; the application runs from a temporary directory.\n";
  return err.size() > start.size() + end.size() && err.compare(0, start.size(), start) == 0 &&
         err.compare(err.size() - end.size(), end.size(), end) == 0 &&
         std::count(err.begin(), err.end(), '\n') == 1;
}

// The fixture's "tree" lines for files: each one's name, size and digest, sorted.
std::vector<std::string> tree_lines(const std::map<std::string, std::string> &files) {
  std::vector<std::string> lines;
  for (const auto &file : files) {
    char hash[32];
    std::snprintf(hash, sizeof hash, "%016llx",
                  static_cast<unsigned long long>(test_text::fnv1a(file.second)));
    lines.push_back(file.first + "|" + std::to_string(file.second.size()) + "|" + hash);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

testing::AssertionResult whole_run(const Outcome &outcome, const Mode mode,
                                   const std::map<std::string, std::string> &files) {
  const bool fallback =
      mode != Mode::plain && mode != Mode::frames && is_cache_fallback_warning(outcome.err);
  if (outcome.code != 0 || (!outcome.err.empty() && !fallback))
    return testing::AssertionFailure() << "status " << outcome.code << ", errors: " << outcome.err;
  Report report(outcome.out);
  if (mode == Mode::frames) {
    // Listed, not printed: the frames' files are megabytes each.
    std::vector<std::string> listed = report.all("tree");
    std::sort(listed.begin(), listed.end());
    if (listed != tree_lines(files))
      return testing::AssertionFailure() << "the tree was listed otherwise:\n" << outcome.out;
  }
  for (const auto &file : files)
    if (mode != Mode::frames && report.get("file." + file.first) != file.second)
      return testing::AssertionFailure() << file.first << " read back otherwise:\n" << outcome.out;
  std::string directory = target_directory_of(LINUX, report);
  if ((mode == Mode::plain || mode == Mode::frames || fallback) && fs::exists(directory))
    return testing::AssertionFailure() << "the run's directory stayed: " << directory;
  return testing::AssertionSuccess();
}

class PosixFaults : public testing::TestWithParam<FaultCase> {
protected:
  void SetUp() override {
#ifndef OMBRIX_IT_FAIL_CALLS
    GTEST_SKIP() << "the failing-call library is not part of this build";
#else
    IT_REQUIRE(LINUX);
    // A sanitizer's runtime must come first in a process: nothing can be preloaded before it.
    if (applications_from_elsewhere()) GTEST_SKIP() << "applications packed elsewhere";
    if (GetParam().mode == Mode::plain) {
      program = app_path(LINUX, "basic");
      files = payload_files(payload_source(LINUX, "basic"));
      return;
    }
#ifndef OMBRIX_IT_PACK
    GTEST_SKIP() << "the packer is not part of this build";
#else
    if (GetParam().mode == Mode::frames) {
      ASSERT_TRUE(pack_frames(&program)) << read_text(packing.path("frames.log"));
      files = payload_files(packing.path("frames/payload"));
      return;
    }
    if (GetParam().mode == Mode::cached_new_version) {
      ASSERT_TRUE(pack_version("v1", "one", &old_program)) << read_text(packing.path("v1.log"));
    }
    ASSERT_TRUE(pack_version("v2", "two", &program)) << read_text(packing.path("v2.log"));
    if (GetParam().mode == Mode::cached_warm_run) old_program = program;
    files = payload_files(packing.path("v2/payload"));
#endif
#endif
  }

  // The basic fixture with a version.txt, packed with --cache as <place>/cached: each version
  // of one application, as the cache tells them apart.
  bool pack_version(const std::string &place, const std::string &version, std::string *output) {
#ifndef OMBRIX_IT_PACK
    return false;
#else
    std::string payload = packing.path(place + "/payload");
    fs::create_directories(payload);
    fs::copy(payload_source(LINUX, "basic"), payload, fs::copy_options::recursive);
    write_text(payload + "/version.txt", version);
    *output = packing.path(place + "/cached");
    return run_packer({OMBRIX_IT_PACK, "--cache", "--target", "linux", "--level", "1", payload,
                       main_library_name(LINUX, ""), "-o", *output},
                      packing.path(place + ".log"));
#endif
  }

  // The basic fixture beside three files of 5 MiB, packed with --parallel-decode as
  // <packing>/frames/app: no two of them fit in one frame, so the stream holds three frames,
  // each of which the launcher reads in one piece.
  bool pack_frames(std::string *output) {
#ifndef OMBRIX_IT_PACK
    return false;
#else
    std::string payload = packing.path("frames/payload");
    fs::create_directories(payload);
    fs::copy(payload_source(LINUX, "basic"), payload, fs::copy_options::recursive);
    for (const char *name : {"frame_a.txt", "frame_b.txt", "frame_c.txt"})
      std::ofstream(payload + "/" + name, std::ios::binary)
          << test_text::numbered_lines(name, 5u << 20);
    *output = packing.path("frames/app");
    return run_packer({OMBRIX_IT_PACK, "--parallel-decode", "--target", "linux", "--level", "1",
                       payload, main_library_name(LINUX, ""), "-o", *output},
                      packing.path("frames.log"));
#endif
  }

  Launch launch_in(Workspace &workspace, const std::string &executable) const {
    fs::create_directories(workspace.path("cache"));
    Launch launch;
    launch.program = executable;
    launch.timeout_ms = 30000;
    launch.env = {{"XDG_CACHE_HOME", workspace.path("cache")}};
    if (GetParam().mode == Mode::frames) {
      launch.env.emplace_back("OMBRIX_FIXTURE_LIST", "1");
      return launch;
    }
    std::string names;
    for (const auto &file : files) names += (names.empty() ? "" : ";") + file.first;
    launch.env.emplace_back("OMBRIX_FIXTURE_READ", names);
    return launch;
  }

  Workspace packing;
  std::string program, old_program;
  std::map<std::string, std::string> files;
};

TEST_P(PosixFaults, EveryFailingCallEndsWithItsMessageOrIsRecovered) {
#ifdef OMBRIX_IT_FAIL_CALLS
  const FaultCase &c = GetParam();
  // Every one of the first calls fails once; past them the runs' calls are mostly the in-use
  // check's reading of /proc, one alike group per process of the machine, so that their number
  // follows the machine's load: there every fourth step is taken, until a run no longer reaches
  // N (MOST_CALLS only bounds the loop).
  constexpr int EVERY_CALL_UP_TO = 200;
  constexpr int MOST_CALLS = 1 << 20;
  int failed_calls = 0;
  for (int nth = 1; nth <= MOST_CALLS; nth = nth < EVERY_CALL_UP_TO ? nth + 1 : nth + nth / 4) {
    SCOPED_TRACE(std::string(c.call) + " call " + std::to_string(nth));
    Workspace workspace;
    if (c.mode == Mode::plain) plant_killed_run(workspace);
    if (c.mode == Mode::cached_warm_run || c.mode == Mode::cached_new_version) {
      Outcome publishing = run(LINUX, workspace, launch_in(workspace, old_program));
      ASSERT_TRUE(publishing.exited && publishing.code == 0) << describe(publishing);
    }
    std::set<std::string> before = outside_of_the_run(workspace);
    std::string log = workspace.path("fault.log");
    Launch launch = launch_in(workspace, program);
    launch.env.insert(launch.env.end(), {{"LD_PRELOAD", OMBRIX_IT_FAIL_CALLS},
                                         {"OMBRIX_FAULT_CALL", c.call},
                                         {"OMBRIX_FAULT_NTH", std::to_string(nth)},
                                         {"OMBRIX_FAULT_ERRNO", std::to_string(c.error)},
                                         {"OMBRIX_FAULT_LOG", log}});
    Outcome outcome = run(LINUX, workspace, launch);
    ASSERT_FALSE(outcome.timed_out) << describe(outcome);
    ASSERT_TRUE(outcome.exited) << describe(outcome);
    std::string failed = read_text(log);
    if (failed.empty()) {
      // The run made fewer calls: the fault was never injected, and the run is a plain one.
      EXPECT_TRUE(whole_run(outcome, c.mode, files)) << describe(outcome);
      break;
    }
    ++failed_calls;
    SCOPED_TRACE("failed: " + failed);
    if (outcome.code == 0)
      EXPECT_TRUE(whole_run(outcome, c.mode, files)) << describe(outcome);
    else
      EXPECT_TRUE(documented_failure(outcome, workspace, c)) << describe(outcome);
    fs::remove(log);
    EXPECT_EQ(outside_of_the_run(workspace), before);
    // A run of its own directory only: whatever it made is gone with its failure, and nothing
    // was written into the directory once its removal began. A directory that the run could not
    // claim as its own (its opening failed) is left as it was made, empty.
    if (c.mode == Mode::frames) {
      for (const std::string &left : workspace.leftovers())
        EXPECT_TRUE(fs::is_directory(workspace.temp() + "/" + left) &&
                    fs::is_empty(workspace.temp() + "/" + left))
            << left << " stayed: " << describe(outcome);
    }
  }
  EXPECT_GT(failed_calls, 0) << "the runs made no " << c.call << " call";
  EXPECT_LT(failed_calls, EVERY_CALL_UP_TO + 64) << "the runs never stopped reaching N";
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Linux, PosixFaults,
    testing::Values(FaultCase{"plain_openat", Mode::plain, "openat", EACCES},
                    FaultCase{"plain_write", Mode::plain, "write", ENOSPC},
                    FaultCase{"plain_close", Mode::plain, "close", EIO},
                    FaultCase{"plain_fstatat", Mode::plain, "fstatat", EACCES},
                    FaultCase{"plain_flock", Mode::plain, "flock", ENOLCK},
                    FaultCase{"first_run_openat", Mode::cached_first_run, "openat", EACCES},
                    FaultCase{"first_run_write", Mode::cached_first_run, "write", EIO},
                    FaultCase{"first_run_close", Mode::cached_first_run, "close", EIO},
                    FaultCase{"first_run_renameat2", Mode::cached_first_run, "renameat2", EIO},
                    // The rename that cannot refuse to replace falls back to a plain one.
                    FaultCase{"first_run_renameat2_unsupported", Mode::cached_first_run,
                              "renameat2", EINVAL},
                    FaultCase{"first_run_fstatat", Mode::cached_first_run, "fstatat", EACCES},
                    FaultCase{"first_run_flock", Mode::cached_first_run, "flock", ENOLCK},
                    FaultCase{"warm_run_openat", Mode::cached_warm_run, "openat", EACCES},
                    FaultCase{"warm_run_close", Mode::cached_warm_run, "close", EIO},
                    FaultCase{"warm_run_fstatat", Mode::cached_warm_run, "fstatat", EIO},
                    FaultCase{"warm_run_flock", Mode::cached_warm_run, "flock", ENOLCK},
                    FaultCase{"new_version_openat", Mode::cached_new_version, "openat", EACCES},
                    FaultCase{"new_version_close", Mode::cached_new_version, "close", EIO},
                    FaultCase{"new_version_renameat2", Mode::cached_new_version, "renameat2", EIO},
                    FaultCase{"new_version_fstatat", Mode::cached_new_version, "fstatat", EACCES},
                    FaultCase{"new_version_flock", Mode::cached_new_version, "flock", ENOLCK},
                    FaultCase{"frames_pread", Mode::frames, "pread", EIO},
                    FaultCase{"frames_write", Mode::frames, "write", ENOSPC},
                    FaultCase{"frames_openat", Mode::frames, "openat", EACCES}),
    fault_case_name);

}  // namespace
}  // namespace it
