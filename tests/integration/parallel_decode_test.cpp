// Executables packed with --parallel-decode: the stream in several frames with their index behind
// the blob, decoded by several threads at once. The tree and the exit status are those of the
// same application packed as one frame; an index that is damaged or does not fit its stream and
// table is refused with the header message before anything is made, and a frame that does not
// end where the next one starts with the decoding message.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "tests/common/test_text.h"
#include "payload/embedded_record.h"
#include "payload/payload_format.h"

namespace fs = std::filesystem;

namespace it {
namespace {

uint64_t get_le(const std::string &bytes, size_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void set_le(std::string &bytes, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

using test_text::numbered_lines;

// The basic fixture beside two files larger than a frame, small ones and an empty one, packed
// with the options: with --parallel-decode five frames, which start at the main library, a.bin,
// b.txt, c.bin and sub/d.txt (the empty file joins the frame before it). "" with the reason in *why.
std::string pack_large_files(const Target &target, Workspace &workspace, const std::string &name,
                             const std::vector<std::string> &options, std::string *why) {
#ifndef OMBRIX_IT_PACK
  (void)target, (void)workspace, (void)name, (void)options;
  *why = "the packer is not part of this build";
  return "";
#else
  std::string directory = workspace.path("large.payload");
  if (!fs::exists(directory)) {
    fs::create_directories(directory + "/sub");
    std::string main_name = main_library_name(target, "");
    fs::copy_file(payload_source(target, "basic") + "/" + main_name, directory + "/" + main_name);
    std::ofstream(directory + "/a.bin", std::ios::binary) << numbered_lines("a", 9u << 20);
    std::ofstream(directory + "/b.txt", std::ios::binary) << numbered_lines("b", 70000);
    std::ofstream(directory + "/c.bin", std::ios::binary) << numbered_lines("c", 9u << 20);
    std::ofstream(directory + "/sub/empty", std::ios::binary);
    std::ofstream(directory + "/sub/d.txt", std::ios::binary) << numbered_lines("d", 5000);
  }
  std::string output = workspace.path(target.windows() ? name + ".exe" : name);
  std::string log = workspace.path(name + ".pack.log");
  std::vector<std::string> arguments = {OMBRIX_IT_PACK, "--target", target.name, "--level", "1"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.insert(arguments.end(),
                   {directory, main_library_name(target, ""), "-o", output});
  if (!run_packer(arguments, log) || !fs::exists(output)) {
    *why = "packing failed: " + read_text(log);
    return "";
  }
  return output;
#endif
}

// Where the record, the blob and the frame index lie in a packed executable: the record is the
// one whose file size field names its own end.
struct Place {
  size_t record = 0, blob = 0, index = 0;
  uint64_t blob_size = 0, table_size = 0, stream_size = 0;
  uint32_t frames = 0;
};

testing::AssertionResult find_record(const std::string &exe, Place *place) {
  const std::string magic(reinterpret_cast<const char *>(EMBEDDED_RECORD_MAGIC),
                          EMBEDDED_RECORD_MAGIC_BYTES);
  for (size_t at = exe.find(magic); at != std::string::npos; at = exe.find(magic, at + 1)) {
    if (at + EMBEDDED_RECORD_BLOB_OFFSET > exe.size()) break;
    uint64_t blob_size = get_le(exe, at + EMBEDDED_RECORD_SIZE_OFFSET, 8);
    uint64_t frames = get_le(exe, at + EMBEDDED_RECORD_FRAME_COUNT_OFFSET, 4);
    if (blob_size == 0 || get_le(exe, at + EMBEDDED_RECORD_FILE_SIZE_OFFSET, 8) !=
                              at + embedded_record_size(blob_size, static_cast<uint32_t>(frames)))
      continue;
    place->record = at;
    place->blob = at + EMBEDDED_RECORD_BLOB_OFFSET;
    place->blob_size = get_le(exe, at + EMBEDDED_RECORD_SIZE_OFFSET, 8);
    place->frames = static_cast<uint32_t>(get_le(exe, at + EMBEDDED_RECORD_FRAME_COUNT_OFFSET, 4));
    place->index = place->blob + place->blob_size;
    place->table_size = get_le(exe, place->blob + HEADER_TABLE_SIZE_OFFSET, 8);
    place->stream_size = get_le(exe, place->blob + HEADER_STREAM_SIZE_OFFSET, 8);
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "no record names its own end";
}

// The digest beside the blob, made to cover the header, the table and the index as they stand.
void fix_digest(std::string &exe, const Place &place) {
  std::string covered = exe.substr(place.blob, PAYLOAD_HEADER_SIZE + place.table_size) +
                        exe.substr(place.index, FRAME_RECORD_SIZE * place.frames);
  uint8_t digest[TABLE_DIGEST_BYTES];
  sha256_digest(reinterpret_cast<const uint8_t *>(covered.data()), covered.size(), digest);
  exe.replace(place.record + EMBEDDED_RECORD_DIGEST_OFFSET, TABLE_DIGEST_BYTES,
              reinterpret_cast<const char *>(digest), TABLE_DIGEST_BYTES);
}

size_t offset_field(const Place &place, uint32_t frame) {
  return place.index + FRAME_RECORD_SIZE * frame + FRAME_RECORD_STREAM_OFFSET_OFFSET;
}
size_t first_entry_field(const Place &place, uint32_t frame) {
  return place.index + FRAME_RECORD_SIZE * frame + FRAME_RECORD_FIRST_ENTRY_OFFSET;
}

// What the fixture lists of its directory: one "tree" line per file, with its size and digest.
std::vector<std::string> listed_tree(const Outcome &outcome) {
  return Report(outcome.out).all("tree");
}

void write_bytes(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, fs::perms::owner_all);
}

class ParallelDecode : public testing::TestWithParam<Target> {};

TEST_P(ParallelDecode, UnpacksTheTreeAndExitStatusOfOneFrame) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  std::string why;
  std::string one = pack_large_files(target, workspace, "one", {}, &why);
  ASSERT_NE(one, "") << why;
  std::string several = pack_large_files(target, workspace, "several", {"--parallel-decode"}, &why);
  ASSERT_NE(several, "") << why;
  Place place;
  ASSERT_TRUE(find_record(read_text(several), &place));
  EXPECT_EQ(place.frames, 5u) << "frames start at main, a.bin, b.txt, c.bin and sub/d.txt";

  std::vector<std::vector<std::string>> trees;
  for (const std::string &program : {one, several}) {
    SCOPED_TRACE(program);
    Launch launch;
    launch.program = program;
    launch.env = {{"OMBRIX_FIXTURE_LIST", "1"}, {"OMBRIX_FIXTURE_EXIT", "7"}};
    Outcome outcome = run(target, workspace, launch);
    ASSERT_TRUE(outcome.exited && outcome.code == 7) << describe(outcome);
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(removed_without_leftovers(target, workspace, Report(outcome.out)));
    trees.push_back(listed_tree(outcome));
  }
  EXPECT_EQ(trees[0].size(), 6u);
  EXPECT_EQ(trees[0], trees[1]);
}

struct IndexDamage {
  const char *label;
  void (*apply)(std::string &exe, const Place &place);
  bool digest_fixed;  // else the damage shows as a digest that no longer matches
  bool decoding;      // refused by the decoding, not by the header check
};

const IndexDamage INDEX_DAMAGES[] = {
    {"first_frame_not_at_the_stream_start",
     [](std::string &exe, const Place &p) { set_le(exe, offset_field(p, 0), 1, 8); }, true, false},
    {"offsets_not_rising",
     [](std::string &exe, const Place &p) {
       uint64_t second = get_le(exe, offset_field(p, 1), 8);
       set_le(exe, offset_field(p, 1), get_le(exe, offset_field(p, 2), 8), 8);
       set_le(exe, offset_field(p, 2), second, 8);
     },
     true, false},
    {"offset_at_the_stream_end",
     [](std::string &exe, const Place &p) {
       set_le(exe, offset_field(p, p.frames - 1), p.stream_size, 8);
     },
     true, false},
    {"first_entries_not_rising",
     [](std::string &exe, const Place &p) {
       set_le(exe, first_entry_field(p, 2), get_le(exe, first_entry_field(p, 1), 8), 8);
     },
     true, false},
    {"first_entry_behind_the_table",
     [](std::string &exe, const Place &p) {
       set_le(exe, first_entry_field(p, p.frames - 1), 6, 8);  // six entries: 0 to 5
     },
     true, false},
    {"index_altered_after_packing",
     [](std::string &exe, const Place &p) { exe[offset_field(p, 1)] ^= 1; }, false, false},
    {"index_cut_short",
     [](std::string &exe, const Place &p) {
       set_le(exe, p.record + EMBEDDED_RECORD_FRAME_COUNT_OFFSET, p.frames + 1, 4);
     },
     false, false},
    {"boundary_inside_a_frame",
     [](std::string &exe, const Place &p) {
       set_le(exe, offset_field(p, 1), get_le(exe, offset_field(p, 1), 8) - 1, 8);
     },
     true, true},
};

std::string damage_name(const testing::TestParamInfo<IndexDamage> &info) {
  return info.param.label;
}

class DamagedIndex : public testing::TestWithParam<IndexDamage> {};

// Each damage on both targets; the executable is packed once per target.
TEST_P(DamagedIndex, IsRefusedWithTheHeaderOrDecodingMessage) {
  const IndexDamage &damage = GetParam();
  for (const Target &target : {LINUX, WINDOWS}) {
    SCOPED_TRACE(target.name);
    std::string why;
    if (!available(target, &why)) continue;
    Workspace workspace;
    std::string packed = pack_large_files(target, workspace, "several", {"--parallel-decode"}, &why);
    ASSERT_NE(packed, "") << why;
    std::string exe = read_text(packed);
    Place place;
    ASSERT_TRUE(find_record(exe, &place));
    ASSERT_EQ(place.frames, 5u);
    damage.apply(exe, place);
    if (damage.digest_fixed) fix_digest(exe, place);
    std::string damaged = workspace.path(target.windows() ? "damaged.exe" : "damaged");
    write_bytes(damaged, exe);

    Launch launch;
    launch.program = damaged;
    Outcome outcome = run(target, workspace, launch);
    ASSERT_TRUE(outcome.exited) << describe(outcome);
    EXPECT_EQ(outcome.code, 2u);
    std::string message = damage.decoding ? "Error, couldn't decode attached data."
                                          : "Error, couldn't find attached data header.";
    EXPECT_EQ(outcome.out, message + newline(target));
    EXPECT_EQ(outcome.err, "");
    if (!damage.decoding) {
      EXPECT_EQ(workspace.leftovers(), std::vector<std::string>{}) << "nothing is made";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, ParallelDecode, testing::Values(LINUX, WINDOWS), target_name);
INSTANTIATE_TEST_SUITE_P(Cases, DamagedIndex, testing::ValuesIn(INDEX_DAMAGES), damage_name);

}  // namespace
}  // namespace it
