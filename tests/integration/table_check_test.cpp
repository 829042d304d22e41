// The entry table is checked against the digest linked in beside the payload before anything is
// written: a single flipped bit in the header, the table or the digest is refused with the header
// message and status 2, and no directory is made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "harness.h"
#include "payload/table_check.h"

namespace fs = std::filesystem;

namespace it {
namespace {

void put_le(std::string &out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint64_t get_le64(const std::string &bytes, size_t at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Where the payload's header, entry table and digest lie in a packed executable.
struct PayloadPlace {
  size_t header = 0;   // offset of the 16-byte header in the file
  size_t covered = 0;  // the header and the entry table: the bytes the digest covers
  size_t digest = 0;   // offset of the linked-in digest
};

// The first record of the table is the main library's (flags 0: more entries follow), which the
// test knows; the header lies right before it, and the digest is found by its value.
testing::AssertionResult find_payload(const std::string &executable,
                                      const std::string &main_library, const std::string &main_name,
                                      PayloadPlace *place) {
  std::string record;
  put_le(record, 0, 4);
  put_le(record, fs::file_size(main_library), 8);
  for (char c : main_name) put_le(record, static_cast<unsigned char>(c), 2);
  put_le(record, 0, 2);
  size_t at = executable.find(record);
  if (at == std::string::npos || at < 16)
    return testing::AssertionFailure() << "the first record is not there";
  if (executable.find(record, at + 1) != std::string::npos)
    return testing::AssertionFailure() << "the first record is there twice";
  place->header = at - 16;
  uint64_t table_size = get_le64(executable, place->header);
  if (table_size < record.size() || table_size > executable.size() - at)
    return testing::AssertionFailure() << "no plausible header before the first record";
  place->covered = static_cast<size_t>(16 + table_size);
  uint8_t digest[TABLE_DIGEST_BYTES];
  payload_table_digest(reinterpret_cast<const uint8_t *>(executable.data()) + place->header,
                       table_size, digest);
  place->digest =
      executable.find(std::string(reinterpret_cast<const char *>(digest), sizeof digest));
  if (place->digest == std::string::npos)
    return testing::AssertionFailure() << "the digest is not in the file";
  return testing::AssertionSuccess();
}

void flip_bit(const std::string &path, size_t offset, int bit) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  unsigned char byte = 0;
  ASSERT_EQ(pread(fd, &byte, 1, static_cast<off_t>(offset)), 1);
  byte ^= static_cast<unsigned char>(1u << bit);
  ASSERT_EQ(pwrite(fd, &byte, 1, static_cast<off_t>(offset)), 1);
  close(fd);
}

class TableCheck : public testing::TestWithParam<Target> {};

// Linux tries every bit of the header and the table. Windows, and the sanitizer builds, whose
// starts cost up to a second each, try a few of each kind (the check is the same code for every
// bit). Both ends of the digest are flipped too.
TEST_P(TableCheck, EveryFlippedBitOfTheTableIsRefusedBeforeAnythingIsWritten) {
  const Target &target = GetParam();
  IT_REQUIRE(target);
  Workspace workspace;
  std::string executable = workspace.path(target.windows() ? "linked.exe" : "linked");
  fs::copy_file(app_path(target, "linked"), executable);
  std::string main_name = main_library_name(target, "linked");
  PayloadPlace place;
  ASSERT_TRUE(find_payload(read_text(executable),
                           payload_source(target, "linked") + "/" + main_name, main_name, &place));

  Launch launch;
  launch.program = executable;
  Outcome intact = run(target, workspace, launch);
  ASSERT_TRUE(intact.exited && intact.code == 0) << describe(intact);
  ASSERT_TRUE(removed_without_leftovers(target, workspace, Report(intact.out)));

  std::vector<size_t> bits;  // offset * 8 + bit, in the file
  if (target.windows() || applications_from_elsewhere()) {
    // The table size, the stream size, the first record's flags (0 to 1 is a valid table otherwise), size and name, the
    // middle of the table and its last byte.
    std::vector<size_t> chosen = {0,
                                  8 * 8,
                                  16 * 8,
                                  20 * 8,
                                  28 * 8 + 1,
                                  place.covered / 2 * 8 + 3,
                                  (place.covered - 1) * 8 + 7};
    for (size_t bit : chosen) bits.push_back(place.header * 8 + bit);
  } else {
    for (size_t bit = 0; bit < place.covered * 8; ++bit) bits.push_back(place.header * 8 + bit);
  }
  size_t digest_bits = place.digest * 8;
  bits.push_back(digest_bits);
  bits.push_back(digest_bits + 8 * TABLE_DIGEST_BYTES - 1);

  std::string expected = "Error, couldn't find attached data header." + newline(target);
  std::vector<std::string> accepted;
  for (size_t bit : bits) {
    size_t offset = bit / 8;
    flip_bit(executable, offset, static_cast<int>(bit % 8));
    Outcome outcome = run(target, workspace, launch);
    flip_bit(executable, offset, static_cast<int>(bit % 8));
    std::vector<std::string> left = workspace.leftovers();
    if (!outcome.exited || outcome.code != 2 || outcome.out != expected || !outcome.err.empty() ||
        !left.empty())
      accepted.push_back("file byte " + std::to_string(bit / 8) + " bit " +
                         std::to_string(bit % 8) + ": " + describe(outcome) +
                         (left.empty() ? "" : "\nleft: " + left[0]));
    for (const std::string &name : left) fs::remove_all(workspace.temp() + "/" + name);
  }
  EXPECT_EQ(accepted.size(), 0u) << accepted.size() << " of " << bits.size()
                                 << " flips were not refused; first:\n"
                                 << (accepted.empty() ? "" : accepted[0]);
}

INSTANTIATE_TEST_SUITE_P(Targets, TableCheck, testing::Values(LINUX, WINDOWS), target_name);

}  // namespace
}  // namespace it
