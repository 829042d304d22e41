// The payload walk: streaming every entry into its file, and each way the walk can fail.
#include <algorithm>

#include "payload/embedded_record.h"
#include "tests/unit/walk_support.h"

namespace unit {
namespace {

using fake::BlobRecord;
using fake::noise;
using Strings = std::vector<std::string>;

// Rows and tests built on this fixture start from the fake acting as Windows, because
// FakeTest::SetUp resets it that way. A test about POSIX has to call fake::reset(false) before it
// plants any files or failures, since the reset replaces the fake's state.
class WalkTest : public FakeTest {};

// One call walks the blob twice, decoding on one thread and then on two, and walk_blob restores
// sys() between the two from a copy. Whatever a test sets up must therefore stand in sys() before
// this call; state that a hook keeps elsewhere would carry over from the first walk into the
// second. The outcome returned is that of the second walk.
Outcome walk(const Blob &blob, const std::u16string &target = u"C:\\t", bool hosting = false) {
  return walk_blob(blob, target, hosting);
}

// Text that compresses well, so that the frame holds compressed blocks rather than raw ones.
std::string prose(size_t size, uint32_t seed) {
  // The seed is part of the repeated words, so files made with different seeds differ, and content
  // written to the wrong file shows up.
  std::string words = "unpack the payload into the target directory " + std::to_string(seed) + " ";
  std::string bytes;
  while (bytes.size() < size) bytes += words;
  // The loop above overshoots by up to one repetition; this cuts the text to the exact size. A
  // size of 0 skips the loop and gives an empty string.
  bytes.resize(size);
  return bytes;
}

// The sizes of the write_file calls expected for files of these sizes, in entry order. Chunks
// start anew with each file and do not span two: {32769, 5} gives 32768, 1, 5. An empty file adds
// no write at all.
std::vector<uint64_t> chunks_of(const std::vector<size_t> &sizes) {
  std::vector<uint64_t> writes;
  // The step takes off the smaller of 32768 and what is left, so the unsigned counter lands on
  // exactly 0 and cannot wrap around.
  for (size_t size : sizes)
    for (size_t left = size; left > 0; left -= left < 32768 ? left : 32768)
      writes.push_back(left < 32768 ? left : 32768);
  return writes;
}

// One payload per row, with a file for each size in the order given.
struct FilesCase {
  const char *name;
  std::vector<size_t> sizes;
  // Chooses prose, which the frame can compress, or noise, which it cannot, so that both kinds of
  // block pass through the same checks.
  bool compressible;
};

class WalkFilesTest : public WalkTest, public ::testing::WithParamInterface<FilesCase> {};

TEST_P(WalkFilesTest, WritesEveryFileByteForByteInChunksOfAtMost32768) {
  const FilesCase &row = GetParam();
  Blob blob;
  std::vector<std::string> contents;
  for (size_t i = 0; i < row.sizes.size(); ++i) {
    // Seeds start at 1 and differ from file to file, so two files of equal size still have
    // different contents and a swap between them is caught.
    uint32_t seed = static_cast<uint32_t>(i + 1);
    contents.push_back(row.compressible ? prose(row.sizes[i], seed) : noise(row.sizes[i], seed));
    // Even entries lie directly in the target and odd ones in dir, so the walk keeps changing
    // directory between files. Entry 0 is even, which is why the main library path expected below
    // has no directory in it.
    std::u16string name = (i % 2 == 0 ? u"f" : u"dir\\f") + fake::utf16(std::to_string(i));
    blob.file(name, contents.back());
  }
  Outcome outcome = walk(blob);
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  for (size_t i = 0; i < row.sizes.size(); ++i) {
    std::string path = (i % 2 == 0 ? "C:\\t\\f" : "C:\\t\\dir\\f") + std::to_string(i);
    ASSERT_TRUE(outcome.has(path)) << path;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both contents on a mismatch, and
    // they run up to a million bytes.
    EXPECT_TRUE(outcome.content(path) == contents[i]) << path << " differs";
  }
  // The write sizes must match in order as well as in number. For the row 1, 0, 7, 131071, 2,
  // 65536, 0 they are 1, 7, three of 32768, 32767, 2 and two of 32768: how the decoder portions
  // its output must not show in them.
  EXPECT_EQ(outcome.numbers("write_file"), chunks_of(row.sizes));
  // Empty files count here too: they cause no write but still have to be opened and closed.
  EXPECT_EQ(outcome.count("open_file_for_writing"), row.sizes.size());
  EXPECT_EQ(outcome.count("close_file"), row.sizes.size());
  EXPECT_EQ(outcome.note("main_library_path"), "C:\\t\\f0");
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
}

// The sizes sit on and next to the two limits, 32768 for a write and 131072 for what the row names
// call a decoder buffer. The others cross both several times: 300000 bytes make nine full writes
// and one of 5088.
INSTANTIATE_TEST_SUITE_P(
    Walk, WalkFilesTest,
    ::testing::Values(FilesCase{"empty_file", {0}, false}, FilesCase{"one_chunk", {32768}, false},
                      FilesCase{"one_chunk_and_one_byte", {32769}, false},
                      FilesCase{"decoder_buffer_exactly_then_more", {131072, 5}, false},
                      FilesCase{"across_several_decoder_buffers", {300000}, false},
                      FilesCase{"two_decoder_buffers_exactly", {131072, 131072}, false},
                      FilesCase{"mixed_sizes_raw", {1, 0, 7, 131071, 2, 65536, 0}, false},
                      FilesCase{"mixed_sizes_compressed", {1, 0, 7, 131071, 2, 65536, 0}, true},
                      FilesCase{"large_compressed", {1000000, 3}, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WalkTest, PosixNamesGetTheirSeparatorAndTheMainLibraryPathIsTheFirstEntry) {
  // Drops the Windows fake that SetUp made; from here on full paths are joined with a slash.
  fake::reset(false);
  Blob blob;
  // Payload names separate their components with a backslash on either platform, and the walk
  // turns it into the platform's own separator: lib\sub\a.so becomes lib/sub/a.so below the
  // target.
  blob.file(u"libmain.so", "MAIN").file(u"lib\\sub\\a.so", "A").file(u"b", "B");
  Outcome outcome = walk(blob, u"/tmp/t");
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.content("/tmp/t/libmain.so"), "MAIN");
  EXPECT_EQ(outcome.content("/tmp/t/lib/sub/a.so"), "A");
  EXPECT_EQ(outcome.content("/tmp/t/b"), "B");
  EXPECT_EQ(outcome.note("main_library_path"), "/tmp/t/libmain.so");
}

// Each unpacking starts from nothing: a second one in the same process neither keeps the first's
// main library path nor takes the directories that the first made, and that are gone since, to
// exist still.
TEST_F(WalkTest, ASecondUnpackingInTheSameProcessStartsFromNothing) {
  Blob first;
  first.file(u"first.dll", "1").file(u"lib\\a", "A");
  Blob second;
  second.file(u"second.dll", "2").file(u"lib\\b", "B");
  // Uses run_here directly, since both unpackings have to happen within one run. The walk helper
  // makes a single unpacking per run and resets the process state between its two runs.
  Outcome outcome = fake::run_here([&first, &second] {
    int round = 0;
    for (const Blob *blob : {&first, &second}) {
      sys().payload = blob->bytes();
      PayloadSource source;
      open_embedded_payload(&source);
      Unpacking *unpacking = create_claimed_unpacking(&source, u"C:\\t");
      unpack_payload(unpacking);
      // The path is read out of the unpacking, so it has to be noted before free_unpacking. The
      // round number keeps the second note from taking the place of the first.
      fake::note("main_library_path" + std::to_string(++round), first_entry_path(unpacking));
      free_unpacking(unpacking);
      close_payload_source(&source);
      // The run's directory goes, as the cleanup after a run takes it.
      std::lock_guard<std::mutex> guard(fake::lock());
      // Erases by the iterator that erase returns, since the erased one is no longer valid. The
      // prefix is the four units of C:\t, so the directory itself goes along with everything below
      // it.
      for (auto item = sys().files.begin(); item != sys().files.end();)
        item = item->first.compare(0, 4, u"C:\\t") == 0 ? sys().files.erase(item) : std::next(item);
    }
    return 0;
  });
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.note("main_library_path1"), "C:\\t\\first.dll");
  EXPECT_EQ(outcome.note("main_library_path2"), "C:\\t\\second.dll");
  Strings opened = outcome.texts("open_file_for_writing");
  EXPECT_EQ(opened,
            (Strings{"C:\\t\\first.dll", "C:\\t\\lib\\a", "C:\\t\\second.dll", "C:\\t\\lib\\b"}));
  Strings made = outcome.texts("create_directory");
  // Two creations of the same directory show that the second unpacking did not rely on the first
  // one's memory of what exists; had it done so, the count would be 1.
  EXPECT_EQ(std::count(made.begin(), made.end(), "C:\\t\\lib"), 2) << outcome;
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
}

// The plant is a function rather than data because it has to act on the fake of the running test,
// which does not exist yet when the rows are built.
struct PlantedTargetCase {
  const char *name;
  std::function<void()> plant;
  std::u16string main_library;  // a payload name
};

class PlantedTargetTest : public WalkTest,
                          public ::testing::WithParamInterface<PlantedTargetCase> {};

// In a shared temporary directory, whatever already stands at the run's name must not receive
// the application's files, nor any directory for them.
TEST_P(PlantedTargetTest, NothingIsMadeInIt) {
  fake::reset(false);
  fake::add_directories(u"/tmp");
  // Made for every row, though only the link rows lead to it; it lets the last check look for
  // directories made through the link.
  fake::add_directory(u"/tmp/elsewhere");
  // Has to follow the reset and the making of /tmp, as the planted entry lies in that directory
  // and a later reset would remove it.
  GetParam().plant();
  Blob blob;
  blob.file(GetParam().main_library, "MAIN").file(u"lib\\a.so", "A");
  Outcome outcome = walk(blob, u"/tmp/t");
  EXPECT_TRUE(outcome.exited_with(2)) << outcome;
  // The expected message shows the path as POSIX writes it, so bin\libmain.so has to become
  // bin/libmain.so first.
  std::string main_library = fake::utf8(GetParam().main_library);
  std::replace(main_library.begin(), main_library.end(), '\\', '/');
  EXPECT_EQ(outcome.err, "Error, failed to open '/tmp/t/" + main_library + "' for writing.\n");
  EXPECT_EQ(outcome.count("open_file_for_writing"), 0u) << outcome;
  // The prefix ends in a slash, so a try to make /tmp/t itself is allowed and only something below
  // it fails the test.
  for (const std::string &path : outcome.texts("create_directory"))
    EXPECT_NE(path.compare(0, 7, "/tmp/t/"), 0) << "made below the planted name: " << path;
  // A directory made through the link would turn up here under its real path, which the prefix
  // check above might not show.
  EXPECT_EQ(outcome.files.count("/tmp/elsewhere/bin"), 0u);
}

// The entry is added first and then marked as belonging to someone else; the flag is a field of
// that entry.
void plant_foreign_directory() {
  fake::add_directory(u"/tmp/t");
  fake::sys().files[u"/tmp/t"].foreign = true;
}

// With this in place, whatever is made below /tmp/t would really land in /tmp/elsewhere.
void plant_link() { fake::add_directory_link(u"/tmp/t", u"/tmp/elsewhere"); }

// Each plant is tried with the main library directly in the target and again in bin. In the second
// form a directory would be needed before the first file, so the refusal has to come ahead of that
// step too.
INSTANTIATE_TEST_SUITE_P(
    Walk, PlantedTargetTest,
    ::testing::Values(
        PlantedTargetCase{"another_users_directory", plant_foreign_directory, u"libmain.so"},
        PlantedTargetCase{"a_link_to_a_directory", plant_link, u"libmain.so"},
        PlantedTargetCase{"another_users_directory_main_library_in_a_subdirectory",
                          plant_foreign_directory, u"bin\\libmain.so"},
        PlantedTargetCase{"a_link_main_library_in_a_subdirectory", plant_link, u"bin\\libmain.so"}),
    [](const auto &info) { return std::string(info.param.name); });

struct SharedTempCase {
  const char *name;
  const char16_t *shared;  // the directory that others can change
};

class SharedTempTest : public WalkTest, public ::testing::WithParamInterface<SharedTempCase> {};

// A temporary directory in which other users could swap the run directory is refused before
// anything is made.
TEST_P(SharedTempTest, IsRefusedAndNothingIsMade) {
  fake::reset(false);
  fake::add_directories(u"/tmp/a");
  // The flag goes on one directory of the path /tmp/a, after the whole path has been made.
  fake::sys().files[GetParam().shared].shared = true;
  Blob blob;
  blob.file(u"bin\\libmain.so", "MAIN").file(u"lib\\a.so", "A");
  Outcome outcome = walk(blob, u"/tmp/a/t");
  EXPECT_TRUE(outcome.exited_with(2)) << outcome;
  EXPECT_EQ(outcome.out, "");
  // The message names /tmp/a in both rows, even where /tmp is the directory that others can
  // change: it reports the temporary directory in use, not the one at fault.
  EXPECT_EQ(
      outcome.err,
      "Error, other users can replace entries in or above the temporary directory '/tmp/a'.\n");
  // Not even the run directory is made, so the check has to come before the claim of /tmp/a/t
  // takes effect.
  EXPECT_EQ(outcome.count("create_directory"), 0u) << outcome;
  EXPECT_EQ(outcome.count("open_file_for_writing"), 0u) << outcome;
  EXPECT_FALSE(outcome.has("/tmp/a/t"));
}

INSTANTIATE_TEST_SUITE_P(Walk, SharedTempTest,
                         ::testing::Values(SharedTempCase{"the_temporary_directory", u"/tmp/a"},
                                           SharedTempCase{"a_directory_above_it", u"/tmp"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(WalkTest, FlagsValueOneChangesNothing) {
  Blob blob;
  blob.file(u"main.dll", "M", 1).file(u"x\\y", "Y", 1);
  // The builder's own marking of the last record is switched off so that the flags can be set by
  // hand to 5, which is the value 1 under test together with 4.
  blob.mark_last = false;
  blob.records.back().flags = 5;
  Outcome outcome = walk(blob);
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.content("C:\\t\\main.dll"), "M");
  EXPECT_EQ(outcome.content("C:\\t\\x\\y"), "Y");
}

TEST_F(WalkTest, ReplacesAFileThatAlreadyExists) {
  fake::add_directory(u"C:\\t");
  // The old content is longer than the new on purpose: if the file were overwritten without being
  // emptied first, the tail of the old text would remain and the comparison would fail.
  fake::add_file(u"C:\\t\\main.dll", "an older and much longer content");
  Blob blob;
  blob.file(u"main.dll", "new");
  Outcome outcome = walk(blob);
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.content("C:\\t\\main.dll"), "new");
  // The list holds one number per call, so a single element also shows that the file was opened
  // just once.
  EXPECT_EQ(outcome.numbers("open_file_for_writing"), std::vector<uint64_t>{1});
}

TEST_F(WalkTest, AcceptsAStreamWithMoreBytesThanTheEntriesNeed) {
  Blob blob;
  blob.file(u"main.dll", "main").file(u"b", noise(40000));
  // The entries need 40004 bytes and the frame holds 300000 more. The walk has to get through this
  // surplus to reach the end of the frame and must not write any of it.
  blob.content_suffix = noise(300000, 9);
  Outcome outcome = walk(blob);
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.content("C:\\t\\b"), noise(40000));
}

// ---- The stream ends or breaks before the entries have their bytes ------------------------------

struct ShortStreamCase {
  // Each row breaks the stream at another point. The sizes tell how far the walk got: a file
  // listed with 0 was opened but never received a chunk.
  const char *name;
  Blob blob;
  std::map<std::string, size_t> file_sizes;  // what is left, with its size
};

// Called while googletest registers the tests, before any SetUp has run, so it may only build
// blobs and must not touch the fake.
std::vector<ShortStreamCase> short_stream_cases() {
  std::vector<ShortStreamCase> cases;
  {
    Blob blob;
    blob.file(u"main.dll", noise(131072, 1)).file(u"b", noise(1000, 2));
    // The cut falls behind the 131072 bytes of main.dll, which is therefore complete. The single
    // chunk of b can no longer be had in full, so b exists but stays empty.
    blob.edit_frame = [](std::string &frame) { frame.resize(frame.size() - 10); };
    cases.push_back({"frame_cut_short", blob, {{"main.dll", 131072}, {"b", 0}}});
  }
  {
    Blob blob;
    blob.file(u"main.dll", noise(1000, 1));
    BlobRecord longer;
    // The record claims 40000 bytes while only 35000 are added to the content. The first chunk of
    // 32768 is written; the next would need 7232, but 2232 are left, and a chunk that cannot be
    // filled is not written. So b ends at 32768.
    longer.size = 40000;
    longer.name = u"b";
    blob.record(longer);
    blob.content += noise(35000, 2);
    cases.push_back(
        {"entries_need_more_than_the_stream_holds", blob, {{"main.dll", 1000}, {"b", 32768}}});
  }
  {
    Blob blob;
    blob.file(u"main.dll", "main").file(u"b", noise(10));
    // Inverting all bits of the first byte is sure to change it, whatever its value. main.dll is
    // opened before the decoder finds out, hence the empty file.
    blob.edit_frame = [](std::string &frame) { frame[0] = static_cast<char>(frame[0] ^ 0xFF); };
    cases.push_back({"bad_magic_number", blob, {{"main.dll", 0}}});
  }
  {
    Blob blob;
    blob.file(u"main.dll", noise(1000, 1));
    // The middle of this frame lies within the 1000 incompressible bytes, which decode without
    // complaint when changed, so it takes the checksum at the end to notice. The expected size of
    // 0 shows that the error comes before the first write here.
    blob.edit_frame = [](std::string &frame) {
      frame[frame.size() / 2] = static_cast<char>(frame[frame.size() / 2] ^ 0x55);
    };
    cases.push_back({"content_checksum_mismatch", blob, {{"main.dll", 0}}});
  }
  {
    Blob blob;
    blob.file(u"main.dll", "main");
    // main.dll still needs four bytes, so a stream of length zero is a decode error and not an
    // empty success.
    blob.edit_frame = [](std::string &frame) { frame.clear(); };
    cases.push_back({"empty_stream", blob, {{"main.dll", 0}}});
  }
  return cases;
}

class ShortStreamTest : public WalkTest, public ::testing::WithParamInterface<ShortStreamCase> {};

TEST_P(ShortStreamTest, EndsWithTheDecodeMessageAndLeavesWhatWasWritten) {
  const ShortStreamCase &row = GetParam();
  Outcome outcome = walk(row.blob);
  EXPECT_TRUE(outcome.exited_with(2)) << outcome;
  // Damage in the stream is reported on standard output with nothing on standard error; failures
  // to open or write a file are checked the other way round further down.
  EXPECT_EQ(outcome.out, DECODE_MESSAGE);
  EXPECT_EQ(outcome.err, "");
  for (const auto &file : row.file_sizes) {
    std::string path = "C:\\t\\" + file.first;
    ASSERT_TRUE(outcome.has(path)) << path;
    EXPECT_EQ(outcome.content(path).size(), file.second) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Walk, ShortStreamTest, ::testing::ValuesIn(short_stream_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The frame goes on past what the entries need -------------------------------------------------

// Flips one byte of the frame inside the given bytes, which the frame carries as they are
// (incompressible bytes go into raw blocks).
std::function<void(std::string &)> flip_inside(const std::string &bytes) {
  // The bytes are captured by copy because the returned function runs later, when the frame is
  // built. They must number more than 32, and the first 64 of them must lie within one raw block,
  // since a block header between them would defeat the search.
  return [bytes](std::string &frame) {
    size_t at = frame.find(bytes.substr(0, 64));
    // Without this check the position npos + 32 would wrap around to 31, and the flip would
    // silently damage some other part of the frame.
    if (at == std::string::npos)
      throw std::runtime_error("the bytes are not in the frame as they are");
    frame[at + 32] = static_cast<char>(frame[at + 32] ^ 0x01);
  };
}

// Carries no expectations of its own: each row has to end in the same way, with both files made
// and the decode message printed.
struct FrameEndCase {
  const char *name;
  Blob blob;
};

std::vector<FrameEndCase> frame_end_cases() {
  std::vector<FrameEndCase> cases;
  const std::string content = noise(40000, 2);
  const std::string surplus = noise(300000, 9);
  {
    Blob blob;
    blob.file(u"main.dll", "main").file(u"b", content);
    blob.content_suffix = surplus;
    // The changed byte is part of b and gets written as it is; only the checksum gives it away,
    // and that lies behind another 300000 bytes which no entry asks for.
    blob.edit_frame = flip_inside(content);
    cases.push_back({"damaged_file_content", blob});
  }
  {
    Blob blob;
    blob.file(u"main.dll", "main").file(u"b", content);
    blob.content_suffix = surplus;
    // The damage sits 200000 bytes into the surplus, far behind the last byte an entry needs, so a
    // walk that stopped at the last entry would miss it.
    blob.edit_frame = flip_inside(surplus.substr(200000));
    cases.push_back({"damaged_surplus", blob});
  }
  {
    Blob blob;
    blob.file(u"main.dll", "main").file(u"b", content);
    blob.content_suffix = surplus;
    // All the bytes of the entries are present; what is missing is the end of the frame.
    blob.edit_frame = [](std::string &frame) { frame.resize(frame.size() - 1000); };
    cases.push_back({"frame_cut_short_in_the_surplus", blob});
  }
  {
    Blob blob;
    blob.file(u"main.dll", "main").file(u"b", content);
    // There is no surplus here and the content is complete. Only a part of the checksum is gone,
    // which must count as damage too.
    blob.edit_frame = [](std::string &frame) { frame.resize(frame.size() - 2); };
    cases.push_back({"checksum_cut_short", blob});
  }
  {
    Blob blob;
    blob.file(u"main.dll", "").file(u"b", "");
    // Both entries are empty, so writing the files never calls for decoded bytes; the stream still
    // has to be checked before the walk may succeed.
    blob.edit_frame = [](std::string &frame) { frame = "not a frame at all"; };
    cases.push_back({"no_frame_where_no_entry_needs_bytes", blob});
  }
  return cases;
}

class FrameEndTest : public WalkTest, public ::testing::WithParamInterface<FrameEndCase> {};

// The frame's checksum lies at its end: it is reached however many bytes the entries leave over.
TEST_P(FrameEndTest, DamageBeyondTheLastEntryIsReportedAfterItsFile) {
  Outcome outcome = walk(GetParam().blob);
  EXPECT_TRUE(outcome.exited_with(2)) << outcome;
  EXPECT_EQ(outcome.out, DECODE_MESSAGE);
  EXPECT_EQ(outcome.err, "");
  // Both files were opened, and both closed below, which places the failure after the last entry
  // rather than in the middle of it.
  EXPECT_EQ(outcome.texts("open_file_for_writing"),
            (std::vector<std::string>{"C:\\t\\main.dll", "C:\\t\\b"}));
  EXPECT_EQ(outcome.count("close_file"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Walk, FrameEndTest, ::testing::ValuesIn(frame_end_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(WalkTest, AcceptsSurplusInASecondFrameWithoutDecodingIt) {
  Blob blob;
  blob.file(u"main.dll", "main").file(u"b", noise(40000));
  // These bytes follow a complete frame, unlike the surplus inside the frame in the tests above.
  // The walk stops at the end of the first frame, so what comes behind it is not treated as
  // damage.
  blob.edit_frame = [](std::string &frame) { frame += "not a frame at all"; };
  Outcome outcome = walk(blob);
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.content("C:\\t\\b"), noise(40000));
}

// ---- A file that shrinks under the walk -----------------------------------------------------------

struct ShrinkCase {
  const char *name;
  std::string main_library;  // its content; an empty one needs nothing of the stream
  // How far behind the start of the table or of the stream the file still reaches once the
  // first file is being made.
  bool in_table;
  // Counted from the start of the chosen part: 0 for the stream leaves nothing of it, and 200000
  // for the table leaves the first 200000 bytes of the records.
  uint64_t left_of_part;
  const char *message;
  std::string main_library_written;
};

class ShrinkingFileTest : public WalkTest, public ::testing::WithParamInterface<ShrinkCase> {};

// The executable is truncated (or its medium fails) once the unpacking has begun: a read of the
// table or of the stream that finds nothing ends the walk as damaged data there would, with what
// was written so far left as it is.
TEST_P(ShrinkingFileTest, EndsAsDamagedDataOfThatPart) {
  const ShrinkCase &row = GetParam();
  Blob blob;
  blob.file(u"main.dll", row.main_library);
  // About 1 MB of table, so that the window moves along it, and a stream of several pieces.
  for (size_t i = 0; i < 4000; ++i)
    blob.file(u"dir\\" + repeat16(u'n', 100) + fake::utf16(std::to_string(i)), "");
  blob.file(u"big.bin", noise(3 << 20, 7));
  const std::string bytes = blob.bytes();
  // The header starts with the size of the table as eight little-endian bytes. The table follows
  // the header and the stream follows the table, which is what the offsets below are added up
  // from.
  const uint64_t table_size = read_le64(reinterpret_cast<const uint8_t *>(bytes.data()));
  const uint64_t blob_start = fake::OWN_IMAGE_PREFIX + EMBEDDED_RECORD_BLOB_OFFSET;
  const uint64_t part = row.in_table ? PAYLOAD_HEADER_SIZE : PAYLOAD_HEADER_SIZE + table_size;
  // Signed, because the fake takes a negative own_image_size to mean that the file has not been
  // cut.
  const int64_t cut = static_cast<int64_t>(blob_start + part + row.left_of_part);
  // The decoding thread starts only once the first file is open: both walks meet the same file.
  sys().on_call = [cut](const fake::Call &call) {
    if (call.op != "open_file_for_writing") return;
    // The hook may run while another thread of the walk uses the fake, so the shared state is
    // changed under the fake's lock.
    std::lock_guard<std::mutex> guard(fake::lock());
    // Cuts once, at the first file opened. walk_blob copies sys() with this hook in place and puts
    // it back before the second walk, so the size is negative again there and the cut comes at the
    // same point.
    if (sys().own_image_size < 0) sys().own_image_size = cut;
  };
  Outcome outcome = walk(blob);
  EXPECT_TRUE(outcome.exited_with(2)) << outcome;
  EXPECT_EQ(outcome.out, row.message);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.content("C:\\t\\main.dll"), row.main_library_written);
  // The big file may be absent or incomplete, depending on where the cut falls, but it must not
  // have been completed. Its stream is longer than what any row leaves readable.
  EXPECT_FALSE(outcome.has("C:\\t\\big.bin") &&
               outcome.content("C:\\t\\big.bin").size() == 3u << 20);
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
}

// In the first row main.dll is empty, so it needs nothing of the stream and the lack of table
// records is what ends the walk. In the second its four bytes are already out of reach. In the
// third half of the 3 MiB is left, enough for main.dll but not for big.bin.
INSTANTIATE_TEST_SUITE_P(
    Walk, ShrinkingFileTest,
    ::testing::Values(ShrinkCase{"inside_the_table", "", true, 200000, HEADER_MESSAGE, ""},
                      ShrinkCase{"at_the_stream_start", "main", false, 0, DECODE_MESSAGE, ""},
                      ShrinkCase{"inside_the_stream", "main", false, (3u << 20) / 2, DECODE_MESSAGE,
                                 "main"}),
    [](const auto &info) { return std::string(info.param.name); });

// Read through the file, the walk holds a piece of the stream and a window of the table at a
// time, whatever their sizes, and has no mapped pages to give back.
TEST_F(WalkTest, ReadsTheFileInBoundedPieces) {
  Blob blob;
  const std::string big = noise(5 << 20, 9);
  blob.file(u"main.dll", "main").file(u"big.bin", big);
  for (size_t i = 0; i < 3000; ++i)
    blob.file(u"d\\" + repeat16(u'n', 100) + fake::utf16(std::to_string(i)), "");
  Outcome outcome = walk(blob);
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_TRUE(outcome.content("C:\\t\\big.bin") == big);
  std::vector<uint64_t> reads = outcome.numbers("read_own_image");
  // Also keeps max_element below from being dereferenced on an empty list. Five MiB would fit into
  // five reads of the largest size allowed, so more than ten shows that the file is not taken in
  // the biggest possible gulps.
  ASSERT_GT(reads.size(), 10u);
  EXPECT_LE(*std::max_element(reads.begin(), reads.end()), uint64_t{1} << 20);
  EXPECT_EQ(outcome.count("release_payload_pages"), 0u);
}

// ---- What the walk has passed goes back to the system ------------------------------------------

// The releases of one range of the payload [begin, end): they must follow each other from begin,
// each of a mebibyte or more (the last may be what is left of the range), and stay inside it.
std::string releases_within(const Outcome &outcome, uint64_t begin, uint64_t end,
                            uint64_t *released) {
  // The position at which the next release has to start. On success the return value is empty and
  // *released holds the sum; on a breach the text describes it and *released is left as it was, so
  // callers set it beforehand.
  uint64_t next = begin;
  for (const fake::Call &call : outcome.calls) {
    if (call.op != "release_payload_pages") continue;
    uint64_t at = std::stoull(call.text);
    // Releases outside the range are passed over, which lets one outcome be checked once for the
    // table and once for the stream even when their releases alternate.
    if (at < begin || at >= end) continue;
    // Catches a gap as well as an overlap. After a release at 100 of 1048576 bytes, the next one
    // has to start at 1048676.
    if (at != next)
      return "a release at " + call.text + " where " + std::to_string(next) + " was due";
    // Holds for each release in the range, the last included, so a remainder below a mebibyte has
    // to stay unreleased; the caller allows for that.
    if (call.number < (1u << 20)) return "a release of only " + std::to_string(call.number);
    if (at + call.number > end) return "a release beyond the range";
    next = at + call.number;
  }
  *released = next - begin;
  return "";
}

// Once the tree is made, the walk lets go of the directories it held open to make it, before it
// returns: the application, and a removal on Windows, must find none of them held.
TEST_F(WalkTest, LetsItsOpenDirectoriesGoOnceTheTreeIsMade) {
  Blob blob;
  blob.file(u"main.dll", "main").file(u"lib\\a.pyd", "a").file(u"lib\\sub\\b.pyd", "b");
  sys().payload = blob.bytes();
  // Run by hand rather than through the walk helper, because the state has to be looked at between
  // unpack_payload and free_unpacking.
  Outcome outcome = fake::run_here([] {
    PayloadSource source;
    open_embedded_payload(&source);
    Unpacking *unpacking = create_claimed_unpacking(&source, u"C:\\t");
    unpack_payload(unpacking);
    // Taken before free_unpacking, which lets them go as well.
    std::vector<size_t> released = sys().walk_directories_released_at;
    fake::note("released_by_the_walk", static_cast<long long>(released.size()));
    // With no release the note is 0, which cannot be greater than the position of the last close,
    // so the final check would fail then as well.
    fake::note("first_release_after_call",
               static_cast<long long>(released.empty() ? 0 : released.front()));
    free_unpacking(unpacking);
    close_payload_source(&source);
    return 0;
  });
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.note("released_by_the_walk"), "1");
  size_t last_close = 0;
  for (size_t i = 0; i < outcome.calls.size(); ++i)
    if (outcome.calls[i].op == "close_file") last_close = i;
  // Notes are kept as text, hence the conversion back. A release position behind the last
  // close_file means that every file was finished before the directories were let go.
  EXPECT_GT(std::stoull(outcome.note("first_release_after_call")), last_close);
}

// The table and the stream are each read once, front to back: read in place (an executable
// that its user may run but not read), what the walk has passed of either goes back to the
// system while the walk goes on.
TEST_F(WalkTest, PassedTableAndConsumedStreamAreReleasedAsTheWalkGoes) {
  // Makes the walk read its payload in place. With a readable file it would go through
  // read_own_image, and there would be no release_payload_pages calls to check.
  sys().own_image_unreadable = true;
  Blob blob;
  const std::string big = noise(3 << 20, 5);
  blob.file(u"main.dll", "main").file(u"big.bin", big);
  // About 2.5 MB of table.
  const size_t files = 11000;
  // The files are spread over 100 directories by i % 100 and have long names, which makes the
  // table large while their contents stay empty and add nothing to the stream.
  for (size_t i = 0; i < files; ++i)
    blob.file(u"dir" + fake::utf16(std::to_string(i % 100)) + u"\\" + repeat16(u'n', 95) +
                  fake::utf16(std::to_string(i)),
              "");
  const std::string bytes = blob.bytes();
  const uint64_t table_size = read_le64(reinterpret_cast<const uint8_t *>(bytes.data()));
  // The second field of the header, eight bytes in, is the size of the stream; it sets the end of
  // the second range checked below.
  const uint64_t stream_size = read_le64(reinterpret_cast<const uint8_t *>(bytes.data()) + 8);
  const uint64_t table_begin = PAYLOAD_HEADER_SIZE;
  const uint64_t stream_begin = table_begin + table_size;
  Outcome outcome = walk(blob);
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_TRUE(outcome.content("C:\\t\\big.bin") == big);
  uint64_t table_released = 0;
  uint64_t stream_released = 0;
  EXPECT_EQ(releases_within(outcome, table_begin, stream_begin, &table_released), "");
  EXPECT_EQ(releases_within(outcome, stream_begin, stream_begin + stream_size, &stream_released),
            "");
  // Less than a mebibyte may be left over at the end of each part, as releases are at least that
  // large. The table here is more than twice that size, so it takes actual releases during the
  // walk to pass.
  EXPECT_GT(table_released + (1u << 20), table_size);
  EXPECT_GT(stream_released + (1u << 20), stream_size);
  // The first of the table goes long before the last file is made.
  size_t first_release = index_of(outcome, "release_payload_pages", 0, std::to_string(table_begin));
  std::vector<std::string> opened = outcome.texts("open_file_for_writing");
  // The two extra files are main.dll and big.bin. The count is asserted so that opened.back() is
  // sure to be the last entry.
  ASSERT_EQ(opened.size(), files + 2);
  // If there was no such release, index_of returns the number of calls, which is not below the
  // index of the last open, so a missing release fails here too.
  EXPECT_LT(first_release, index_of(outcome, "open_file_for_writing", 0, opened.back()));
}

// ---- Which thread decodes --------------------------------------------------------------------

struct DecodingChoiceCase {
  const char *name;
  unsigned processors;
  size_t file_size;  // of incompressible bytes: the stream is a little larger
  // The platform call that is made to fail, or an empty string for a row in which nothing fails.
  std::string failing_call;
  // Counts attempts, not threads that ran: the row whose thread cannot start expects 1.
  size_t threads_started;
};

class DecodingChoiceTest : public WalkTest,
                           public ::testing::WithParamInterface<DecodingChoiceCase> {};

// Left to the machine, a second thread decodes only where two processors and a large stream make
// it worth its start; where it cannot be had, the writing thread decodes, and the files are the
// same either way.
TEST_P(DecodingChoiceTest, ASecondThreadOnlyWithTwoProcessorsAndAStreamWorthIt) {
  const DecodingChoiceCase &row = GetParam();
  sys().processors = row.processors;
  if (!row.failing_call.empty()) fake::fail_always(row.failing_call, 8);
  Blob blob;
  const std::string content = noise(row.file_size, 4);
  blob.file(u"main.dll", "main").file(u"lib\\big", content);
  // Bypasses walk_blob, which would impose one decoding thread and then two; here the choice
  // itself is under test.
  Outcome outcome = walk_blob_decoding(blob, u"C:\\t", false, DecodingThreads::by_machine);
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_TRUE(outcome.content("C:\\t\\lib\\big") == content);
  EXPECT_EQ(outcome.numbers("write_file"), chunks_of({4, row.file_size}));
  EXPECT_EQ(outcome.count("start_thread"), row.threads_started);
  // A thread that failed to start must not be joined. In the row with the failing monitor no start
  // was tried, so 0 is right there as well.
  EXPECT_EQ(outcome.count("join_thread"), row.failing_call.empty() ? row.threads_started : 0u);
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
}

// The file is incompressible, so a file of the minimum size gives a stream of at least that size,
// and half of it stays below. A failing monitor leads to no start_thread at all, which fixes the
// order: the monitor is made first.
INSTANTIATE_TEST_SUITE_P(
    Walk, DecodingChoiceTest,
    ::testing::Values(
        DecodingChoiceCase{"one_processor", 1, SECOND_THREAD_MIN_STREAM, "", 0},
        DecodingChoiceCase{"two_processors", 2, SECOND_THREAD_MIN_STREAM, "", 1},
        DecodingChoiceCase{"two_processors_small_stream", 2, SECOND_THREAD_MIN_STREAM / 2, "", 0},
        DecodingChoiceCase{"thread_cannot_start", 2, SECOND_THREAD_MIN_STREAM, "start_thread", 1},
        DecodingChoiceCase{"monitor_cannot_be_made", 2, SECOND_THREAD_MIN_STREAM, "create_monitor",
                           0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Names that would leave the target directory ---------------------------------------------------

struct NameCase {
  const char *name;
  bool windows;
  // The name as it stands in the payload, where the backslash is the separator on both platforms.
  std::u16string entry_name;
  bool refused;
};

class EntryNameTest : public WalkTest, public ::testing::WithParamInterface<NameCase> {};

// A refused name ends the walk with the header message before anything is made for its entry;
// what earlier entries wrote stays.
TEST_P(EntryNameTest, OnlyNamesBelowTheTargetDirectoryAreUnpacked) {
  const NameCase &row = GetParam();
  fake::reset(row.windows);
  const std::u16string target = row.windows ? u"C:\\t" : u"/tmp/t";
  const std::string separator = row.windows ? "\\" : "/";
  if (!row.windows) fake::add_directories(u"/tmp");
  Blob blob;
  // The entry under test comes second, so that the effect on a file already written can be seen.
  // Its content occurs in no other file, which lets the last loop recognise it wherever it might
  // have landed.
  blob.file(u"main.dll", "main").file(row.entry_name, "escaped");
  Outcome outcome = walk(blob, target);
  std::string main_library = fake::utf8(target) + separator + "main.dll";
  if (!row.refused) {
    ASSERT_TRUE(outcome.returned(0)) << outcome;
    std::string name = fake::utf8(row.entry_name);
    // For an accepted name this gives the path the walk should have used; on Windows the
    // replacement changes nothing.
    for (char &unit : name)
      if (unit == '\\') unit = separator[0];
    EXPECT_EQ(outcome.content(fake::utf8(target) + separator + name), "escaped");
    return;
  }
  EXPECT_TRUE(outcome.exited_with(2)) << outcome;
  EXPECT_EQ(outcome.out, HEADER_MESSAGE);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.content(main_library), "main");
  EXPECT_EQ(outcome.texts("open_file_for_writing"), std::vector<std::string>{main_library});
  // Only the target was made. For a\.\b this means that a is not created before the bad component
  // is met: the whole name is judged first.
  EXPECT_EQ(outcome.texts("create_directory"), std::vector<std::string>{fake::utf8(target)});
  // Looks through the whole simulated file system and not just the target, since a name that got
  // out would leave its file elsewhere.
  for (const auto &file : outcome.files)
    EXPECT_TRUE(file.second.content != "escaped") << file.first;
}

// The rules differ by platform. A colon, or a component ending in a dot or a space, is refused on
// Windows, where it can name a drive, a stream or a shortened name, but is accepted on POSIX. A
// slash, an empty component and the names . and .. are refused on both. Dots at the start of a
// longer name, as in ..a, are harmless.
INSTANTIATE_TEST_SUITE_P(
    Walk, EntryNameTest,
    ::testing::Values(NameCase{"parent", true, u"..\\ESCAPED.txt", true},
                      NameCase{"parent_further_down", true, u"sub\\..\\..\\ESCAPED.txt", true},
                      NameCase{"parent_as_the_whole_name", true, u"..", true},
                      NameCase{"current", true, u"a\\.\\b", true},
                      NameCase{"current_as_the_whole_name", true, u".", true},
                      NameCase{"empty_component", true, u"a\\\\b", true},
                      NameCase{"trailing_separator", true, u"dir\\", true},
                      NameCase{"root_relative", true, u"\\ESCAPED.txt", true},
                      NameCase{"unc", true, u"\\\\server\\share\\ESCAPED.txt", true},
                      NameCase{"drive_designator", true, u"D:\\ESCAPED.txt", true},
                      NameCase{"drive_relative", true, u"D:ESCAPED.txt", true},
                      NameCase{"stream_of_another_file", true, u"main.dll:ESCAPED", true},
                      NameCase{"slash_separator", true, u"sub/../../ESCAPED.txt", true},
                      NameCase{"dots_that_windows_shortens", true, u"...\\ESCAPED.txt", true},
                      NameCase{"trailing_space", true, u".. \\ESCAPED.txt", true},
                      NameCase{"posix_parent", false, u"..\\ESCAPED.txt", true},
                      NameCase{"posix_slash_parent", false, u"sub/../../ESCAPED.txt", true},
                      NameCase{"posix_slash_absolute", false, u"/tmp/ESCAPED.txt", true},
                      NameCase{"posix_backslash_absolute", false, u"\\tmp\\ESCAPED.txt", true},
                      NameCase{"posix_colon_is_an_ordinary_character", false,
                               u"D:\\man\\Dpkg::Version.3perl.gz", false},
                      NameCase{"dots_inside_names", true, u"..a\\.b\\c.d", false},
                      NameCase{"posix_dots_inside_names", false, u"..a\\a..\\.b\\c.d", false},
                      NameCase{"posix_trailing_dot_and_space", false, u"...\\a. \\b.", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WalkTest, HostingRefusesAMainLibraryOutsideTheTargetDirectory) {
  Blob blob;
  blob.file(u"..\\main.dll", "main");
  // The last argument selects the hosting role, which composes the path of the first entry without
  // unpacking. The name has to pass the same check there, and the note stays empty because the
  // walk ends before a path is stored.
  Outcome outcome = walk(blob, u"C:\\t", true);
  EXPECT_TRUE(outcome.exited_with(2)) << outcome;
  EXPECT_EQ(outcome.out, HEADER_MESSAGE);
  EXPECT_EQ(outcome.note("main_library_path"), "");
}

// ---- Records the launcher refuses, files it cannot write ------------------------------------------

TEST_F(WalkTest, LinkRecordFailsTheLauncherBeforeAnythingIsMadeForIt) {
  Blob blob;
  blob.file(u"main.dll", "main");
  BlobRecord link;
  // In these tests the 2 goes together with has_link and a link target, as in the hosting test at
  // the end, where the same kind of record is accepted.
  link.flags = 2 | 4;
  link.name = u"sub\\link";
  link.has_link = true;
  link.link_target = u"main.dll";
  blob.record(link);
  Outcome outcome = walk(blob);
  EXPECT_TRUE(outcome.exited_with(2)) << outcome;
  EXPECT_EQ(outcome.out, HEADER_MESSAGE);
  EXPECT_EQ(outcome.content("C:\\t\\main.dll"), "main");
  // The directory sub of the link's name is missing from the list, so the record is refused before
  // its directory would be made.
  EXPECT_EQ(outcome.texts("create_directory"), std::vector<std::string>{"C:\\t"});
  EXPECT_EQ(outcome.texts("open_file_for_writing"), std::vector<std::string>{"C:\\t\\main.dll"});
}

struct OpenFailureCase {
  const char *name;
  // Runs inside the test body, after SetUp has reset the fake; what it plants or makes fail would
  // otherwise be lost.
  std::function<void()> setup;
  std::string path;
};

class OpenFailureTest : public WalkTest, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailureTest, NamesTheFileThatCouldNotBeOpened) {
  GetParam().setup();
  Blob blob;
  blob.file(u"main.dll", "main").file(u"lib\\a.pyd", "a");
  Outcome outcome = walk(blob);
  EXPECT_TRUE(outcome.exited_with(2)) << outcome;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Error, failed to open '" + GetParam().path + "' for writing.\n");
}

// Whatever goes wrong on the way to a file, the message names the file and not the directory that
// caused it. In the last row the 2 picks the second open, which is lib\a.pyd, as main.dll is
// opened first.
INSTANTIATE_TEST_SUITE_P(
    Walk, OpenFailureTest,
    ::testing::Values(OpenFailureCase{"directory_cannot_be_made",
                                      [] {
                                        // Both calls have to fail so that the target directory
                                        // cannot come into being by either of them.
                                        fake::fail_always("claim_run_directory", 5);
                                        fake::fail_always("create_directory", 5);
                                      },
                                      "C:\\t\\main.dll"},
                      OpenFailureCase{"a_file_stands_where_the_directory_belongs",
                                      [] {
                                        // The target has to exist before a file can stand in it
                                        // under the name that the second entry needs as a
                                        // directory.
                                        fake::add_directory(u"C:\\t");
                                        fake::add_file(u"C:\\t\\lib", "not a directory");
                                      },
                                      "C:\\t\\lib\\a.pyd"},
                      OpenFailureCase{"the_file_cannot_be_created",
                                      [] { fake::fail("open_file_for_writing", 2, 5); },
                                      "C:\\t\\lib\\a.pyd"}),
    [](const auto &info) { return std::string(info.param.name); });

struct WriteFailureCase {
  const char *name;
  uint32_t code;
  // The variable part of the message, from the opening parenthesis on; the test adds the fixed
  // text before it and the line end.
  std::string message;
};

class WriteFailureTest : public WalkTest, public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(WriteFailureTest, ReportsTheSystemErrorOfTheFailedWrite) {
  // The second write is the first chunk of b, since the four bytes of main.dll take one write.
  // That is why main.dll is expected whole and b merely present.
  fake::fail("write_file", 2, GetParam().code);
  // Line ends that a system text may carry never reach the message.
  sys().error_texts[1784] = "The supplied user buffer is not valid.\r\n\r\n";
  Blob blob;
  blob.file(u"main.dll", "main").file(u"b", noise(50000));
  Outcome outcome = walk(blob);
  EXPECT_TRUE(outcome.exited_with(2)) << outcome;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "Error, couldn't unpack file to target path. " + GetParam().message + "\n");
  EXPECT_EQ(outcome.content("C:\\t\\main.dll"), "main");
  EXPECT_TRUE(outcome.has("C:\\t\\b"));
}

// The rows cover a code with a text, one without, which prints <unknown>, and one whose text ends
// in line breaks that have to be cut off before the closing parenthesis.
INSTANTIATE_TEST_SUITE_P(
    Walk, WriteFailureTest,
    ::testing::Values(WriteFailureCase{"disk_full", 112,
                                       "([Error 112] There is not enough space on the disk.)"},
                      WriteFailureCase{"code_without_text", 9999, "([Error 9999] <unknown>)"},
                      WriteFailureCase{"text_with_line_ends", 1784,
                                       "([Error 1784] The supplied user buffer is not valid.)"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Length of the target directory ------------------------------------------------------------

struct TargetLengthCase {
  const char *name;
  size_t target_units;
  std::u16string entry_name;
  bool fits;
};

class TargetLengthTest : public WalkTest, public ::testing::WithParamInterface<TargetLengthCase> {};

TEST_P(TargetLengthTest, FullPathsHoldAtMost4095Units) {
  const TargetLengthCase &row = GetParam();
  // The drive prefix takes three units, so the whole target comes to exactly target_units.
  std::u16string target = u"C:\\" + repeat16(u'x', row.target_units - 3);
  Blob blob;
  blob.file(row.entry_name, "m");
  Outcome outcome = walk(blob, target);
  if (row.fits) {
    ASSERT_TRUE(outcome.returned(0)) << outcome;
    EXPECT_EQ(outcome.content(fake::utf8(target + u"\\" + row.entry_name)), "m");
  } else {
    EXPECT_TRUE(outcome.exited_with(2)) << outcome;
    EXPECT_EQ(outcome.out, HEADER_MESSAGE);
    // The length is checked before anything is made, so a path that is too long leaves no empty
    // run directory behind.
    EXPECT_EQ(outcome.count("create_directory"), 0u);
  }
}

// The sum is target, separator and name. 4093 + 1 + 1 = 4095 just fits, while 4093 + 1 + 2 and
// 4094 + 1 + 1 both come to 4096 and are refused. A target of 4095 is already full before the
// separator.
INSTANTIATE_TEST_SUITE_P(
    Walk, TargetLengthTest,
    ::testing::Values(TargetLengthCase{"target_4093_name_of_one_unit", 4093, u"a", true},
                      TargetLengthCase{"target_4093_name_of_two_units", 4093, u"ab", false},
                      TargetLengthCase{"target_4094_name_of_one_unit", 4094, u"a", false},
                      TargetLengthCase{"target_4095_no_room_for_the_separator", 4095, u"a", false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Hosting role ----------------------------------------------------------------------------------

TEST_F(WalkTest, HostingStopsAtTheFirstRecordWithoutMakingAnything) {
  Blob blob;
  blob.file(u"main.dll", "main");
  BlobRecord damaged;
  // A damaged second record and, below, a damaged start of the frame: the hosting role must notice
  // neither, because it reads one record and does not decode.
  damaged.flags = 8;
  damaged.name = u"x";
  blob.record(damaged);
  blob.edit_frame = [](std::string &frame) { frame[0] = 0; };
  Outcome outcome = walk(blob, u"C:\\t", true);
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.note("main_library_path"), "C:\\t\\main.dll");
  // The payload counts as started although nothing was unpacked, since finding the path already
  // reads from it.
  EXPECT_EQ(outcome.note("payload_started"), "1");
  EXPECT_EQ(outcome.count("create_directory"), 0u);
  EXPECT_EQ(outcome.count("open_file_for_writing"), 0u);
  EXPECT_EQ(outcome.count("get_profile_directory"), 0u);
  EXPECT_FALSE(outcome.has("C:\\t"));
}

TEST_F(WalkTest, HostingAcceptsAFirstRecordWithALinkTarget) {
  BlobRecord link;
  link.flags = 2;
  link.name = u"main.dll";
  link.has_link = true;
  link.link_target = u"elsewhere.dll";
  Blob blob;
  // The link comes first because the hosting role looks at the first record only; the ordinary
  // file behind it plays no part.
  blob.record(link).file(u"b", "b");
  Outcome outcome = walk(blob, u"C:\\t", true);
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  // The path is composed from the record's own name. The link target, elsewhere.dll, has no
  // influence on it.
  EXPECT_EQ(outcome.note("main_library_path"), "C:\\t\\main.dll");
}

}  // namespace
}  // namespace unit
