// ombrix-pack's payload blob: entry order, contents, frame parameters, reproducibility,
// and the names and files it must refuse.
#include "pack_test_util.h"
#include "tests/common/test_text.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

using namespace packtest;

namespace {

// Every test gets a new application directory before it runs and loses it afterwards. The tests
// write sources below `app`, let the packer write to `out`, and put anything that must stay
// outside the application directly under `root`. `out_dir` holds the output, so listing it shows
// leftover temporaries.
class PackBlob : public ::testing::Test, protected ScratchApp {
protected:
  void SetUp() override { make_scratch_app("payload.bin"); }
  void TearDown() override { remove_scratch_app(); }

  // Packs to `out` and parses the result; fails the test on any structural fault. The main
  // libraries here are stand-ins of a few bytes, so the library checks are off.
  Blob pack(const std::string &main, std::vector<std::string> extra = {}) {
    // Extra options go before the two positional arguments, so an option that takes a value, such
    // as `--threads 3`, finds it directly behind itself.
    std::vector<std::string> args{"--blob-only", "--no-check"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {app, main, "-o", out});
    // These are EXPECTs because an ASSERT cannot be used in a function that returns a value. After
    // a failed run the caller therefore still gets a Blob, but an empty one, and must check the
    // number of entries before it indexes them.
    const RunResult r = run_pack(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "no progress line and no warning without a terminal";
    Blob b;
    if (r.status == 0) {
      // parse_blob answers with the reason for a fault, and an empty string means the blob was
      // well formed.
      const std::string why = parse_blob(read_file(out), b);
      EXPECT_EQ(why, "");
    }
    return b;
  }

  // Keeps the table's order and its UTF-16 form, so that a comparison with an expected list checks
  // both the names and their sequence.
  static std::vector<std::u16string> names(const Blob &b) {
    std::vector<std::u16string> n;
    for (const BlobEntry &e : b.entries) n.push_back(e.name);
    return n;
  }
};

// U+FF5E sorts before U+10000 by UTF-8 bytes (EF < F0) and after it by UTF-16 units
// (FF5E > D800), so the pair shows which order the walk uses.
const std::string FULLWIDTH_TILDE = "\xEF\xBD\x9E";
const std::string LINEAR_B = "\xF0\x90\x80\x80";

// The files of a directory come before its subdirectories, at each level: `0sub\f` follows `z`
// although '0' sorts before 'B', and `A\k` precedes `A\inner`. Within one group the UTF-16 units
// decide, so B (0042), a (0061), z (007A), then D800 and FF5E.
TEST_F(PackBlob, MainLibraryFirstThenFilesThenSubdirectoriesInUtf16Order) {
  file("main.so");
  for (const char *f : {"a", "B", "z"}) file(f);
  file(FULLWIDTH_TILDE);
  file(LINEAR_B);
  file("0sub/f");
  file("A/k");
  file("A/inner/" + FULLWIDTH_TILDE);
  file("A/inner/" + LINEAR_B);
  file("b/n");
  // A directory without files leaves no trace in the table: the expected list has no entry for it.
  mkdir((app + "/empty").c_str(), 0755);

  const Blob b = pack("main.so");
  // U+10000 is EF.. > F0.. in UTF-8 byte order, but D800 < FF5E in UTF-16 unit order.
  const std::vector<std::u16string> expected{u"main.so",
                                             u"B",
                                             u"a",
                                             u"z",
                                             u16(LINEAR_B),
                                             u16(FULLWIDTH_TILDE),
                                             u"0sub\\f",
                                             u"A\\k",
                                             u"A\\inner\\" + u16(LINEAR_B),
                                             u"A\\inner\\" + u16(FULLWIDTH_TILDE),
                                             u"b\\n"};
  EXPECT_EQ(names(b), expected);
}

// The main library is taken out of its place in the walk and put first, so the walk has to skip it
// when it reaches `lib`. The content shows the same order: "app", then "t" from the top, then "d"
// from `lib`.
TEST_F(PackBlob, MainLibraryInSubdirectoryIsNotRepeated) {
  file("lib/app.so", "app");
  file("lib/data", "d");
  file("top", "t");
  const Blob b = pack("lib/app.so");
  const std::vector<std::u16string> expected{u"lib\\app.so", u"top", u"lib\\data"};
  EXPECT_EQ(names(b), expected);
  EXPECT_EQ(b.content, "apptd");
}

TEST_F(PackBlob, DirectoryWithOnlyTheMainLibrary) {
  file("only.so", "lib");
  const Blob b = pack("only.so");
  ASSERT_EQ(b.entries.size(), 1u);
  // The one entry is also the last one, and the last entry carries the value 4; entries before it
  // carry 0, as the round trip below checks.
  EXPECT_EQ(b.entries[0].flags, 4u);
  EXPECT_EQ(b.entries[0].size, 3u);
  EXPECT_EQ(b.content, "lib");
}

// Every entry's bytes match its source file, and the blob's own arithmetic holds.
TEST_F(PackBlob, RoundTripWithEveryOptionSet) {
  // Keyed by the path with '/', as on disk. The two empty files check that an entry of size 0
  // keeps its place in the table without moving the bytes of the entries behind it.
  std::map<std::string, std::string> sources{
      {"main.so", pseudo_random(100000, 1)},       {"empty", ""},
      {"big.dat", pseudo_random(400000, 2)},       {"sub/one", "1"},
      {"sub/deeper/two", pseudo_random(70000, 3)}, {"sub/also empty", ""},
  };
  for (const auto &kv : sources) file(kv.first, kv.second);
  // The link is made after the loop and entered in `sources` only then; were it in the map
  // earlier, the loop would create a regular file under that name and symlink would fail. A link
  // to a file is expected in the blob as an entry with the target's bytes.
  symlink("big.dat", (app + "/link to big").c_str());
  sources["link to big"] = sources["big.dat"];

  // The sets cover the default, no workers, several workers, zstd's highest level and a negative
  // one. The layout checks below hold for each of them alike.
  const std::vector<std::vector<std::string>> option_sets{{},
                                                          {"--threads", "0"},
                                                          {"--threads", "3", "--level", "1"},
                                                          {"--level", "22", "--threads", "2"},
                                                          {"--level", "-5"}};
  for (const auto &opts : option_sets) {
    SCOPED_TRACE(::testing::PrintToString(opts));
    const Blob b = pack("main.so", opts);
    ASSERT_EQ(b.entries.size(), sources.size());
    const std::string blob = read_file(out);
    // The two sums differ by 8, so the trailer's value is the blob's size less 8: with a table of
    // 100 bytes and a stream of 1000, the blob has 1125 bytes and the trailer says 1117.
    EXPECT_EQ(blob.size(), 25 + b.table_size + b.stream_size);
    EXPECT_EQ(b.zero_byte, 0);
    EXPECT_EQ(b.trailer, 17 + b.table_size + b.stream_size);

    // Offset into the decompressed content, where the files lie end to end in table order. It
    // advances by each entry's size, so one wrong size also makes the comparisons after it fail.
    size_t at = 0;
    for (size_t i = 0; i < b.entries.size(); ++i) {
      const BlobEntry &e = b.entries[i];
      // Only the last entry is marked; with seven sources that is index 6.
      EXPECT_EQ(e.flags, i + 1 == b.entries.size() ? 4u : 0u);
      std::string rel(e.name.begin(), e.name.end());  // all names here are ASCII
      // The table separates path components with a backslash, while `sources` uses the slash of
      // the file system.
      for (char &c : rel) c = c == '\\' ? '/' : c;
      // Must come before the lookups below: operator[] on an unknown name would insert an empty
      // string, and an unexpected entry would then be compared with that instead of being
      // reported.
      ASSERT_TRUE(sources.count(rel)) << rel;
      EXPECT_EQ(e.size, sources[rel].size()) << rel;
      // Compared inside EXPECT_TRUE, so that a failure prints the name and not hundreds of
      // kilobytes of random bytes.
      EXPECT_TRUE(b.content.compare(at, e.size, sources[rel]) == 0) << rel;
      at += e.size;
    }

    ZSTD_frameHeader fh;
    // ZSTD_getFrameHeader returns 0 when the header is complete; a positive number means that more
    // input is needed, and errors are large values, so comparing with 0 rules out both.
    ASSERT_EQ(ZSTD_getFrameHeader(&fh, b.frame.data(), b.frame.size()), 0u);
    EXPECT_EQ(fh.frameType, ZSTD_frame);
    // 1 << 27 is 128 MiB, the largest window that zstd's streaming decoder accepts without being
    // told to allow more. Level 22 is the set most likely to reach it.
    EXPECT_LE(fh.windowSize, 1ull << 27);
    EXPECT_EQ(fh.checksumFlag, 1u);
    EXPECT_EQ(fh.dictID, 0u);
    // The function measures the first frame alone. If a second frame or stray bytes followed, the
    // result would be smaller than the stream.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(b.frame.data(), b.frame.size()), b.stream_size)
        << "one frame fills the compressed stream";
  }
}

TEST_F(PackBlob, SameInputGivesSameBytes) {
  // Several compression jobs at level 1, so that worker scheduling could show if it mattered.
  file("main.so", pseudo_random(1200000, 4));
  file("data/a", pseudo_random(1000000, 5));
  file("data/b", pseudo_random(1000000, 6));
  // The copy lies beside the application directory, not in it, or it would be packed as part of
  // the application.
  const std::string copy = root + "/copy";
  for (const char *rel : {"main.so", "data/a", "data/b"}) {
    // Runs once for each file, and so must accept directories that exist already.
    make_dirs(copy + "/data");
    write_file(copy + "/" + rel, read_file(app + "/" + rel));
  }
  for (const std::vector<std::string> &opts :
       {std::vector<std::string>{"--threads", "3", "--level", "1"},
        std::vector<std::string>{"--threads", "0", "--level", "3"}}) {
    SCOPED_TRACE(::testing::PrintToString(opts));
    std::vector<std::string> outputs;
    // The first two runs pack the same directory and show that a repetition changes nothing; the
    // third shows that neither the directory's path nor the files' times get into the bytes.
    for (const std::string &dir : {app, app, copy}) {
      std::vector<std::string> args{"--blob-only", "--no-check"};
      args.insert(args.end(), opts.begin(), opts.end());
      args.insert(args.end(), {dir, "main.so", "-o", out});
      const RunResult r = run_pack(args);
      // An ASSERT, because the comparisons after the loop index three outputs. Each output is read
      // at once, since the next run writes to the same file.
      ASSERT_EQ(r.status, 0) << r.err;
      outputs.push_back(read_file(out));
    }
    EXPECT_TRUE(outputs[0] == outputs[1]);
    EXPECT_TRUE(outputs[0] == outputs[2]) << "a copy elsewhere, with other times, packs the same";
  }
}

// --threads N gives the compressor N workers and bounds every other step by them, through the
// walk, the reads and the compression of one frame or of several (threads counted by a
// preloaded library at each thread's start and end); 0 does it all on one thread. The bytes do
// not depend on N: the frames' never, one frame's not from one worker on (0 writes the
// compressor's one-thread form of the frame, as it always did).
TEST_F(PackBlob, ThreadsBoundTheThreadsAtOnceAndLeaveTheBytesAlone) {
  file("main.so", pseudo_random(100000, 7));
  // Eighty small files in four directories, so that the walk and the reads have work to share
  // among threads as well as the compressor.
  for (int d = 0; d < 4; ++d)
    for (int f = 0; f < 20; ++f)
      file("dir" + std::to_string(d) + "/f" + std::to_string(f), pseudo_random(3000 + f, 8 + f));
  // Larger than half a frame each: three frames with --parallel-decode, and many jobs for the
  // compressor's workers in one frame.
  for (const char *name : {"big/a", "big/b", "big/c"}) file(name, test_text::numbered_lines(name, 5u << 20));
  const std::string peak_file = root + "/peak";
  // Packs a whole executable and not a bare blob, because `--parallel-decode` is refused together
  // with `--blob-only`. The preloaded library leaves its count in `peak_file`; an empty file would
  // read as 0 and fail the lower bounds below.
  const auto pack_counted = [&](const std::vector<std::string> &options, int *peak) {
    std::vector<std::string> args{"--target", "linux", "--no-check", "--level", "1"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {app, "main.so", "-o", out});
    const RunResult r = run_pack(
        args, {{"LD_PRELOAD", OMBRIX_PACK_THREAD_PEAK}, {"OMBRIX_TEST_THREAD_PEAK", peak_file}});
    EXPECT_EQ(r.status, 0) << r.err;
    *peak = std::atoi(read_file(peak_file).c_str());
    return read_file(out);
  };
  for (const bool frames : {false, true}) {
    SCOPED_TRACE(frames ? "three frames" : "one frame");
    const std::vector<std::string> mode =
        frames ? std::vector<std::string>{"--parallel-decode"} : std::vector<std::string>{};
    int peak = 0;
    // Starts each time from `mode` alone, so that no `--threads` of an earlier run stays in the
    // list.
    std::vector<std::string> options = mode;
    options.insert(options.end(), {"--threads", "0"});
    // This run does everything on one thread, hence the exact peak of 1 below. For several frames
    // its bytes are also the reference for all other runs.
    const std::string one_thread = pack_counted(options, &peak);
    EXPECT_EQ(peak, 1);
    options = mode;
    // No `--threads` here, so the packer chooses. The number depends on the machine, and the test
    // can demand no more than a peak of at least 1.
    const std::string by_machine = pack_counted(options, &peak);
    EXPECT_GE(peak, 1);
    for (const int threads : {1, 2, 3, 5, 8}) {
      SCOPED_TRACE("--threads " + std::to_string(threads));
      options = mode;
      options.insert(options.end(), {"--threads", std::to_string(threads)});
      const std::string bytes = pack_counted(options, &peak);
      // With 8 threads the peak must lie between 2 and 13 for one frame (1 + 8 + min(4, 4)) and
      // between 2 and 9 for three frames, which get no extra readers. With 1 thread both ranges
      // shrink to exactly 2.
      EXPECT_GE(peak, 2) << "the workers work";
      // The packer's own thread and N workers, and for one frame a reader for each two of them.
      EXPECT_LE(peak, 1 + threads + (frames ? 0 : std::min(4, threads / 2)));
      // For one frame the reference is the run with the default thread count, because the
      // one-thread form may have other bytes. That comparison relies on the default using at least
      // one worker.
      EXPECT_TRUE(bytes == (frames ? one_thread : by_machine))
          << "the bytes follow the thread count";
    }
    if (frames) {
      EXPECT_TRUE(by_machine == one_thread);
    }
  }
}

// A tree of many directories, walked by several threads and read ahead of the compressor: the
// table keeps the order of a walk from the top, and every entry its own bytes, across the read-
// ahead ring's wrap, its byte window (files of exactly its 1 MiB whole-file limit) and the larger
// files that the compressing thread reads in chunks between small ones.
TEST_F(PackBlob, ManyDirectoriesKeepTheWalksOrderAndEachFilesBytes) {
  // A model of the tree built beside the real one. The maps compare UTF-16 units, so iterating
  // over them gives the order expected of the packer without asking the packer or the file system
  // for it.
  struct Node {
    std::map<std::u16string, std::string> files;  // name and content, in UTF-16 order
    std::map<std::u16string, Node> dirs;
  };
  Node top;
  uint32_t seed = 1;
  // Enters a file in the model and writes it to disk with the same bytes. For "A0/m/f7" the loop
  // descends through `A0` and `m`, creating them as needed, and leaves "f7" as the file's name.
  // Each file has its own seed, so that two files of equal size swapped in the stream would be
  // noticed.
  const auto add = [&](const std::string &rel, size_t size) {
    Node *node = &top;
    size_t start = 0;
    for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1)
      node = &node->dirs[u16(rel.substr(start, slash - start))];
    const std::string content = pseudo_random(size, seed++);
    node->files[u16(rel.substr(start))] = content;
    file(rel, content);
  };
  add("main.so", 100);
  // Names made in an order that neither the listing nor UTF-8 byte order would give.
  for (int d = 29; d >= 0; --d) {
    // Odd numbers get 'z' and even ones 'A': z29, A28, z27 and so on down to A0. Sorted, all the
    // 'A' directories come first, with A10 before A2.
    const std::string dir = (d % 2 ? "z" : "A") + std::to_string(d);
    for (int s = 0; s < 3; ++s) {
      const std::string sub = dir + "/" + (s == 1 ? LINEAR_B : s == 2 ? FULLWIDTH_TILDE : "m");
      // Made from f7 down to f0, with sizes from 50 to 309 bytes, so nearly every file has a
      // neighbour of another size.
      for (int f = 0; f < 8; ++f) add(sub + "/f" + std::to_string(7 - f), 50 + 37 * f);
      // Two directories deeper, with as many bytes as the directory's number, so the leaves below
      // A0 are empty.
      add(sub + "/deep/er/leaf", d);
    }
    // Directory 7 gets a file of 3 MiB and 5 bytes, the multiples of 5 get exactly 1 MiB, and the
    // others get 2 to 30 bytes.
    add(dir + "/own", d == 7 ? (3 << 20) + 5 : d % 5 == 0 ? (1 << 20) : 1 + d);
    // Exactly 1 MiB, or one byte more where the number is a multiple of 3, so that files on both
    // sides of the whole-file limit alternate with small ones.
    add(dir + "/next", (1 << 20) + (d % 3 == 0));
  }
  add("empty", 0);

  // The main library leads the expected list and is skipped when the walk meets it at the top,
  // where the prefix is empty.
  std::vector<std::u16string> expected_names{u"main.so"};
  std::string expected_content = top.files[u"main.so"];
  // A std::function, because the lambda calls itself. It lists a directory's files first and then
  // descends, appending names and contents in step.
  const std::function<void(const Node &, const std::u16string &)> walk =
      [&](const Node &node, const std::u16string &prefix) {
        for (const auto &f : node.files) {
          if (prefix.empty() && f.first == u"main.so") continue;
          expected_names.push_back(prefix + f.first);
          expected_content += f.second;
        }
        for (const auto &d : node.dirs) walk(d.second, prefix + d.first + u"\\");
      };
  walk(top, u"");

  const Blob b = pack("main.so", {"--level", "1"});
  EXPECT_EQ(names(b), expected_names);
  // A comparison inside EXPECT_TRUE; printing the two strings on a failure would give some 39 MiB
  // each.
  EXPECT_TRUE(b.content == expected_content) << "the stream holds each file's bytes in table order";
}

// A relative path of exactly `units` ASCII units: directories of 200 and a file for the rest.
std::string path_of_units(size_t units, int first_letter = 0) {
  // Each round adds 201 units and runs only while more than 201 are left, so 1 to 201 remain for
  // the file name, within the 255 bytes Linux allows for a name. For 4065 units: 20 directories
  // make 4020 and the file gets 45. `units` must be at least 1.
  std::string rel;
  for (int i = first_letter; units - rel.size() > 201; ++i)
    rel += std::string(200, static_cast<char>('a' + i % 26)) + "/";
  return rel + std::string(units - rel.size(), 'f');
}

TEST_F(PackBlob, NamesAtTheLengthLimit) {
  // The longest name that fits behind the shortest run directory ("/onefile_1_000000_" and the
  // 11-character token, then "/"): 4065 units on Linux.
  write_deep(app, path_of_units(4065), "deep");
  // Units, not bytes: 47 directories of 85 three-byte characters, 12085 bytes in all.
  std::string wide;
  // 85 characters of three bytes are 255 bytes, the longest name Linux allows. In units, the whole
  // path is 2 for "w/", 47 times 86 for the directories and 21 for the file: 4065 again.
  std::string one;
  for (int i = 0; i < 85; ++i) one += FULLWIDTH_TILDE;
  for (int i = 0; i < 47; ++i) wide += one + "/";
  // Made by write_deep because a path of this many bytes is beyond PATH_MAX, and a single call
  // with it would fail.
  write_deep(app, "w/" + wide + std::string(21, 'g'), "wide");
  file("main.so");
  // Not through pack(), which demands an empty error output: names of this length are packed with
  // a warning.
  const RunResult r = run_pack({"--blob-only", "--no-check", app, "main.so", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  Blob b;
  ASSERT_EQ(parse_blob(read_file(out), b), "");
  ASSERT_EQ(b.entries.size(), 3u);
  EXPECT_EQ(b.entries[1].name.size(), 4065u);
  EXPECT_EQ(b.entries[2].name.size(), 4065u);
  // The main library's "x" comes first, then the tree that begins with 'a', then the one below
  // 'w'.
  EXPECT_EQ(b.content, "xdeepwide");
}

// The launcher's paths hold 4095 units: the temporary directory, the run directory's name
// ("onefile_" + process id + "_" + 6 digits + "_" + 11 characters), two separators and the
// name. A name that cannot fit even behind the shortest of them ("/" on Linux, "C:\" on
// Windows, a one-digit process id) is refused; one that leaves less than 200 units for the
// temporary directory (with the longest process id: 7 digits on Linux, 10 on Windows) is
// packed with a warning that names it.
TEST_F(PackBlob, NamesTooLongForTheRunDirectoryAreRefusedOrWarnedAbout) {
  struct Case {
    const char *target;
    size_t units;
    const char *outcome;  // "refused", "warned" or "quiet"
    std::string expect;
  };
  // On Linux the shortest run directory takes 30 units with its separators, and 4095 - 30 = 4065.
  // With a process id of 7 digits the name and separators take 36, so 3860 units leave 4095 - 36 -
  // 3860 = 199, and 3859 leave 200, which is quiet. On Windows the figures are 32 and 39, giving
  // 4063 and, for 3857 units, 199. Where the difference is negative, as for 4065 on Linux, the
  // warning says 0.
  const std::vector<Case> cases{
      {"linux", 4066, "refused",
       "payload name is 4066 UTF-16 units long; behind the run directory at most 4065 fit"},
      {"linux", 4078, "refused",
       "payload name is 4078 UTF-16 units long; behind the run directory at most 4065 fit"},
      {"linux", 4065, "warned",
       "payload name is 4065 UTF-16 units long; it leaves 0 units for the path of the "
       "user's temporary directory"},
      {"linux", 3860, "warned", "payload name is 3860 UTF-16 units long; it leaves 199 units"},
      {"linux", 3859, "quiet", ""},
      {"windows", 4064, "refused",
       "payload name is 4064 UTF-16 units long; behind the run directory at most 4063 fit"},
      {"windows", 4063, "warned", "payload name is 4063 UTF-16 units long; it leaves 0 units"},
      {"windows", 3857, "warned", "payload name is 3857 UTF-16 units long; it leaves 199 units"},
      {"windows", 3856, "quiet", ""},
  };
  file("main.so");
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.units));
    const std::string rel = path_of_units(c.units);
    write_deep(app, rel, "x");
    // Known old contents, by which the checks below tell a run that wrote its output from one that
    // left it alone.
    write_file(out, "previous");
    const RunResult r =
        run_pack({"--blob-only", "--no-check", "--target", c.target, app, "main.so", "-o", out});
    const std::string outcome = c.outcome;
    EXPECT_EQ(r.status, outcome == "refused" ? 1 : 0) << r.err;
    if (outcome == "quiet") {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(app + "/" + rel + ": " + c.expect), std::string::npos) << r.err;
    }
    if (outcome == "refused") {
      EXPECT_NE(r.err.find("(shorten the path below the application directory)"), std::string::npos)
          << r.err;
      EXPECT_EQ(read_file(out), "previous");
    } else {
      EXPECT_NE(read_file(out), "previous");
    }
    if (outcome == "warned") {
      EXPECT_NE(r.err.find("ombrix-pack: warning: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("runs where that is longer will fail"), std::string::npos) << r.err;
    }
    // The paths of all cases share their first directories, so the tree has to go before the next
    // case; otherwise a refused name would still be there when a shorter one is tried.
    remove_tree(app + "/" + rel.substr(0, rel.find('/')));
  }
  // The main library's own name is held to the same limit.
  const std::string main_rel = path_of_units(4066, 12);
  write_deep(app, main_rel, "main");
  const RunResult r = run_pack({"--blob-only", app, main_rel, "-o", out});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(
      r.err.find(
          "payload name is 4066 UTF-16 units long; behind the run directory at most 4065 fit"),
      std::string::npos)
      << r.err;
}

// These names are kept for the default target only; some of them, such as the ones ending in a dot
// or a space or holding a colon, are among those refused for Windows below. pack() also checks
// that they cause no warning.
TEST_F(PackBlob, UnusualButValidNamesAreKept) {
  file("main.so");
  const std::vector<std::string> odd{"...", ".hidden", "-dash", "sp ace", "quo\"te", "$dollar",
                                     "a.", "tail ",
                                     // ':' is an ordinary character in Linux file names.
                                     "Dpkg::Version.3perl.gz"};
  for (const std::string &n : odd) file("d/" + n);
  const Blob b = pack("main.so");
  EXPECT_EQ(b.entries.size(), odd.size() + 1);
}

// --- refusals --------------------------------------------------------------------------

struct Refusal {
  const char *label;
  // Run by the test itself, since the list of cases is built before any scratch directory exists.
  std::function<void(const std::string &app)> setup;
  std::string main;
  std::vector<std::string> expect;  // each must appear in the messages
  // Placed before the positional arguments; mostly `--target windows`, for names that only that
  // system cannot hold.
  std::vector<std::string> options = {};
  // Permission bits do not stop root from reading, so under root the packer would not meet the
  // expected failure.
  bool needs_non_root = false;
};

std::vector<Refusal> refusal_cases() {
  // Adds a valid main library to a setup, so that the run is refused for the fault under test and
  // not for a missing library. The inner lambda holds `more` by value because it outlives this
  // call.
  const auto with_main = [](std::function<void(const std::string &)> more) {
    return [more](const std::string &app) {
      put(app + "/main.so");
      more(app);
    };
  };
  const auto nothing = [](const std::string &) {};
  std::string too_long;
  // Twenty directories of 200 letters and a slash make 4020 units; the file name of 76 added in
  // its case brings the total to 4096.
  for (int i = 0; i < 20; ++i) too_long += std::string(200, static_cast<char>('a' + i)) + "/";
  return {
      {"main missing", with_main(nothing), "nope.so", {"nope.so: main library does not exist"}},
      {"main is a directory",
       [](const std::string &a) { make_dirs(a + "/libdir"); },
       "libdir",
       {"libdir: main library is not a regular file"}},
      {"main absolute",
       with_main(nothing),
       "/etc/hostname",
       {"relative to the application directory"}},
      {"main dot", with_main(nothing), "./main.so", {"'.' path component"}},
      {"main dotdot",
       with_main([](const std::string &a) { make_dirs(a + "/sub"); }),
       "sub/../main.so",
       {"'..' path component"}},
      {"main empty", with_main(nothing), "", {"main library name is empty"}},
      {"main empty component", with_main(nothing), "sub//main.so", {"empty path component"}},
      {"main drive",
       with_main(nothing),
       "c:main.so",
       {"c:main.so", "':'"},
       {"--target", "windows"}},
      {"main backslash",
       [](const std::string &a) { put(a + "/lib\\x.so"); },
       "lib\\x.so",
       {"lib\\x.so", "'\\'"}},
      {"colon for windows",
       with_main([](const std::string &a) { put(a + "/sub/a:b"); }),
       "main.so",
       {"sub/a:b: name contains ':', which Windows takes for a drive letter or a stream name"},
       {"--target", "windows"}},
      {"backslash",
       with_main([](const std::string &a) { put(a + "/a\\b"); }),
       "main.so",
       {"a\\b: ", "'\\'"}},
      {"invalid utf-8",
       with_main([](const std::string &a) { put(a + "/bad\xff"); }),
       "main.so",
       {"bad\\xFF: name is not valid UTF-8"}},
      {"overlong utf-8",
       with_main([](const std::string &a) { put(a + "/x\xc0\xaf"); }),
       "main.so",
       {"not valid UTF-8"}},
      {"encoded surrogate",
       with_main([](const std::string &a) { put(a + "/s\xed\xa0\x80"); }),
       "main.so",
       {"not valid UTF-8"}},
      {"fifo",
       with_main([](const std::string &a) { mkfifo((a + "/pipe").c_str(), 0644); }),
       "main.so",
       {"pipe: special file (a named pipe)"}},
      {"socket",
       with_main([](const std::string &a) {
         sockaddr_un sa{};
         sa.sun_family = AF_UNIX;
         const std::string p = a + "/sock";
         // A socket's path must fit into sun_path with its terminating zero, so the scratch
         // directory's path has to be short. A failed ASSERT here leaves only this lambda, and the
         // test goes on to report the missing refusal.
         ASSERT_LT(p.size(), sizeof sa.sun_path);
         std::memcpy(sa.sun_path, p.c_str(), p.size() + 1);
         const int s = socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
         // Closing the descriptor does not remove the socket's file, which stays for the packer to
         // find.
         close(s);
       }),
       "main.so",
       {"sock: special file (a socket)"}},
      {"link to device",
       with_main([](const std::string &a) { symlink("/dev/null", (a + "/null").c_str()); }),
       "main.so",
       {"null: symbolic link to a special file"}},
      {"link to directory",
       with_main([](const std::string &a) {
         make_dirs(a + "/real");
         symlink("real", (a + "/dirlink").c_str());
       }),
       "main.so",
       {"dirlink: symbolic link to a directory"}},
      {"dangling link",
       with_main([](const std::string &a) { symlink("gone", (a + "/dangle").c_str()); }),
       "main.so",
       {"dangle: dangling symbolic link"}},
      {"link loop",
       with_main([](const std::string &a) {
         // symlink does not look at its target, so the first link can name one that does not exist
         // yet. The two links point at each other and the third at itself; all three must be named
         // in one run.
         symlink("loop2", (a + "/loop1").c_str());
         symlink("loop1", (a + "/loop2").c_str());
         symlink("self", (a + "/self").c_str());
       }),
       "main.so",
       {"loop1: symbolic link loop", "loop2: symbolic link loop", "self: symbolic link loop"}},
      {"name over 4095 units",
       with_main([too_long](const std::string &a) {
         write_deep(a, too_long + std::string(76, 'f'), "x");
       }),
       "main.so",
       {"payload name is 4096 UTF-16 units long"}},
      {"read fails",
       with_main([](const std::string &a) { symlink("/proc/self/mem", (a + "/mem").c_str()); }),
       "main.so",
       {"mem: cannot be read"}},
      {"size changes",
       with_main(
           [](const std::string &a) { symlink("/proc/self/status", (a + "/status").c_str()); }),
       "main.so",
       {"status: changed size while being packed"}},
      {"unreadable file",
       with_main([](const std::string &a) {
         put(a + "/secret");
         chmod((a + "/secret").c_str(), 0);
       }),
       "main.so",
       {"secret: cannot be read"},
       {},
       true},
      {"unreadable directory",
       with_main([](const std::string &a) {
         // The file is made first, since nothing can be created in the directory once its
         // permissions are gone.
         put(a + "/closed/f");
         chmod((a + "/closed").c_str(), 0);
       }),
       "main.so",
       {"closed: directory cannot be"},
       {},
       true},
      {"several at once",
       with_main([](const std::string &a) {
         // Two faults in different directories: the run must go on after the first one and count
         // both. In the expected "one::" the first colon belongs to the file's name.
         put(a + "/one:");
         make_dirs(a + "/d");
         symlink("nowhere", (a + "/d/two").c_str());
       }),
       "main.so",
       {"one:: name contains ':'", "d/two: dangling", "2 file(s) cannot be packed"},
       {"--target", "windows"}},
      {"windows reserved character",
       with_main([](const std::string &a) { put(a + "/what?"); }),
       "main.so",
       {"what?: name contains '?'"},
       {"--target", "windows"}},
      {"windows control character",
       with_main([](const std::string &a) { put(a + "/bell\x07"); }),
       "main.so",
       {"bell\\x07: name contains a control character"},
       {"--target", "windows"}},
      {"windows device name",
       with_main([](const std::string &a) { put(a + "/sub/Con.txt"); }),
       "main.so",
       {"sub/Con.txt: name is a Windows device name"},
       {"--target", "windows"}},
      {"windows trailing dot",
       with_main([](const std::string &a) { put(a + "/name."); }),
       "main.so",
       {"name.: name ends in '.' or ' '"},
       {"--target", "windows"}},
      {"windows case collision",
       with_main([](const std::string &a) {
         // A file and a directory whose names Windows would take for the same one, so both could
         // not be unpacked side by side.
         put(a + "/Readme");
         put(a + "/README/x");
       }),
       "main.so",
       {"only in case"},
       {"--target", "windows"}},
  };
}

// GoogleTest finds this by the argument's type and prints the label for a failing case; without it
// the parameter would appear as raw bytes.
void PrintTo(const Refusal &c, std::ostream *os) { *os << c.label; }

// Takes the fixture's directories and helpers from PackBlob and adds the parameter, so each
// refusal starts from an empty application directory.
class PackRefusal : public PackBlob, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PackRefusal, NamesTheFileAndWritesNothing) {
  const Refusal &c = GetParam();
  // Before the setup, so that a skipped case changes nothing.
  if (c.needs_non_root && geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  c.setup(app);
  write_file(out, "previous");
  std::vector<std::string> args{"--blob-only", "--no-check"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.insert(args.end(), {app, c.main, "-o", out});
  const RunResult r = run_pack(args);
  // Status 1 stands for input that cannot be packed; mistakes on the command line end with 2, as
  // tested further down.
  EXPECT_EQ(r.status, 1) << r.err;
  for (const std::string &e : c.expect)
    EXPECT_NE(r.err.find(e), std::string::npos) << "want: " << e << "\ngot: " << r.err;
  EXPECT_EQ(read_file(out), "previous") << "a failed run leaves the old output alone";
  // The one entry is the old output itself.
  EXPECT_EQ(list_dir(out_dir).size(), 1u) << "no temporary file is left beside the output";
}

INSTANTIATE_TEST_SUITE_P(Cases, PackRefusal, ::testing::ValuesIn(refusal_cases()),
                         [](const ::testing::TestParamInfo<Refusal> &info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names: "main is a directory" becomes "main_is_a_directory". Two
                           // labels must therefore differ in more than their punctuation, or their
                           // test names collide.
                           std::string n = info.param.label;
                           for (char &ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// The directories are walked by several threads, but the refusals come in the order of a walk
// from the top: each directory's own before those of the directories below it.
TEST_F(PackBlob, RefusalsFromManyDirectoriesComeInTheWalksOrder) {
  file("main.so");
  std::vector<std::string> expected;
  // Created from dx down to da, the reverse of the order in which the messages are expected.
  for (int d = 23; d >= 0; --d) {
    const std::string dir = app + "/d" + std::string(1, static_cast<char>('a' + d));
    make_dirs(dir + "/sub");
    mkfifo((dir + "/pipe").c_str(), 0644);
    mkfifo((dir + "/sub/pipe").c_str(), 0644);
  }
  for (int d = 0; d < 24; ++d) {
    const std::string dir = app + "/d" + std::string(1, static_cast<char>('a' + d));
    expected.push_back("ombrix-pack: " + dir + "/pipe: special file (a named pipe)");
    expected.push_back("ombrix-pack: " + dir + "/sub/pipe: special file (a named pipe)");
  }
  const RunResult r = run_pack({"--blob-only", "--no-check", app, "main.so", "-o", out});
  EXPECT_EQ(r.status, 1) << r.err;
  // Each search begins behind the previous match, so a message that appears too early is not found
  // and the order is checked along with the presence.
  size_t at = 0;
  for (const std::string &line : expected) {
    const size_t found = r.err.find(line, at);
    ASSERT_NE(found, std::string::npos) << "want next: " << line << "\ngot: " << r.err;
    at = found + line.size();
  }
  // 24 directories with two pipes each make 48, and the summary must follow the last message.
  EXPECT_NE(r.err.find("nothing written: 48 file(s) cannot be packed", at), std::string::npos)
      << r.err;
}

// A directory that opens but cannot be examined (an I/O error) is named, not silently left out.
TEST_F(PackBlob, DirectoryThatCannotBeExaminedIsNamedAndNothingIsWritten) {
  file("main.so");
  file("sub/inner/f");
  file("sub/kept");
  const std::vector<std::pair<std::string, std::string>> cases{
      {"inner", app + "/sub/inner: directory cannot be examined: "},
      {"app", app + ": application directory cannot be examined: "},
  };
  // The first case fails a directory deep in the walk, the second the application directory
  // itself, which has a message of its own. The variable tells the preloaded library which one to
  // fail.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    write_file(out, "previous");
    const RunResult r =
        run_pack({"--blob-only", app, "main.so", "-o", out},
                 {{"LD_PRELOAD", OMBRIX_PACK_FAIL_FSTAT}, {"OMBRIX_TEST_FAIL_FSTAT", c.first}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.second + std::strerror(EIO)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing written: 1 file(s) cannot be packed"), std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(out), "previous");
    EXPECT_EQ(list_dir(out_dir).size(), 1u);
  }
}

TEST_F(PackBlob, RefusesOutputInsideTheApplicationDirectory) {
  file("main.so");
  file("sub/f");
  // A second way to `app` whose text does not begin with its path, so comparing the paths as
  // strings would miss it.
  symlink(app.c_str(), (root + "/alias").c_str());
  for (const std::string &output :
       {app + "/out.bin", app + "/sub/../sub/out.bin", root + "/alias/out.bin"}) {
    const RunResult r = run_pack({"--blob-only", app, "main.so", "-o", output});
    EXPECT_EQ(r.status, 1) << output;
    EXPECT_NE(r.err.find("inside the application directory"), std::string::npos) << r.err;
  }
  // `main.so` and `sub`, and below only `f`: none of the three refused runs has created anything.
  EXPECT_EQ(list_dir(app).size(), 2u);
  EXPECT_EQ(list_dir(app + "/sub").size(), 1u);
}

TEST_F(PackBlob, InterruptedRunLeavesNoTemporaryFile) {
  // Random bytes hardly compress, so the run has nearly 6 MB to write and lasts long enough to be
  // caught at it.
  file("main.so", pseudo_random(6000000, 9));
  // Once the run writes its output (a file without a name, or its temporary), interrupt it.
  const pid_t pid = start_pack_until_it_writes(app, out, out_dir);
  ASSERT_NE(pid, -1) << "the run ended before it could be interrupted";
  int status = 0;
  kill(pid, SIGINT);
  waitpid(pid, &status, 0);
  // The process must die from the signal itself; an ordinary exit with some status after cleaning
  // up would not pass.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  // This test writes no earlier output, so the directory must be completely empty.
  EXPECT_TRUE(list_dir(out_dir).empty());
}

// --- command line ------------------------------------------------------------------------

TEST_F(PackBlob, UsageErrorsExitWithTwoAndSayWhy) {
  file("main.so");
  // The limits are taken from the zstd library that the test is linked with, so the expected text
  // follows a library whose range of levels changes.
  const std::string levels = "--level expects a number from " + std::to_string(ZSTD_minCLevel()) +
                             " to " + std::to_string(ZSTD_maxCLevel());
  struct UsageCase {
    std::vector<std::string> args;
    std::string reason;  // the line after "ombrix-pack: "
  };
  const std::vector<UsageCase> cases{
      {{}, "APP_DIR and MAIN_LIBRARY are required"},
      {{app}, "APP_DIR and MAIN_LIBRARY are required"},
      {{app, "main.so"}, "no output file given (-o OUTPUT)"},
      {{app, "main.so", "-o", ""}, "no output file given (-o OUTPUT)"},
      {{app, "main.so", "extra", "-o", out}, "too many arguments: 'extra'"},
      {{"--bogus", app, "main.so", "-o", out}, "unknown option '--bogus'"},
      {{"--level", "x", app, "main.so", "-o", out}, levels + ", not 'x'"},
      {{"--level", "99", app, "main.so", "-o", out}, levels + ", not '99'"},
      {{"--threads", "-1", app, "main.so", "-o", out},
       "--threads expects a number from 0 to 1024, not '-1'"},
      {{"--target", "mac", app, "main.so", "-o", out},
       "--target expects linux or windows, not 'mac'"},
      {{"--icon", "i.ico", app, "main.so", "-o", out}, "--icon applies to --target windows only"},
      {{"--target", "windows", "--blob-only", "--icon", "i.ico", app, "main.so", "-o", out},
       "--icon cannot be combined with --blob-only"},
      {{"--version-info", "ProductName=p", app, "main.so", "-o", out},
       "--version-info applies to --target windows only"},
      {{"--console", app, "main.so", "-o", out}, "--console applies to --target windows only"},
      {{"--target", "windows", "--blob-only", "--version-info", "ProductName=p", app, "main.so",
        "-o", out},
       "--version-info cannot be combined with --blob-only"},
      {{"--target", "windows", "--blob-only", "--console", app, "main.so", "-o", out},
       "--console cannot be combined with --blob-only"},
      {{"--blob-only", "--keep-debug-info", app, "main.so", "-o", out},
       "--keep-debug-info cannot be combined with --blob-only"},
      {{"--blob-only", "--progress", app, "main.so", "-o", out},
       "--progress cannot be combined with --blob-only"},
      {{"--blob-only", "--parallel-decode", app, "main.so", "-o", out},
       "--parallel-decode cannot be combined with --blob-only"},
      {{"--progress=yes", app, "main.so", "-o", out}, "option --progress takes no value"},
      {{"--target", "windows", "--console=yes", app, "main.so", "-o", out},
       "option --console takes no value"},
      {{"--target", "windows", app, "main.so", "-o", out, "--version-info"},
       "option --version-info needs a value"},
      {{"--blob-only=yes", app, "main.so", "-o", out}, "option --blob-only takes no value"},
      {{"--help=all"}, "option --help takes no value"},
      {{app, "main.so", "-o"}, "option -o needs a value"},
  };
  for (const UsageCase &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = run_pack(c.args);
    EXPECT_EQ(r.status, 2);
    // rfind with position 0 can match only at the start, so this checks that the error output
    // begins with the reason as a whole line and goes on with the usage.
    EXPECT_EQ(r.err.rfind("ombrix-pack: " + c.reason + "\nusage: ombrix-pack", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(out));
  }
}

// The options that the help lists, as the parser knows them: each one is accepted, the help
// goes to standard output and ends the run before anything is packed, whatever follows.
std::vector<std::string> options_in_help(const std::string &help) {
  // Collects each option from the lines that begin with two spaces and a dash. Skipping 3
  // characters, the newline and the spaces, leaves `at` on the dash. For "  -o, --output" the
  // first cut ends at the comma and gives "-o"; skipping the comma and the space gives "--output".
  // An option must be followed by a space, a comma or a newline for its end to be found.
  std::vector<std::string> options;
  size_t at = 0;
  while ((at = help.find("\n  -", at)) != std::string::npos) {
    at += 3;
    size_t end = help.find_first_of(" ,\n", at);
    options.push_back(help.substr(at, end - at));
    if (help.compare(end, 4, ", --") == 0) {  // "-o, --output": both spellings
      at = end + 2;
      end = help.find_first_of(" \n", at);
      options.push_back(help.substr(at, end - at));
    }
  }
  return options;
}

TEST_F(PackBlob, HelpListsOptionsThatTheParserAccepts) {
  file("main.so");
  const RunResult help = run_pack({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(run_pack({"-h"}).out, help.out);
  // `--bogus` behind `--help` would be a usage error if it were read, and the arguments before it
  // would be enough to pack; neither may happen.
  const RunResult after =
      run_pack({app, "main.so", "-o", out, "--level", "3", "--help", "--bogus"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, help.out) << "the help ends the run where it stands";
  EXPECT_FALSE(exists(out));

  const std::vector<std::string> options = options_in_help(help.out);
  // Both spellings of an option count, so `-o` and `--output` are two of the 24. The number has to
  // change with the options in the help, and it also shows when the search above finds too few.
  EXPECT_EQ(options.size(), 24u) << ::testing::PrintToString(options);
  for (const std::string &option : options) {
    SCOPED_TRACE(option);
    // Alone, most options fail for lack of a value or of the required arguments. That does not
    // matter here: the parser must merely know the name.
    const RunResult r = run_pack({option});
    EXPECT_EQ(r.err.find("unknown option"), std::string::npos) << r.err;
  }
}

TEST_F(PackBlob, OptionsTakeInlineValuesAndDoubleDash) {
  // A name with a leading dash would be read as an option; the `--` in front of the positional
  // arguments makes the packer take it as a file.
  file("-main.so", "m");
  const RunResult r = run_pack({"--blob-only", "--no-check", "--level=3", "--threads=0",
                                "--output=" + out, "--", app, "-main.so"});
  ASSERT_EQ(r.status, 0) << r.err;
  Blob b;
  ASSERT_EQ(parse_blob(read_file(out), b), "");
  EXPECT_EQ(b.entries[0].name, u"-main.so");
}

}  // namespace
