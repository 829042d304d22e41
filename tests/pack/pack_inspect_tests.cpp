// ombrix-pack --list and --extract over executables of both targets that the packer wrote: the
// listing against the payload read from the executable here, the extracted tree against the
// packed one, and foreign, damaged and crafted files refused with nothing left behind.
#include "pack_test_util.h"
#include "tests/common/test_text.h"

#include "payload/cache_stamp.h"
#include "payload/embedded_record.h"
#include "payload/payload_format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>

#include <zstd.h>

using namespace packtest;

namespace {

// The Windows launcher image is in the packer's prefix once the Windows tree is built.
std::vector<std::string> targets() {
  // Two cuts at the last slash: "/p/bin/ombrix-pack" gives "/p/bin", then "/p". Without the
  // launcher image under that prefix the loops over targets() run for Linux alone, with no failure
  // or skip reported.
  const std::string bin = pack_exe().substr(0, pack_exe().rfind('/'));
  const std::string prefix = bin.substr(0, bin.rfind('/'));
  if (exists(prefix + "/lib/ombrix/windows/launcher.exe")) return {"linux", "windows"};
  return {"linux"};
}

// Goes from the highest byte down, so the bytes 01 02 followed by six zeros give 0x0201, or 513.
// The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the higher
// bits. The caller must make sure that eight bytes follow from at.
uint64_t le64(const std::string &bytes, size_t at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Turns stored UTF-16 names into the UTF-8 that --list prints. U+03C0 takes the two-byte branch:
// 0x3C0 >> 6 is 0xF, which gives CF, and the low six bits are 0, which gives 80, the bytes that
// SetUp puts in a file name.
std::string utf8(const std::u16string &units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t c = units[i];
    // A high surrogate takes the next unit with it: D83D DE00 becomes 0x10000 + 0xF400 + 0x200 =
    // 0x1F600. The increment inside the expression keeps the loop from visiting the second half
    // again. The size check leaves a high surrogate in last place as it is.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size())
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      out += {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
              static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      out += {static_cast<char>(0xF0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3F)),
              static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
  }
  return out;
}

// Where the embedded record, its blob and the blob's parts lie in an executable's bytes.
struct Layout {
  size_t record = 0, blob = 0, table = 0, stream = 0;
  uint64_t blob_size = 0, table_size = 0, stream_size = 0;
};

// Works out the offsets from the record: the blob starts 256 bytes after it and opens with two
// 64-bit sizes, so the table begins 16 bytes into the blob and the stream right behind the table.
// A frame index, where there is one, starts at blob + blob_size and has no field here.
Layout layout_of(const std::string &exe) {
  Layout l;
  l.record = find_embedded_record(exe);
  EXPECT_NE(l.record, std::string::npos);
  l.blob = l.record + 256;
  l.blob_size = le64(exe, l.record + 8);
  l.table_size = le64(exe, l.blob);
  l.stream_size = le64(exe, l.blob + 8);
  l.table = l.blob + 16;
  l.stream = l.table + l.table_size;
  return l;
}

// The table digest beside the blob, made to match the table as it now stands.
void fix_table_digest(std::string &exe) {
  // The digest runs over the 16 bytes of sizes and the table but not over the stream. This holds
  // for executables without a frame index; where there is one the digest covers it too, and the
  // parallel decode test computes that itself.
  const Layout l = layout_of(exe);
  uint8_t digest[TABLE_DIGEST_BYTES];
  sha256_digest(reinterpret_cast<const uint8_t *>(exe.data() + l.blob), 16 + l.table_size, digest);
  exe.replace(l.record + 16, sizeof digest, reinterpret_cast<const char *>(digest), sizeof digest);
}

// A stored name, UTF-16LE without its terminator (the names here are ASCII).
std::string units(const std::string &ascii) {
  // The braces make a string of exactly two characters, so the zero byte is kept: "ab" becomes 61
  // 00 62 00.
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// The executable with the first stored name "from" replaced by "to" of the same length, and
// its digest made to match.
std::string rename_entry(std::string exe, const std::string &from, const std::string &to) {
  // Works on its own copy of the executable, so a caller can derive several crafted files from the
  // same bytes.
  const Layout l = layout_of(exe);
  // The search starts at the table, so equal bytes in the launcher code before it are not touched.
  // A name that is not found gives npos, the largest size_t, which fails the check against the
  // start of the stream as well.
  const size_t at = exe.find(units(from), l.table);
  EXPECT_LT(at, l.stream) << from;
  // Two bytes per character are overwritten in place. A longer name would run into the table bytes
  // behind it, and a shorter one would leave the tail of the old name; that is why both must have
  // the same length.
  exe.replace(at, 2 * to.size(), units(to));
  fix_table_digest(exe);
  return exe;
}

// Each test gets a fresh scratch tree: app is what gets packed, out_dir takes the executables, and
// root holds both along with whatever a test extracts. A test that needs more files adds them with
// file() before it calls pack().
class PackInspect : public ::testing::Test, protected ScratchApp {
protected:
  // Subdirectories, an empty file, names with spaces and outside ASCII, a file larger than the
  // decoder's buffer, and a link to a file, which is packed as that file's content.
  void SetUp() override {
    make_scratch_app("app");
    // Later tests rely on these sizes and names: 5000 is the size in the first listed line, 400000
    // sets the width of the size column, and the total with the link's content is 405029 bytes.
    file("main.so", pseudo_random(5000, 1));
    file("big.bin", pseudo_random(400000, 2));
    file("sub dir/na\xC3\xAFve \xCF\x80.txt", "pi\n");
    file("sub dir/deeper/empty", "");
    // This name is as long as ab/f.txt, so rename_entry can turn one into the other and make a
    // duplicate.
    file("zz/f.txt", "inner\n");
    file("ab/f.txt", "other\n");
    file("data/real.txt", "linked\n");
    // The link target is relative to the directory of the link, so it leads from "sub dir" up to
    // the app directory and down into data.
    EXPECT_EQ(symlink("../data/real.txt", (app + "/sub dir/link.txt").c_str()), 0);
  }
  void TearDown() override { remove_scratch_app(); }

  // What an extraction must give: the tree with the link as its target's content.
  std::map<std::string, std::string> packed_tree() const {
    // Read at the time of the call, so files that a test added after SetUp are included. The
    // link's entry is overwritten because an extraction gives a regular file there.
    std::map<std::string, std::string> tree = read_tree(app);
    tree["sub dir/link.txt"] = read_file(app + "/data/real.txt");
    return tree;
  }

  std::string pack(const std::string &target, const std::string &name,
                   const std::vector<std::string> &options = {}) {
    // Extra options go before the app directory, the main library and -o. A failed run is recorded
    // as a test failure, but the path is returned all the same.
    const std::string exe = out_dir + "/" + name;
    std::vector<std::string> args{"--target", target, "--no-check"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {app, "main.so", "-o", exe});
    const RunResult r = run_pack(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return exe;
  }
};

// The header line and one line per entry, checked against the blob in the executable.
TEST_F(PackInspect, ListShowsTargetModeSizesAndEntriesInPayloadOrder) {
  for (const std::string &target : targets()) {
    for (const bool cached : {false, true}) {
      // The cached one shows its progress too: the header names both.
      SCOPED_TRACE(target + (cached ? ", cached with progress" : ", temporary"));
      // The file name with a space shows up again in the expected mode, where the cache directory
      // is named after the executable.
      const std::string exe = pack(target, cached ? "my viewer" : "plain",
                                   cached ? std::vector<std::string>{"--cache", "--progress"}
                                          : std::vector<std::string>{});
      const std::string bytes = read_file(exe);
      const Layout l = layout_of(bytes);
      Blob blob;
      // parse_blob returns an empty string on success. The test stops here on failure because the
      // expected listing is built from the parsed entries.
      ASSERT_EQ(parse_blob(bytes.substr(l.blob, l.blob_size), blob), "");
      std::string mode = "temporary";
      if (cached) {
        uint8_t digest[TABLE_DIGEST_BYTES];
        // The cache key hashes the whole blob, stream included, unlike the digest over the header
        // and table. The first 16 bytes of it appear in the listing as 32 hex digits.
        sha256_digest(reinterpret_cast<const uint8_t *>(bytes.data() + l.blob), l.blob_size,
                      digest);
        mode = "cached (my viewer-";
        for (int i = 0; i < 16; ++i) {
          char hex[3];
          std::snprintf(hex, sizeof hex, "%02x", digest[i]);
          mode += hex;
        }
        mode += ") with progress";
      }
      uint64_t unpacked = 0, largest = 0;
      for (const BlobEntry &e : blob.entries)
        unpacked += e.size, largest = std::max(largest, e.size);
      std::string expected = "target " + target + ", mode " + mode + ", payload " +
                             std::to_string(l.blob_size) + " bytes (stream " +
                             std::to_string(blob.stream_size) + " bytes, unpacked " +
                             std::to_string(unpacked) + " bytes), " +
                             std::to_string(blob.entries.size()) + " entries\n";
      // Sizes are right-aligned to the digits of the largest entry: 400000 makes the column six
      // wide, so 5000 gets two blanks in front and the empty file's 0 gets five.
      const size_t width = std::to_string(largest).size();
      for (const BlobEntry &e : blob.entries) {
        std::string name = utf8(e.name);
        // Names are stored with backslashes for both targets, while the listing shows slashes.
        std::replace(name.begin(), name.end(), '\\', '/');
        const std::string size = std::to_string(e.size);
        expected += std::string(width - size.size(), ' ') + size + "\t" + name + "\n";
      }
      const RunResult r = run_pack({"--list", exe});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, expected);
      // Cuts out the text between the first and the second newline, which is the first entry's
      // line. The 4 is the number of digits in 5000.
      EXPECT_EQ(r.out.substr(r.out.find('\n') + 1,
                             r.out.find('\n', r.out.find('\n') + 1) - r.out.find('\n') - 1),
                std::string(width - 4, ' ') + "5000\tmain.so")
          << "the main library comes first";
      // Seven regular files and the link. Directories have no entries of their own.
      EXPECT_EQ(blob.entries.size(), 8u);
    }
  }
}

TEST_F(PackInspect, ExtractWritesThePackedTreeByteForByte) {
  for (const std::string &target : targets()) {
    SCOPED_TRACE(target);
    const std::string exe = pack(target, "app-" + target, {"--cache"});
    const std::string made = root + "/new-" + target, empty = root + "/empty-" + target;
    RunResult r = run_pack({"--extract", exe, made});
    EXPECT_EQ(r.status, 0) << r.err;
    // The last two sevens are real.txt and the link to it: the content is stored twice and so is
    // counted twice.
    EXPECT_EQ(r.out, "ombrix-pack: " + made + ": 8 files, " +
                         std::to_string(5000 + 400000 + 3 + 0 + 6 + 6 + 7 + 7) +
                         " bytes extracted\n");
    EXPECT_EQ(read_tree(made), packed_tree());
    // An empty directory, given with a trailing separator, is filled in the same way.
    make_dirs(empty);
    r = run_pack({"--extract", exe, empty + "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_tree(empty), packed_tree());
  }
  // Both lists are sorted before the comparison, so the order in which the directory is read does
  // not matter. A temporary tree left beside a destination would show up here as an extra name.
  std::vector<std::string> left = list_dir(root);
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected{"app", "out"};
  for (const std::string &target : targets())
    expected.insert(expected.end(), {"empty-" + target, "new-" + target});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected) << "nothing beside the destinations";
}

// The four zero bytes appended let le64 read a value that sits in the last four bytes of the
// string; the mask then drops whatever follows the value in the file.
uint64_t le32(const std::string &bytes, size_t at) {
  return le64(bytes + std::string(4, '\0'), at) & 0xFFFFFFFFu;
}

using test_text::numbered_lines;

// Two files larger than a frame make a stream of several frames with --parallel-decode: each
// starts at an entry, decodes alone to exactly its entries' bytes, and is named by the index
// behind the blob, which the digest covers; the cache key covers the index too. --list shows the
// frames and the same entries, --extract the same tree as for one frame.
TEST_F(PackInspect, ParallelDecodeWritesIndexedFramesThatListAndExtractAsOneFrame) {
  // At 9 MiB asked for each, the two files get frames of their own, and the small files before and
  // after them make up the other two of the four frames expected below.
  file("large/one.bin", numbered_lines("one", 9u << 20));
  file("large/two.bin", numbered_lines("two", 9u << 20));
  for (const std::string &target : targets()) {
    SCOPED_TRACE(target);
    // The two executables are packed from the same tree with the same level and cache option, so
    // what differs between them comes from --parallel-decode.
    const std::string one = pack(target, "one-" + target, {"--level", "1", "--cache"});
    const std::string several =
        pack(target, "several-" + target, {"--level", "1", "--cache", "--parallel-decode"});
    const std::string one_bytes = read_file(one), bytes = read_file(several);
    const Layout l1 = layout_of(one_bytes), l = layout_of(bytes);
    Blob blob;
    ASSERT_EQ(parse_blob(one_bytes.substr(l1.blob, l1.blob_size), blob), "");
    // A frame count of 0 means a single frame without an index, and the recorded file size then
    // ends with the blob.
    EXPECT_EQ(le32(one_bytes, l1.record + EMBEDDED_RECORD_FRAME_COUNT_OFFSET), 0u);
    EXPECT_EQ(le64(one_bytes, l1.record + EMBEDDED_RECORD_FILE_SIZE_OFFSET),
              l1.blob + l1.blob_size);

    const uint64_t frames = le32(bytes, l.record + EMBEDDED_RECORD_FRAME_COUNT_OFFSET);
    // The index follows the blob directly and the recorded file size ends behind it. Each record
    // holds the frame's offset in the stream and then the number of its first entry.
    const size_t index = l.blob + l.blob_size;
    ASSERT_EQ(frames, 4u) << "the small files, one.bin, two.bin, the small files behind them";
    EXPECT_EQ(le64(bytes, l.record + EMBEDDED_RECORD_FILE_SIZE_OFFSET),
              index + FRAME_RECORD_SIZE * frames);
    // With equal tables, the entries and content parsed from the one-frame executable can serve as
    // the reference for the frames of the other one.
    EXPECT_EQ(bytes.substr(l.table, l.table_size), one_bytes.substr(l1.table, l1.table_size));
    // Running sums of the entry sizes, with one element more than there are entries: sizes 5000
    // and 400000 give 0, 5000, 405000. The extra element lets the last frame use entries.size() as
    // its end.
    std::vector<uint64_t> entry_start{0};
    for (const BlobEntry &e : blob.entries) entry_start.push_back(entry_start.back() + e.size);
    for (uint64_t k = 0; k < frames; ++k) {
      SCOPED_TRACE("frame " + std::to_string(k));
      const uint64_t offset = le64(bytes, index + FRAME_RECORD_SIZE * k);
      const uint64_t first = le64(bytes, index + FRAME_RECORD_SIZE * k + 8);
      // A record names only where its frame starts. The end is the start of the next frame or, for
      // the last one, the end of the stream.
      const uint64_t end = k + 1 < frames ? le64(bytes, index + FRAME_RECORD_SIZE * (k + 1))
                                          : l.stream_size;
      const uint64_t next_first = k + 1 < frames
                                      ? le64(bytes, index + FRAME_RECORD_SIZE * (k + 1) + 8)
                                      : blob.entries.size();
      // Both must hold before going on: the lengths below are unsigned differences, and a wrong
      // order would wrap them to huge values.
      ASSERT_LT(offset, end);
      ASSERT_LT(first, next_first);
      if (k == 0) {
        // The values are unsigned, so a sum of 0 means that the first frame starts at offset 0 and
        // at entry 0.
        EXPECT_EQ(offset + first, 0u);
      }
      const std::string compressed = bytes.substr(l.stream + offset, end - offset);
      // zstd reports the length of the first frame it finds, so equality rules out both a cut
      // frame and a second one in the same range.
      EXPECT_EQ(ZSTD_findFrameCompressedSize(compressed.data(), compressed.size()),
                compressed.size())
          << "one whole frame";
      const std::string expected =
          blob.content.substr(entry_start[first], entry_start[next_first] - entry_start[first]);
      // The spare byte gives a frame that decodes to one byte too many room to do so, and the
      // returned size then differs. A zstd error code is a huge size_t and fails the same
      // comparison.
      std::string decoded(expected.size() + 1, '\0');
      EXPECT_EQ(ZSTD_decompress(decoded.data(), decoded.size(), compressed.data(),
                                compressed.size()),
                expected.size());
      decoded.resize(expected.size());
      EXPECT_TRUE(decoded == expected) << "the frame's entries, whole";
    }
    // The stream lies between the table and the index and is left out, so the two covered ranges
    // are joined before hashing.
    const std::string covered =
        bytes.substr(l.blob, 16 + l.table_size) + bytes.substr(index, FRAME_RECORD_SIZE * frames);
    uint8_t digest[TABLE_DIGEST_BYTES];
    sha256_digest(reinterpret_cast<const uint8_t *>(covered.data()), covered.size(), digest);
    EXPECT_EQ(bytes.substr(l.record + EMBEDDED_RECORD_DIGEST_OFFSET, TABLE_DIGEST_BYTES),
              std::string(reinterpret_cast<const char *>(digest), TABLE_DIGEST_BYTES));
    // For the cache key the stream counts as well, so the range is one piece from the start of the
    // blob to the end of the index.
    const std::string keyed = bytes.substr(l.blob, l.blob_size + FRAME_RECORD_SIZE * frames);
    sha256_digest(reinterpret_cast<const uint8_t *>(keyed.data()), keyed.size(), digest);
    // The stamp lies inside the record and the key inside the stamp, so both offsets are added.
    // The comparison takes the first CACHE_DIGEST_BYTES of the SHA-256.
    const size_t key = EMBEDDED_RECORD_STAMP_OFFSET + CACHE_STAMP_DIGEST_OFFSET;
    EXPECT_EQ(bytes.substr(l.record + key, CACHE_DIGEST_BYTES),
              std::string(reinterpret_cast<const char *>(digest), CACHE_DIGEST_BYTES));
    EXPECT_NE(bytes.substr(l.record + key, CACHE_DIGEST_BYTES),
              one_bytes.substr(l1.record + key, CACHE_DIGEST_BYTES));

    const RunResult list_one = run_pack({"--list", one}), list = run_pack({"--list", several});
    ASSERT_EQ(list.status, 0) << list.err;
    ASSERT_EQ(list_one.status, 0) << list_one.err;
    const std::string frames_text =
        "(stream " + std::to_string(l.stream_size) + " bytes, 4 frames, unpacked ";
    EXPECT_NE(list.out.find(frames_text), std::string::npos) << list.out.substr(0, 200);
    EXPECT_EQ(list_one.out.find(" frame"), std::string::npos);
    // Compared from the first newline on, because the header lines differ in stream size and frame
    // count while the entry lines must be equal.
    EXPECT_EQ(list.out.substr(list.out.find('\n')), list_one.out.substr(list_one.out.find('\n')));
    for (const std::string &exe : {one, several}) {
      const std::string made = root + "/x-" + exe.substr(exe.rfind('/') + 1);
      const RunResult r = run_pack({"--extract", exe, made});
      EXPECT_EQ(r.status, 0) << r.err;
      std::map<std::string, std::string> tree = read_tree(made);
      EXPECT_TRUE(tree == packed_tree()) << exe;
      remove_tree(made);
    }

    // An altered index no longer matches the digest; a boundary moved into a frame, with the
    // digest made to match, is found by the decoding. Neither extracts anything.
    const std::string damaged = root + "/damaged", made = root + "/made";
    std::string altered = bytes;
    // Flips the lowest bit of the second byte of the second record's offset, which moves that
    // offset by 256 while the digest stays as it was.
    altered[index + FRAME_RECORD_SIZE + 1] ^= 1;
    write_file(damaged, altered);
    RunResult r = run_pack({"--list", damaged});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("frame index do not match their digest"), std::string::npos) << r.err;
    std::string moved = bytes;
    // The second frame's start moves back by one byte, so the first frame loses its last byte and
    // the second begins with it. The offsets still rise and stay inside the stream, so the index
    // alone looks valid.
    const uint64_t second = le64(bytes, index + FRAME_RECORD_SIZE);
    for (int i = 0; i < 8; ++i)
      moved[index + FRAME_RECORD_SIZE + i] = static_cast<char>((second - 1) >> (8 * i));
    const std::string moved_covered = moved.substr(l.blob, 16 + l.table_size) +
                                      moved.substr(index, FRAME_RECORD_SIZE * frames);
    sha256_digest(reinterpret_cast<const uint8_t *>(moved_covered.data()), moved_covered.size(),
                  digest);
    moved.replace(l.record + EMBEDDED_RECORD_DIGEST_OFFSET, TABLE_DIGEST_BYTES,
                  reinterpret_cast<const char *>(digest), TABLE_DIGEST_BYTES);
    write_file(damaged, moved);
    // --list does not decode the stream, so the moved boundary passes here and is reported by the
    // extraction below.
    EXPECT_EQ(run_pack({"--list", damaged}).status, 0) << "the index fits the stream and table";
    r = run_pack({"--extract", damaged, made});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("frame 1 of the compressed stream"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(made));
    remove_tree(damaged);
  }
}

// Each file is refused with one clear line and status 1, by --list where the table shows it and
// by --extract always, which leaves neither the destination nor anything beside it.
TEST_F(PackInspect, ForeignDamagedAndCraftedFilesAreRefused) {
  // One refused file and the start of the message it must give. The text in says is compared as a
  // prefix, so a message may go on after it.
  struct Case {
    std::string label;
    std::string bytes;
    std::string says;     // what the message says after "ombrix-pack: FILE: "
    bool listed = false;  // --list shows it: only --extract finds the fault
  };
  std::vector<Case> cases{
      {"the packer itself", read_file(pack_exe()), "not an Ombrix executable (no .ombrix section)"},
      {"a text file", "hello\n", "not an Ombrix executable (neither an ELF nor a PE file)"},
      {"an empty file", "", "not an Ombrix executable (an empty file)"},
  };
  for (const std::string &target : targets()) {
    const std::string exe = read_file(pack(target, "app-" + target));
    const Layout l = layout_of(exe);
    const bool windows = target == "windows";
    Blob blob;
    EXPECT_EQ(parse_blob(exe.substr(l.blob, l.blob_size), blob), "");
    // zz/f.txt is the entry that the crafted names replace. "..", "/z", "C:", "ab" and "z." are
    // each as long as "zz", so the stored name keeps its length. The index starts at 0 and gets 1
    // added for the message.
    size_t index = 0;  // of zz/f.txt, counted from 1 as the messages count
    while (index < blob.entries.size() && blob.entries[index].name != u"zz\\f.txt") ++index;
    const std::string entry = "entry " + std::to_string(index + 1);
    const auto add = [&](const std::string &label, const std::string &bytes,
                         const std::string &says, bool listed = false) {
      cases.push_back({target + ": " + label, bytes, says, listed});
    };
    // Half the stream and all that follows is gone. The Linux file is then expected to fail for
    // want of its section headers, while in the Windows file the section is still found and seen
    // to overrun the end.
    add("cut short in the payload", exe.substr(0, l.stream + l.stream_size / 2),
        windows ? "damaged Ombrix executable: its .ombrix section runs past the end of the file"
                : "not an Ombrix executable (no section header table)");
    std::string flipped = exe;
    flipped[l.table + 12] ^= 0x20;  // the main library's name
    add("a byte of the table flipped", flipped,
        "damaged Ombrix executable: the payload's header and entry table do not match their "
        "digest");
    // No digest is repaired for this one, and none needs to be: the table digest leaves out the
    // stream, so --list succeeds and the fault appears when the stream is decoded.
    flipped = exe;
    flipped[l.stream + l.stream_size / 2] ^= 0x01;
    add("a byte of the stream flipped", flipped, "damaged Ombrix executable: the compressed stream",
        true);
    // ":" is an ordinary character of Linux names, a drive or a stream on Windows.
    for (const char *name : {"..", "/z", "C:"})
      if (windows || std::string(name) != "C:") add(std::string("a crafted name ") + name,
          rename_entry(exe, "zz\\f.txt", name + std::string("\\f.txt")),
          "damaged Ombrix executable: " + entry + " ('" + name +
              "/f.txt') would be unpacked outside its directory");
    add("a name given twice", rename_entry(exe, "zz\\f.txt", "ab\\f.txt"),
        "damaged Ombrix executable: " + entry + " ('ab/f.txt') is named twice in the payload",
        true);
    // Windows drops trailing dots from a path component, so "z." would end up as "z". For the
    // Linux target it is an ordinary name and no case is added.
    if (windows)
      add("a name that Windows would shorten", rename_entry(exe, "zz\\f.txt", "z.\\f.txt"),
          "damaged Ombrix executable: " + entry +
              " ('z./f.txt') would be unpacked outside its directory");
  }
  const std::string file = root + "/given";
  const std::string dest = root + "/dest";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    write_file(file, c.bytes);
    const std::string line = "ombrix-pack: " + file + ": " + c.says;
    const RunResult listed = run_pack({"--list", file});
    if (c.listed) {
      EXPECT_EQ(listed.status, 0) << listed.err;
    } else {
      EXPECT_EQ(listed.status, 1);
      EXPECT_EQ(listed.err.compare(0, line.size(), line), 0) << listed.err;
      // Exactly one newline: the message is a single line, with no usage text or second error
      // behind it.
      EXPECT_EQ(std::count(listed.err.begin(), listed.err.end(), '\n'), 1) << listed.err;
      EXPECT_EQ(listed.out, "");
    }
    // Run once without a destination, which must not appear, and once with an empty one, which
    // must stay and stay empty.
    for (const bool dest_exists : {false, true}) {
      if (dest_exists) make_dirs(dest);
      const RunResult r = run_pack({"--extract", file, dest});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err.compare(0, line.size(), line), 0) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(exists(dest), dest_exists);
      EXPECT_EQ(list_dir(dest), std::vector<std::string>{});
      std::vector<std::string> left = list_dir(root);
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, (dest_exists ? std::vector<std::string>{"app", "dest", "given", "out"}
                                   : std::vector<std::string>{"app", "given", "out"}));
      // The next round and the next case expect to start without a destination.
      remove_tree(dest);
    }
  }
}

TEST_F(PackInspect, ExtractNeedsANewOrEmptyDirectory) {
  const std::string exe = pack("linux", "app");
  make_dirs(root + "/full");
  write_file(root + "/full/keep", "kept");
  write_file(root + "/a-file", "kept");
  make_dirs(root + "/empty");
  // The link leads to an empty directory that would be accepted under its own name, so the refusal
  // is due to the link itself.
  ASSERT_EQ(symlink("empty", (root + "/link").c_str()), 0);
  const std::vector<std::pair<std::string, std::string>> cases{
      {root + "/full", "is not empty; give a new or an empty directory"},
      {root + "/a-file", "exists and is no directory; give a new or an empty one"},
      {root + "/link", "is a link; give the directory itself or a new one"},
      {root + "/missing/dest", "cannot create a directory beside it: No such file or directory"},
  };
  // Taken after the executable and all the obstacles are in place, then compared after each case,
  // so a changed "keep" or a leftover file fails the case that caused it.
  const std::map<std::string, std::string> before = read_tree(root);
  for (const auto &[dest, says] : cases) {
    SCOPED_TRACE(dest);
    const RunResult r = run_pack({"--extract", exe, dest});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ombrix-pack: " + dest + ": " + says + "\n");
    EXPECT_EQ(read_tree(root), before);
  }
}

// Ctrl+C while the files are written removes what was made: the run ends as interrupted and
// leaves neither the destination nor the tree beside it. A machine that finishes before the
// signal lands has the whole tree instead; either way nothing half-written is left.
TEST_F(PackInspect, InterruptedExtractionLeavesNothing) {
  // 25 files of 4 MiB make 100 MiB of zeros: quick to pack and small in the executable, yet long
  // enough to write that the signal can land in the middle.
  for (int i = 0; i < 25; ++i) file("bulk/part" + std::to_string(i), std::string(4 << 20, '\0'));
  const std::string exe = pack("linux", "app", {"--level", "1"});
  const std::string dest = root + "/dest";
  const pid_t pid = fork();
  if (pid == 0) {
    // The child's input and output go to /dev/null, so its messages do not mix with the test's
    // output.
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    execl(pack_exe().c_str(), pack_exe().c_str(), "--extract", exe.c_str(), dest.c_str(),
          static_cast<char *>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process, and status 127 is neither success nor SIGINT, so the checks below fail.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // True while a "dest.tmp." directory stands beside the destination, the sign that extraction has
  // begun. rfind with position 0 tests for a prefix.
  const auto making = [&] {
    for (const std::string &name : list_dir(root))
      if (name.rfind("dest.tmp.", 0) == 0) return true;
    return false;
  };
  int status = 0;
  // Set once waitpid has collected the child in the polling loop, where WNOHANG returns 0 while it
  // still runs. After that the pid may belong to another process, so it must be neither signalled
  // nor waited for again.
  bool ended = false;
  while (!making() && !ended) ended = waitpid(pid, &status, WNOHANG) == pid;
  if (!ended) {
    // If the child finishes just before this, it remains a zombie until the waitpid below, so the
    // signal cannot reach a stranger.
    kill(pid, SIGINT);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    EXPECT_EQ(read_tree(dest), packed_tree()) << "finished before the signal";
  } else {
    // The process must die of SIGINT itself, as a shell expects of an interrupted command;
    // catching the signal and exiting with a status such as 130 would fail here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_FALSE(exists(dest));
  }
  EXPECT_FALSE(making()) << "the tree beside the destination is gone";
}

TEST_F(PackInspect, ModesTakeTheirOwnArguments) {
  const std::string exe = pack("linux", "app");
  // The empty directory name is a case of its own: the argument count is right, so the message is
  // about the value.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--list"}, "--list takes one executable"},
      {{"--list", exe, exe}, "--list takes one executable"},
      {{"--extract", exe}, "--extract takes an executable and DIR"},
      {{"--extract", exe, ""}, "--extract expects a directory, not ''"},
      {{"--list", "--level", "3", exe}, "--level does not apply to --list"},
      {{"--extract", exe, root + "/d", "-o", root + "/x"}, "-o does not apply to --extract"},
      {{"--list", "--extract", exe, root + "/d"}, "give one of --list and --extract"},
  };
  for (const auto &[args, says] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunResult r = run_pack(args);
    // Wrong usage gives status 2, apart from the 1 for a refused file or destination, and the
    // usage text follows the message on the next line.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("ombrix-pack: " + says + "\nusage: ", 0), 0u) << r.err;
    EXPECT_FALSE(exists(root + "/d"));
  }
}

}  // namespace
