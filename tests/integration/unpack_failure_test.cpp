// Failures while unpacking: reported with their message and status 2; what was written is
// removed, or kept and named with OMBRIX_KEEP_UNPACKED=1.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <regex>

#include "crafted_payload.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace it {
namespace {

std::string regex_escape(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

// The line that names the directory a failure kept (OMBRIX_KEEP_UNPACKED=1).
std::string kept_line(const Target &target, const std::string &directory) {
  return "Kept the unpacked files in '" + directory + "'." + newline(target);
}

// The one run directory left in temp, by its full path; "" when there is none or more.
std::string the_one_left(const std::string &temp) {
  std::vector<std::string> left = names_in(temp);
  return left.size() == 1 ? temp + "/" + left[0] : "";
}

// The temporary directory is a small file system that fills up during the unpacking: the run
// removes what it wrote, so that the next run finds the room again; asked to keep it, it names
// the directory, which holds what was written.
class FullFileSystem : public testing::TestWithParam<Target> {};

TEST_P(FullFileSystem, IsReportedAndLeavesNothingUnlessKept) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  std::string main_library = payload_source(target, "tree") + "/" + main_library_name(target, "");
  // Room for the main library and a little more, far less than the whole tree.
  uintmax_t room = (fs::file_size(main_library) / 4096 + 1) * 4096 + 128 * 1024;
  std::string options = "size=" + std::to_string(room);
  if (mount("ombrix-it", workspace.temp().c_str(), "tmpfs", 0, options.c_str()) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
  workspace.add_mount(workspace.temp());
  // The system's own text follows the code (Wine's differs from a Windows machine's).
  const std::regex message(
      target.windows()
          ? "Error, couldn't unpack file to target path\\. \\(\\[Error 112\\] [^)\r\n]+\\)\r\n"
          : "Error, couldn't unpack file to target path\\. \\(\\[Error 28\\] No space left on "
            "device\\)\n");

  for (int attempt = 0; attempt < 2; ++attempt) {
    Launch launch;
    launch.program = app_path(target, "tree");
    Outcome outcome = run(target, workspace, launch);
    ASSERT_TRUE(outcome.exited) << describe(outcome);
    EXPECT_EQ(outcome.code, 2u);
    EXPECT_TRUE(std::regex_match(outcome.err, message)) << "run " << attempt << ": " << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(workspace.leftovers().empty()) << "run " << attempt;
  }

  Launch keeping;
  keeping.program = app_path(target, "tree");
  keeping.env.emplace_back("OMBRIX_KEEP_UNPACKED", "1");
  Outcome outcome = run(target, workspace, keeping);
  ASSERT_TRUE(outcome.exited) << describe(outcome);
  EXPECT_EQ(outcome.code, 2u);
  std::string target_directory = the_one_left(workspace.temp());
  ASSERT_FALSE(target_directory.empty());
  std::string named = target.windows() ? windows_path(target_directory) : target_directory;
  std::string kept = kept_line(target, named);
  std::string start = keeping_line(target, named);
  ASSERT_GT(outcome.err.size(), start.size() + kept.size()) << outcome.err;
  EXPECT_EQ(outcome.err.substr(0, start.size()), start);
  EXPECT_EQ(outcome.err.substr(outcome.err.size() - kept.size()), kept);
  EXPECT_TRUE(std::regex_match(
      outcome.err.substr(start.size(), outcome.err.size() - kept.size() - start.size()), message))
      << outcome.err;
  std::string unpacked_library = target_directory + "/" + main_library_name(target, "");
  ASSERT_TRUE(fs::exists(unpacked_library));
  EXPECT_EQ(read_text(unpacked_library), read_text(main_library));
}

INSTANTIATE_TEST_SUITE_P(Targets, FullFileSystem, testing::Values(LINUX, WINDOWS), target_name);

// A payload name that does not fit behind the target directory in a path of 4095 units ends the
// unpacking with the header message; what was written before is removed, or kept on request.
TEST(LinuxUnpackFailure, PathBeyondTheLimitGivesTheHeaderMessage) {
  IT_REQUIRE(LINUX);
  Workspace workspace;
  // The target directory ends near 4050 units: the main library fits, the deepest tree file not.
  std::string temp = workspace.temp();
  while (temp.size() < 4016)
    temp += "/" + std::string(std::min<size_t>(200, 4016 - temp.size() - 1), 'd');
  fs::create_directories(temp);
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "removed");
    Launch launch;
    launch.program = app_path(LINUX, "tree");
    launch.temp = temp;
    if (keep) launch.env.emplace_back("OMBRIX_KEEP_UNPACKED", "1");
    Outcome outcome = run(LINUX, workspace, launch);
    ASSERT_TRUE(outcome.exited) << describe(outcome).substr(0, 3000);
    EXPECT_EQ(outcome.code, 2u);
    std::string left = the_one_left(temp);
    if (!keep) {
      EXPECT_EQ(outcome.out, "Error, couldn't find attached data header.\n");
      EXPECT_TRUE(names_in(temp).empty());
      continue;
    }
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(outcome.out, "Error, couldn't find attached data header.\n" + kept_line(LINUX, left));
    EXPECT_EQ(outcome.err, keeping_line(LINUX, left));
    EXPECT_TRUE(fs::exists(left + "/" + main_library_name(LINUX, "")));
  }
}

// The temporary directory is a file: no directory can be made there, so the first file cannot
// be opened.
class UnpackFailure : public testing::TestWithParam<Target> {};

TEST_P(UnpackFailure, TemporaryDirectoryThatIsAFileGivesTheOpenMessage) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  std::string not_a_directory = workspace.path("not a directory");
  write_text(not_a_directory, "a file\n");
  Launch launch;
  launch.program = app_path(target, "basic");
  launch.temp = not_a_directory;
  Outcome outcome = run(target, workspace, launch);
  ASSERT_TRUE(outcome.exited) << describe(outcome);
  EXPECT_EQ(outcome.code, 2u);
  EXPECT_EQ(outcome.out, "");
  std::string temp = target.windows() ? windows_path(not_a_directory) : not_a_directory;
  std::string sep = target.windows() ? "\\" : "/";
  std::string pattern = "Error, failed to open '" + regex_escape(temp + sep) +
                        "onefile_[0-9]+_[0-9]{6}_[A-Za-z0-9_-]{11}" +
                        regex_escape(sep + main_library_name(target, "")) + "' for writing\\." +
                        newline(target);
  EXPECT_TRUE(std::regex_match(outcome.err, std::regex(pattern)))
      << outcome.err << "\nexpected: " << pattern;
  EXPECT_EQ(read_text(not_a_directory), "a file\n");
}

INSTANTIATE_TEST_SUITE_P(Targets, UnpackFailure, testing::Values(LINUX, WINDOWS), target_name);

// ---- Payloads the packer never makes ---------------------------------------------------------------

// Bytes that do not compress, reproducibly.
std::string noise(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed;
  for (char &byte : bytes) {
    x = x * 1664525u + 1013904223u;
    byte = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Runs a copy of the packed tree application whose payload is blob.
Outcome run_crafted(const Target &target, Workspace &workspace, const std::string &blob) {
  Launch launch;
  launch.program = workspace.path(target.windows() ? "crafted.exe" : "crafted");
  crafted::install_blob(target, "tree", blob, launch.program);
  return run(target, workspace, launch);
}

std::string header_message(const Target &target) {
  return "Error, couldn't find attached data header." + newline(target);
}
std::string decode_message(const Target &target) {
  return "Error, couldn't decode attached data." + newline(target);
}

struct EscapeCase {
  Target target;
  const char *label;
  std::string name;
};

std::string escape_case_name(const testing::TestParamInfo<EscapeCase> &info) {
  return std::string(info.param.target.name) + "_" + info.param.label;
}

class EscapingName : public testing::TestWithParam<EscapeCase> {};

// The main library comes first and is written; the entry whose name leads out of the target
// directory ends the run before anything is made for it, nothing lands outside, and the run
// directory goes (kept on request, it holds the main library).
TEST_P(EscapingName, EndsWithTheHeaderMessageAndWritesNothingOutside) {
  const EscapeCase &row = GetParam();
  IT_REQUIRE(row.target);
  Workspace workspace;
  std::string library = crafted::main_library(row.target);
  std::string blob =
      crafted::blob({{main_library_name(row.target, ""), library.size()}, {row.name, 8}},
                    crafted::raw_frame(library + "escaped\n"));
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "removed");
    Launch launch;
    launch.program = workspace.path(row.target.windows() ? "crafted.exe" : "crafted");
    crafted::install_blob(row.target, "tree", blob, launch.program);
    if (keep) launch.env.emplace_back("OMBRIX_KEEP_UNPACKED", "1");
    Outcome outcome = run(row.target, workspace, launch);
    ASSERT_TRUE(outcome.exited) << describe(outcome);
    EXPECT_EQ(outcome.code, 2u);
    for (const auto &entry : fs::recursive_directory_iterator(workspace.root()))
      EXPECT_NE(entry.path().filename().string(), "ESCAPED.txt") << entry.path();
    std::string left = the_one_left(workspace.temp());
    if (!keep) {
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(outcome.out, header_message(row.target));
      EXPECT_TRUE(workspace.leftovers().empty()) << "the run's directory stayed";
      continue;
    }
    ASSERT_FALSE(left.empty());
    std::string named = row.target.windows() ? windows_path(left) : left;
    EXPECT_EQ(outcome.err, keeping_line(row.target, named));
    EXPECT_EQ(outcome.out, header_message(row.target) + kept_line(row.target, named));
    EXPECT_TRUE(read_text(left + "/" + main_library_name(row.target, "")) == library)
        << "the main library was not written before the refused entry";
  }
}

std::vector<EscapeCase> escape_cases() {
  std::vector<EscapeCase> cases;
  for (const Target &target : {LINUX, WINDOWS}) {
    cases.push_back({target, "parent", "..\\ESCAPED.txt"});
    cases.push_back({target, "parent_further_down", "sub\\..\\..\\ESCAPED.txt"});
    cases.push_back({target, "parent_behind_slashes", "sub/../../ESCAPED.txt"});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Targets, EscapingName, testing::ValuesIn(escape_cases()),
                         escape_case_name);

struct SurplusCase {
  Target target;
  bool damaged;
};

std::string surplus_case_name(const testing::TestParamInfo<SurplusCase> &info) {
  return std::string(info.param.target.name) + (info.param.damaged ? "_damaged" : "_intact");
}

class FrameBeyondTheEntries : public testing::TestWithParam<SurplusCase> {};

// The frame holds more than the entries need: still accepted, but its checksum is checked, so a
// flipped byte in a file's content is reported even though the entries never ask for the rest.
TEST_P(FrameBeyondTheEntries, IsDecodedToItsChecksum) {
  const SurplusCase &row = GetParam();
  IT_REQUIRE(row.target);
  Workspace workspace;
  std::string library = crafted::main_library(row.target);
  std::string data = noise(40000, 1);
  std::string frame = crafted::raw_frame(library + data + noise(300000, 2));
  if (row.damaged) {
    size_t at = frame.find(data.substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    frame[at + 1000] = static_cast<char>(frame[at + 1000] ^ 0x01);
  }
  std::string blob = crafted::blob(
      {{main_library_name(row.target, ""), library.size()}, {"data.bin", data.size()}}, frame);
  Outcome outcome = run_crafted(row.target, workspace, blob);
  ASSERT_TRUE(outcome.exited) << describe(outcome);
  if (row.damaged) {
    EXPECT_EQ(outcome.code, 2u);
    EXPECT_EQ(outcome.out, decode_message(row.target));
    EXPECT_EQ(outcome.err, "");
    return;
  }
  EXPECT_EQ(outcome.code, 0u) << describe(outcome);
  EXPECT_TRUE(removed_without_leftovers(row.target, workspace, Report(outcome.out)));
}

INSTANTIATE_TEST_SUITE_P(Targets, FrameBeyondTheEntries,
                         testing::Values(SurplusCase{LINUX, false}, SurplusCase{LINUX, true},
                                         SurplusCase{WINDOWS, false}, SurplusCase{WINDOWS, true}),
                         surplus_case_name);

class LegacyFrame : public testing::TestWithParam<Target> {};

// Only the standard frame format is accepted, on Linux as on Windows: the pre-standard formats
// that some zstd builds still decode are refused like any other damage.
TEST_P(LegacyFrame, IsRefusedWithTheDecodeMessage) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  // A zstd v0.7 frame written out by hand from that format's description (lib/legacy/zstd_v07.c
  // of the zstd sources): magic number 0xFD2FB527; frame descriptor 0x20 (one segment, no
  // checksum, no dictionary) and a one-byte content size, 6; one raw block (block type 1 in the top
  // two bits, then a 19-bit size: 0x40 0x00 0x06) with the six bytes "legacy"; the end block
  // (block type 3: 0xC0 0x00 0x00).
  const std::string v07_frame("\x27\xB5\x2F\xFD\x20\x06\x40\x00\x06legacy\xC0\x00\x00", 18);
  std::string blob = crafted::blob({{main_library_name(target, ""), 6}}, v07_frame);
  Outcome outcome = run_crafted(target, workspace, blob);
  ASSERT_TRUE(outcome.exited) << describe(outcome);
  EXPECT_EQ(outcome.code, 2u);
  EXPECT_EQ(outcome.out, decode_message(target));
  EXPECT_EQ(outcome.err, "");
}

INSTANTIATE_TEST_SUITE_P(Targets, LegacyFrame, testing::Values(LINUX, WINDOWS), target_name);

}  // namespace
}  // namespace it
