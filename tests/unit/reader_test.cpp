// The payload blob reader: the header test, record decoding, and how malformed blobs end a walk.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>

#include "payload/table_check.h"
#include "tests/unit/walk_support.h"

namespace unit {
namespace {

using fake::BlobRecord;
using fake::encode_record;
using fake::le32;
using fake::le64;
using fake::units;

// Bytes placed so that the last one ends a readable page: reading past them faults.
class GuardedBytes {
public:
  // Rounds the bytes up to whole pages and adds one more as the guard. With 4096-byte pages, 20
  // bytes take 2 pages and start at offset 4076 so that they end at 4096. Empty input takes the
  // guard page alone, and start and end both point at it, so reading a single byte faults.
  explicit GuardedBytes(const std::string &bytes) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t pages = (bytes.size() + page - 1) / page + 1;
    size_ = pages * page;
    base_ = static_cast<uint8_t *>(
        mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + (pages - 1) * page, page, PROT_NONE);
    // Packing against the end leaves the start without any alignment, so the reader also meets odd
    // addresses. The slack before the start stays readable, so a read below it can go unnoticed.
    start_ = base_ + (pages - 1) * page - bytes.size();
    std::memcpy(start_, bytes.data(), bytes.size());
    end_ = start_ + bytes.size();
  }
  // Unmaps data and guard together. The object owns the mapping, so pointers from start and end
  // die with it.
  ~GuardedBytes() { munmap(base_, size_); }
  const uint8_t *start() const { return start_; }
  const uint8_t *end() const { return end_; }

private:
  uint8_t *base_;
  size_t size_;
  uint8_t *start_;
  uint8_t *end_;
};

// ---- Header test ---------------------------------------------------------------------------------

struct HeaderCase {
  const char *name;
  uint64_t table_size;
  uint64_t stream_size;
  uint64_t length_after_header;
  bool accepted;
};

class HeaderTest : public FakeTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderTest, AcceptsExactlyTheBlobsWhoseTableAndStreamFitBehindTheHeader) {
  const HeaderCase &row = GetParam();
  Outcome outcome = fake::run_here([&] {
    std::string blob = le64(row.table_size) + le64(row.stream_size) +
                       std::string(static_cast<size_t>(row.length_after_header), '\0');
    GuardedBytes bytes(blob);
    PayloadRanges ranges;
    read_payload_header(bytes.start(), row.length_after_header, &ranges);
    fake::note("table", static_cast<long long>(ranges.table));
    fake::note("table_end", static_cast<long long>(ranges.table_end));
    fake::note("stream", static_cast<long long>(ranges.stream));
    fake::note("stream_size", static_cast<long long>(ranges.stream_size));
    return 0;
  });
  if (row.accepted) {
    ASSERT_TRUE(outcome.returned(0)) << outcome;
    EXPECT_EQ(outcome.note("table"), "16");
    EXPECT_EQ(outcome.note("table_end"), std::to_string(16 + row.table_size));
    EXPECT_EQ(outcome.note("stream"), std::to_string(16 + row.table_size));
    EXPECT_EQ(outcome.note("stream_size"), std::to_string(row.stream_size));
  } else {
    EXPECT_TRUE(outcome.exited_with(2)) << outcome;
    EXPECT_EQ(outcome.out, HEADER_MESSAGE);
  }
}

// In sum_wraps_around the stream size is 2^64 - 50, so adding 100 wraps to 50, which is below 150.
// A check on the plain sum would accept it; the sizes have to be compared without an addition that
// can overflow. A sum equal to the length still fits, down to a blob with nothing behind the
// header.
INSTANTIATE_TEST_SUITE_P(
    Reader, HeaderTest,
    ::testing::Values(HeaderCase{"sum_equals_length", 100, 50, 150, true},
                      HeaderCase{"sum_one_over_length", 100, 51, 150, false},
                      HeaderCase{"table_equals_length_with_empty_stream", 150, 0, 150, true},
                      HeaderCase{"table_one_over_length", 151, 0, 150, false},
                      HeaderCase{"stream_alone_over_length", 0, 151, 150, false},
                      HeaderCase{"sum_wraps_around", 100, UINT64_MAX - 49, 150, false},
                      HeaderCase{"table_size_at_maximum", UINT64_MAX, 0, 150, false},
                      HeaderCase{"nothing_behind_the_header", 0, 0, 0, true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Record decoding -----------------------------------------------------------------------------

BlobRecord record(uint32_t flags, uint64_t size, const std::u16string &name) {
  BlobRecord entry;
  entry.flags = flags;
  entry.size = size;
  entry.name = name;
  return entry;
}

BlobRecord link_record(uint32_t flags, const std::u16string &name, const std::u16string &target,
                       bool terminate_link = true) {
  // has_link writes the target, and bit 2 of the flags announces it. They are set separately, so
  // record(2, ...) can announce a link that has no target bytes.
  BlobRecord entry = record(flags, 0, name);
  entry.has_link = true;
  entry.link_target = target;
  entry.terminate_link = terminate_link;
  return entry;
}

std::string unterminated(const std::u16string &name, uint32_t flags = 0) {
  BlobRecord entry = record(flags, 1, name);
  entry.terminate_name = false;
  return encode_record(entry);
}

// count must not exceed the size, or the subtraction wraps. The string is taken by value, so the
// caller's bytes stay whole.
std::string cut(std::string bytes, size_t count) {
  bytes.resize(bytes.size() - count);
  return bytes;
}

struct EntryCase {
  const char *name;
  std::string table;
  bool accepted;
  uint32_t flags = 0;
  uint64_t size = 0;
  size_t name_length = 0;
  size_t link_length = 0;
};

class EntryTest : public FakeTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryTest, DecodesValidRecordsAndRejectsEveryMalformedOne) {
  const EntryCase &row = GetParam();
  Outcome outcome = fake::run_here([&] {
    GuardedBytes table(row.table);
    const uint8_t *cursor = table.start();
    PayloadEntry entry;
    read_payload_entry(&cursor, table.end(), &entry);
    fake::note("flags", entry.flags);
    // Passed as text because a size such as 0x8877665544332211 does not fit a signed 64-bit
    // number.
    fake::note("size", std::to_string(entry.size));
    fake::note("name_length", static_cast<long long>(entry.name_length));
    fake::note("name_offset", entry.name - table.start());
    fake::note("link_length", static_cast<long long>(entry.link_target_length));
    fake::note("has_link", entry.link_target != nullptr);
    fake::note("consumed", cursor - table.start());
    return 0;
  });
  if (!row.accepted) {
    EXPECT_TRUE(outcome.exited_with(2)) << outcome;
    EXPECT_EQ(outcome.out, HEADER_MESSAGE);
    return;
  }
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.note("flags"), std::to_string(row.flags));
  EXPECT_EQ(outcome.note("size"), std::to_string(row.size));
  EXPECT_EQ(outcome.note("name_length"), std::to_string(row.name_length));
  // The name points into the table itself, behind 4 bytes of flags and 8 of size.
  EXPECT_EQ(outcome.note("name_offset"), "12");
  EXPECT_EQ(outcome.note("link_length"), std::to_string(row.link_length));
  EXPECT_EQ(outcome.note("has_link"), (row.flags & 2) ? "1" : "0");
  // The whole record has to be consumed, terminators included, or the next record of a table would
  // be read from the wrong place.
  EXPECT_EQ(outcome.note("consumed"), std::to_string(row.table.size()));
}

// Flag bits 1, 2 and 4 are known; a higher bit rejects the record even beside a known one, as in
// flags_9. Names and link targets hold 1 to 4095 units. The shortened rows end at different
// points: inside the terminator, before it, and in the middle of a name unit, so a reader that
// checks for one byte and then reads a whole unit would touch the guard page. The size row has
// eight different bytes, which exposes a dropped or swapped one.
INSTANTIATE_TEST_SUITE_P(
    Reader, EntryTest,
    ::testing::Values(
        EntryCase{"flags_0", encode_record(record(0, 5, u"a")), true, 0, 5, 1},
        EntryCase{"flags_1", encode_record(record(1, 5, u"a")), true, 1, 5, 1},
        EntryCase{"flags_5", encode_record(record(5, 5, u"a")), true, 5, 5, 1},
        EntryCase{"flags_7_with_link", encode_record(link_record(7, u"a", u"t")), true, 7, 0, 1, 1},
        EntryCase{"flags_8", encode_record(record(8, 5, u"a")), false},
        EntryCase{"flags_9", encode_record(record(9, 5, u"a")), false},
        EntryCase{"flags_high_bit", encode_record(record(0x80000000u, 5, u"a")), false},
        EntryCase{"size_uses_all_eight_bytes",
                  encode_record(record(0, 0x8877665544332211ull, u"ab")), true, 0,
                  0x8877665544332211ull, 2},
        EntryCase{"name_of_4095_units", encode_record(record(0, 0, repeat16(u'n', 4095))), true, 0,
                  0, 4095},
        EntryCase{"name_of_4096_units", encode_record(record(0, 0, repeat16(u'n', 4096))), false},
        EntryCase{"empty_name", encode_record(record(0, 0, u"")), false},
        EntryCase{"eleven_bytes_left", std::string(11, '\0'), false},
        EntryCase{"no_bytes_left", std::string(), false},
        EntryCase{"only_the_fixed_fields", le32(0) + le64(0), false},
        EntryCase{"name_terminator_partly_past_the_end", cut(encode_record(record(0, 1, u"ab")), 1),
                  false},
        EntryCase{"name_terminator_wholly_past_the_end", unterminated(u"ab"), false},
        EntryCase{"name_unit_partly_past_the_end", cut(unterminated(u"ab"), 1), false},
        EntryCase{"link_target_accepted", encode_record(link_record(2, u"a", u"target")), true, 2,
                  0, 1, 6},
        EntryCase{"link_target_of_4095_units",
                  encode_record(link_record(2, u"a", repeat16(u't', 4095))), true, 2, 0, 1, 4095},
        EntryCase{"link_target_of_4096_units",
                  encode_record(link_record(2, u"a", repeat16(u't', 4096))), false},
        EntryCase{"link_flag_with_empty_target", encode_record(link_record(2, u"a", u"")), false},
        EntryCase{"link_flag_without_target", encode_record(record(2, 0, u"a")), false},
        EntryCase{"link_terminator_partly_past_the_end",
                  cut(encode_record(link_record(2, u"a", u"tt")), 1), false},
        EntryCase{"link_terminator_wholly_past_the_end",
                  encode_record(link_record(2, u"a", u"tt", false)), false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Malformed blobs during a walk -----------------------------------------------------------------

Outcome walk_launcher(const Blob &blob, bool hosting = false) {
  return walk_blob(blob, u"C:\\t", hosting);
}

struct MalformedCase {
  const char *name;
  Blob blob;
  bool hosting;
  std::vector<std::string> files_left;  // with content "<name>"
  std::vector<std::string> files_absent;
  bool started;  // payload_started
};

// Each file's content is its own path, which is what the malformed-blob test expects of a file
// that survives.
Blob two_files() {
  Blob blob;
  blob.file(u"main.dll", "main.dll").file(u"lib\\a.pyd", "lib\\a.pyd");
  return blob;
}

// mark_last is turned off so that the second record keeps the flags it was given; callers set bit
// 4 themselves to mark it as the last. stream_bytes has to supply the size that the record claims,
// as "bad" does for 3.
Blob with_second(const BlobRecord &second, const std::string &stream_bytes = "") {
  Blob blob;
  blob.file(u"main.dll", "main.dll").record(second);
  blob.content += stream_bytes;
  blob.mark_last = false;
  return blob;
}

// Most rows fail in the table, after the payload has started, hence the default; the two header
// rows pass false for started.
MalformedCase malformed(const char *name, Blob blob, std::vector<std::string> left,
                        std::vector<std::string> absent = {}, bool hosting = false,
                        bool started = true) {
  return MalformedCase{name, std::move(blob), hosting, std::move(left), std::move(absent), started};
}

std::vector<MalformedCase> malformed_cases() {
  std::vector<MalformedCase> cases;
  // Bit 4 and a matching size leave bit 8 as the one thing wrong with this record.
  BlobRecord flags8 = record(8 | 4, 3, u"bad");
  cases.push_back(
      malformed("second_record_flags_8", with_second(flags8, "bad"), {"main.dll"}, {"bad"}));
  Blob no_last = two_files();
  no_last.mark_last = false;
  cases.push_back(malformed("records_run_out_without_last", no_last, {"main.dll", "lib\\a.pyd"}));
  Blob trailing_bytes = two_files();
  // Two bytes are too few for a record, yet they must not be ignored: the table has to end with
  // the record marked last.
  trailing_bytes.table_suffix = "\x01\x02";
  cases.push_back(
      malformed("bytes_after_the_last_record", trailing_bytes, {"main.dll", "lib\\a.pyd"}));
  Blob trailing_record = two_files();
  trailing_record.table_suffix = encode_record(record(4, 0, u"extra"));
  cases.push_back(malformed("record_after_the_last_record", trailing_record,
                            {"main.dll", "lib\\a.pyd"}, {"extra"}));
  Blob empty_table;
  cases.push_back(malformed("empty_table", empty_table, {}));
  BlobRecord empty_link = link_record(2 | 4, u"link", u"");
  cases.push_back(
      malformed("link_with_empty_target", with_second(empty_link), {"main.dll"}, {"link"}));
  Blob first_empty_link;
  first_empty_link.record(link_record(2, u"main.dll", u""));
  cases.push_back(malformed("hosting_first_record_link_with_empty_target", first_empty_link, {},
                            {"main.dll"}, true));
  BlobRecord open_name = record(4, 1, u"ab");
  open_name.terminate_name = false;
  cases.push_back(
      malformed("name_running_past_the_table", with_second(open_name, "x"), {"main.dll"}, {"ab"}));
  Blob table_too_big = two_files();
  // One byte more than lies behind the header, which is the table, the frame and a tail of 9
  // bytes, as the rows of WholeBlobHeaderTest measure it.
  table_too_big.table_size = table_too_big.table().size() + table_too_big.frame().size() + 10;
  cases.push_back(
      malformed("header_table_past_the_blob", table_too_big, {}, {"main.dll"}, false, false));
  Blob stream_too_big = two_files();
  // With the tail in place its 9 bytes would absorb the extra byte and the header would pass.
  stream_too_big.tail = false;
  stream_too_big.stream_size = stream_too_big.frame().size() + 1;
  cases.push_back(
      malformed("header_stream_one_past_the_blob", stream_too_big, {}, {"main.dll"}, false, false));
  return cases;
}

class MalformedBlobTest : public FakeTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedBlobTest, EndsWithTheHeaderMessageAndKeepsTheFilesBefore) {
  const MalformedCase &row = GetParam();
  Outcome outcome = walk_launcher(row.blob, row.hosting);
  EXPECT_TRUE(outcome.exited_with(2)) << outcome;
  EXPECT_EQ(outcome.out, HEADER_MESSAGE);
  EXPECT_EQ(outcome.err, "");
  // A bad header is found before the payload starts, the other malformed blobs after it.
  EXPECT_EQ(outcome.note("payload_started"), row.started ? "1" : "0");
  for (const std::string &name : row.files_left)
    EXPECT_EQ(outcome.content("C:\\t\\" + name), name) << name;
  for (const std::string &name : row.files_absent)
    EXPECT_FALSE(outcome.has("C:\\t\\" + name)) << name;
  // Absent files could also have been written and removed again. A count of zero opens shows that
  // none was begun.
  if (row.files_left.empty()) {
    EXPECT_EQ(outcome.count("open_file_for_writing"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Reader, MalformedBlobTest, ::testing::ValuesIn(malformed_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The header test of a whole blob: L counts every byte behind the header, tail included.
struct WholeBlobCase {
  const char *name;
  bool tail;
  int64_t stream_size_change;
  bool accepted;
};

class WholeBlobHeaderTest : public FakeTest, public ::testing::WithParamInterface<WholeBlobCase> {};

TEST_P(WholeBlobHeaderTest, MeasuresAgainstTheBytesBehindTheHeader) {
  const WholeBlobCase &row = GetParam();
  Blob blob;
  blob.file(u"main.dll", "content of the main library");
  blob.tail = row.tail;
  // Taken after the file is added, since the frame's size depends on its content.
  blob.stream_size = blob.frame().size() + row.stream_size_change;
  Outcome outcome = walk_launcher(blob);
  if (row.accepted) {
    EXPECT_TRUE(outcome.returned(0)) << outcome;
    // In the row that claims the tail as part of the stream, the bytes after the frame must not
    // reach the file.
    EXPECT_EQ(outcome.content("C:\\t\\main.dll"), "content of the main library");
  } else {
    EXPECT_TRUE(outcome.exited_with(2)) << outcome;
    EXPECT_EQ(outcome.out, HEADER_MESSAGE);
  }
}

// The tail is a zero byte and an 8-byte trailer, so 9 bytes more still fit and 10 do not.
INSTANTIATE_TEST_SUITE_P(
    Reader, WholeBlobHeaderTest,
    ::testing::Values(WholeBlobCase{"stream_ends_the_blob", false, 0, true},
                      WholeBlobCase{"stream_one_past_the_blob", false, 1, false},
                      WholeBlobCase{"stream_covers_zero_byte_and_trailer", true, 9, true},
                      WholeBlobCase{"stream_one_past_the_trailer", true, 10, false}),
    [](const auto &info) { return std::string(info.param.name); });

class ReaderTest : public FakeTest {};

TEST_F(ReaderTest, TableFillingTheBlobWithEmptyStreamUnpacksEmptyFiles) {
  Blob blob;
  blob.record(record(0, 0, u"main.dll")).record(record(0, 0, u"empty.txt"));
  blob.tail = false;
  blob.stream_size = 0;
  // Removing the frame leaves a stream of 0 bytes, so the table ends exactly where the blob does.
  // Both files claim size 0, so the walk needs nothing from the stream.
  blob.edit_frame = [](std::string &frame) { frame.clear(); };
  Outcome outcome = walk_launcher(blob);
  EXPECT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.content("C:\\t\\main.dll"), "");
  EXPECT_EQ(outcome.content("C:\\t\\empty.txt"), "");
  EXPECT_EQ(outcome.count("write_file"), 0u);
}

// The table check over a table of several of its reading pieces, read from the own file or, where
// the file cannot be read, at once from the mapping: it passes the digest of the intact header
// and table and refuses one of the same bytes with a single bit changed at the start, where a
// piece ends and the next begins, or at the end.
struct LargeTableCase {
  const char *name;
  bool in_place;
  // The byte whose bit the expected digest sees changed, from the size the digest covers;
  // none: the intact bytes.
  std::function<std::optional<size_t>(size_t covered)> changed;
};

class LargeTableTest : public FakeTest, public ::testing::WithParamInterface<LargeTableCase> {};

TEST_P(LargeTableTest, PassesTheIntactTableAndRefusesAnyChangedBit) {
  const LargeTableCase &row = GetParam();
  Blob blob;
  blob.file(u"main.dll", "MAIN");
  // About 800 KB of records.
  for (int i = 0; i < 100; ++i)
    blob.file(u"d\\" + repeat16(u'n', 4000) + std::u16string(1, char16_t(u'a' + i % 26)), "");
  sys().payload = blob.bytes();
  sys().own_image_unreadable = row.in_place;
  std::string covered =
      sys().payload.substr(0, PAYLOAD_HEADER_SIZE + read_le64(embedded_payload()));
  ASSERT_GT(covered.size(), 3u << 18);
  std::optional<size_t> changed = row.changed(covered.size());
  if (changed) covered[*changed] ^= 0x10;
  uint8_t expected[TABLE_DIGEST_BYTES];
  sha256_digest(reinterpret_cast<const uint8_t *>(covered.data()), covered.size(), expected);
  PayloadSource source{};
  Outcome outcome = run_here(
      [&source, &expected] {
        open_embedded_payload(&source);
        check_payload_table(&source, expected);
        return 0;
      },
      [&source] { close_payload_source(&source); });
  if (changed) {
    EXPECT_TRUE(outcome.exited_with(2)) << outcome;
    EXPECT_EQ(outcome.out, HEADER_MESSAGE);
  } else {
    EXPECT_TRUE(outcome.returned(0)) << outcome;
  }
  // Read from the file, the table takes several reads; in place, none.
  if (row.in_place)
    EXPECT_EQ(outcome.count("read_own_image"), 0u);
  else
    EXPECT_GT(outcome.count("read_own_image"), 3u);
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
}

INSTANTIATE_TEST_SUITE_P(
    Reader, LargeTableTest,
    ::testing::Values(
        LargeTableCase{"intact_from_the_file", false, [](size_t) { return std::nullopt; }},
        LargeTableCase{"intact_in_place", true, [](size_t) { return std::nullopt; }},
        LargeTableCase{"header_changed", false, [](size_t) { return std::optional<size_t>(3); }},
        LargeTableCase{"end_of_a_piece_changed", false,
                       [](size_t) { return std::optional<size_t>((1 << 18) - 1); }},
        LargeTableCase{"start_of_a_piece_changed", false,
                       [](size_t) { return std::optional<size_t>(2 << 18); }},
        LargeTableCase{"last_byte_changed", false,
                       [](size_t covered) { return std::optional<size_t>(covered - 1); }},
        LargeTableCase{"last_byte_changed_in_place", true,
                       [](size_t covered) { return std::optional<size_t>(covered - 1); }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
// The digest that guards the entry table and names the cache directory: the standard's test
// vectors and inputs of every length around the block and its padding (the length's eight bytes
// in the last block or in one more), the same digest however the bytes are handed over in
// pieces, and through the processor's SHA instructions (where this one has them) as through the
// plain rounds.
namespace {

std::string hex_of(const uint8_t *digest) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < TABLE_DIGEST_BYTES; ++i) {
    text.push_back(DIGITS[digest[i] >> 4]);
    text.push_back(DIGITS[digest[i] & 15]);
  }
  return text;
}

// The digest of input handed over in pieces of the given sizes, repeated to the end (none: at
// once), through the instructions or the plain rounds.
std::string digest_hex(const std::string &input, bool instructions,
                       const std::vector<size_t> &pieces) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(input.data());
  Sha256 hash;
  sha256_begin(&hash);
  hash.instructions = instructions;
  if (pieces.empty()) sha256_add(&hash, bytes, input.size());
  for (size_t done = 0, next = 0; !pieces.empty() && done < input.size(); ++next) {
    size_t piece = std::min(pieces[next % pieces.size()], input.size() - done);
    sha256_add(&hash, bytes + done, piece);
    done += piece;
  }
  uint8_t digest[TABLE_DIGEST_BYTES];
  sha256_finish(&hash, digest);
  return hex_of(digest);
}

// Whether the system says that the processor has SHA-256 instructions and the two byte
// shuffling extensions the accelerated rounds use.
bool system_lists_sha_instructions() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line);
    std::set<std::string> flags{std::istream_iterator<std::string>(words), {}};
    return flags.count("sha_ni") && flags.count("ssse3") && flags.count("sse4_1");
  }
  return false;
}

}  // namespace

TEST(Sha256Test, ProcessorInstructionsChosenWhereTheSystemListsThem) {
  Sha256 hash;
  sha256_begin(&hash);
  EXPECT_EQ(hash.instructions, system_lists_sha_instructions());
}

TEST(Sha256Test, KnownDigestsWholeAndInPiecesOnBothPaths) {
  struct Vector {
    std::string input;
    const char *hex;
  };
  std::vector<Vector> vectors{
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Byte i is (131 i + 17) mod 256: no two neighbours alike, no word repeated in a block.
  const std::vector<std::pair<size_t, const char *>> by_length{
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {1, "4a64a107f0cb32536e5bce6c98c393db21cca7f4ea187ba8c4dca8b51d4ea80a"},
      {55, "59aaae80b8e7958f5757b4ac9274f1fd57ec0dc7aa8349319102316781b92006"},
      {56, "dca902d31487ffab357ce36cc5abc6947fbb69127ec04c468ba5687268c4bf7c"},
      {63, "b8e655e9e7ad413b96f0a371eb1d6db71dcca27f4eee35892517cbe4bfaa6f9a"},
      {64, "e5146be62accc56709594cb45c651b361df94f622cbb09b91ea3ca7a2060bd53"},
      {65, "4b6c6774f0cbcd776a90e187b9494e04ca880c0afe3ea1c5cad51c8bbcb41f74"},
      {119, "3244509f8746f6fb511ca8a72a292a4d7d12e456cce283c03f169dbbcb0d512e"},
      {120, "c5236e50172da3b69c903dcd3b3bb8ce855182f79364d1b59ed36367aa25e468"},
      {127, "b4f5398bf618d741f2ab0f6e2fcde06f4949c20d476b5f6e1d4bf8618bc8973a"},
      {128, "ed045c7c319e0c9286e1dea21c80bfd4a08eca43e02e13ee8a7a2c8b4b2baec9"},
      {1000, "9b1f933854c88e4433633db24196b7ba6282b9553cdee714193554db462d3169"},
      {65543, "6692750f1c4ae9db135c173e22e892f7fe7b9c347eb8a00ad1b1e69a141cd917"},
      {300007, "2cbf2e7ee35c5870a4d27633479f1ba0c86af481b4103b3999a1a8432e372658"},
  };
  for (const auto &[length, hex] : by_length) {
    std::string input(length, '\0');
    for (size_t i = 0; i < length; ++i) input[i] = static_cast<char>(i * 131 + 17);
    vectors.push_back({input, hex});
  }
  Sha256 probe;
  sha256_begin(&probe);
  std::vector<bool> paths{false};
  if (probe.instructions) paths.push_back(true);
  const std::vector<std::vector<size_t>> piece_sizes{
      {}, {1}, {7}, {63}, {64}, {65}, {1000}, {1, 63, 64, 65, 3, 127, 128, 200, 55, 9}};
  for (const Vector &v : vectors)
    for (bool instructions : paths)
      for (const std::vector<size_t> &pieces : piece_sizes)
        EXPECT_EQ(digest_hex(v.input, instructions, pieces), v.hex)
            << v.input.size() << " bytes " << (instructions ? "through the instructions" : "plain")
            << " in pieces of " << testing::PrintToString(pieces);
}

}  // namespace unit
