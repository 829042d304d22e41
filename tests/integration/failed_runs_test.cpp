// Failed runs leave nothing to pile up: a damaged executable's run removes what it unpacked, in
// the temporary directory and in the cache folder alike, unless OMBRIX_KEEP_UNPACKED=1 keeps it.
#include <filesystem>
#include <string>
#include <vector>

#include "cached_app.h"
#include "crafted_payload.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace it {
namespace {

// Bytes that do not compress, reproducibly: the stream then holds several blocks, and the files
// before the damaged one are written first.
std::string incompressible(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 12345;
  for (char &byte : bytes) {
    x = x * 1664525u + 1013904223u;
    byte = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Flips a byte near the end of the executable's compressed stream: the table still passes its
// digest, and the decoder fails only once the earlier files are written.
void damage_stream(const Target &target, const std::string &executable) {
  std::string bytes = read_text(executable);
  std::string library_name = main_library_name(target, "");
  uint64_t library_size = fs::file_size(payload_source(target, "basic") + "/" + library_name);
  size_t record = bytes.find(crafted::le(0, 4) + crafted::le(library_size, 8) +
                             crafted::name_units(library_name));
  ASSERT_NE(record, std::string::npos);
  size_t start = record - 16;
  uint64_t table = crafted::read_le(bytes, start, 8);
  uint64_t stream = crafted::read_le(bytes, start + 8, 8);
  size_t at = start + 16 + table + stream - 64;
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
  write_text(executable, bytes);
  fs::permissions(executable, fs::perms::owner_all);
}

struct DamageCase {
  Target target;
  bool cached;
  bool keep;
};

std::string damage_case_name(const testing::TestParamInfo<DamageCase> &info) {
  return std::string(info.param.target.name) + (info.param.cached ? "_cached" : "_default") +
         (info.param.keep ? "_kept" : "_removed");
}

class DamagedExecutable : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedExecutable, LeavesNothingUnlessAskedToKeepIt) {
  const DamageCase &row = GetParam();
  IT_REQUIRE(row.target);
  Workspace workspace;
  std::string why;
  std::string program = pack_cached(
      row.target, workspace, "app", "one", &why, "app",
      [](const std::string &directory) {
        write_text(directory + "/zz-large.bin", incompressible(3 << 20));
      },
      row.cached);
  ASSERT_FALSE(program.empty()) << why;
  damage_stream(row.target, program);

  Launch launch = cached_launch(row.target, workspace, program);
  if (row.keep) launch.env.emplace_back("OMBRIX_KEEP_UNPACKED", "1");
  // Three runs, as a user trying again would: nothing piles up.
  for (int attempt = 0; attempt < (row.keep ? 1 : 3); ++attempt) {
    Outcome outcome = run(row.target, workspace, launch);
    ASSERT_TRUE(outcome.exited) << describe(outcome);
    EXPECT_EQ(outcome.code, 2u);
    std::string message = "Error, couldn't decode attached data." + newline(row.target);
    std::string place = row.cached ? cache_root(row.target, workspace) : workspace.temp();
    std::vector<std::string> left = names_in(place);
    if (!row.keep) {
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(outcome.out, message);
      EXPECT_TRUE(left.empty()) << left[0];
      EXPECT_TRUE(workspace.leftovers().empty()) << workspace.leftovers()[0];
      continue;
    }
    ASSERT_EQ(left.size(), 1u);
    std::string kept = place + "/" + left[0];
    if (row.cached) {
      EXPECT_NE(left[0].find(".new_"), std::string::npos) << left[0];
    }
    std::string named = row.target.windows() ? windows_path(kept) : kept;
    // The default mode names its directory when the run starts; the cached mode keeps its own.
    EXPECT_EQ(outcome.err, row.cached ? "" : keeping_line(row.target, named));
    EXPECT_EQ(outcome.out,
              message + "Kept the unpacked files in '" + named + "'." + newline(row.target));
    EXPECT_EQ(read_text(kept + "/version.txt"), "one");
  }
}

std::vector<DamageCase> damage_cases() {
  std::vector<DamageCase> cases;
  for (const Target &target : {LINUX, WINDOWS})
    for (bool cached : {false, true})
      for (bool keep : {false, true}) cases.push_back({target, cached, keep});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Targets, DamagedExecutable, testing::ValuesIn(damage_cases()),
                         damage_case_name);

}  // namespace
}  // namespace it
