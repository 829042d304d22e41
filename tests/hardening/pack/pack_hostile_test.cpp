// ombrix-pack against hostile application directories, beyond the refusal table of the packer's
// own tests: links that point outside or through "..", directory links on the way to the main
// library, a mount loop, files that cannot be read even by root, names that are not UTF-8 and
// names over the limit counted in UTF-16 units (surrogate pairs), and files that change while
// they are being packed (made deterministic by a preloaded library that changes the file at a
// fixed point of the run). Every refusal must name the file, end with status 1, leave an older
// output untouched and leave no temporary file beside the output or in the temporary directory,
// in both output modes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/pack/pack_test_util.h"

namespace {

using packtest::put;
using packtest::RunResult;

// U+1F600: four bytes of UTF-8, two UTF-16 units (a surrogate pair).
const std::string FACE = "\xF0\x9F\x98\x80";

enum class Runner {
  direct,
  without_file_permission_override,  // root's capabilities to ignore file modes dropped
  with_mount_loop,                   // in a mount namespace with app/sub/loop bound to app
};

struct Hostile {
  const char *label;
  std::function<void(const std::string &app)> setup;
  std::string main;
  std::vector<std::string> expect;  // each must appear in the messages
  Runner runner = Runner::direct;
  std::map<std::string, std::string> change = {};  // settings of the preloaded library
  bool both_modes = false;  // fails while compressing: the executable mode must clean up too
  std::vector<std::string> absent = {};  // none may appear
};

bool works(const std::vector<std::string> &argv) { return packtest::run(argv).status == 0; }

// A path of components of 63 faces (126 units each) and an ASCII tail, in units `total`.
std::string faces_path(size_t total) {
  std::string component;
  for (int i = 0; i < 63; ++i) component += FACE;
  std::string path;
  size_t units = 0;
  while (units + 127 + 1 <= total) {
    path += component + "/";
    units += 127;
  }
  return path + std::string(total - units, 't');
}

std::vector<Hostile> hostile_cases() {
  const auto with_main = [](std::function<void(const std::string &)> more) {
    return [more](const std::string &app) {
      put(app + "/main.so", "MAIN");
      more(app);
    };
  };
  std::string too_long_main;
  for (int i = 0; i < 20; ++i) too_long_main += std::string(200, static_cast<char>('a' + i)) + "/";
  too_long_main += std::string(76, 'm');
  return {
      // Links that leave the directory.
      {"directory link to its parent",
       with_main([](const std::string &a) { symlink("..", (a + "/up").c_str()); }),
       "main.so",
       {"up: symbolic link to a directory"}},
      {"directory link to the root",
       with_main([](const std::string &a) { symlink("/", (a + "/root").c_str()); }),
       "main.so",
       {"root: symbolic link to a directory"}},
      {"main library through a directory link",
       [](const std::string &a) {
         put(a + "/main.so", "MAIN");
         symlink("..", (a + "/up").c_str());
       },
       "up/app/main.so",
       {"up: symbolic link to a directory"}},
      {"mount loop",
       with_main([](const std::string &a) { packtest::make_dirs(a + "/sub/loop"); }),
       "main.so",
       {"sub/loop: directory contains itself (a mount loop)"},
       Runner::with_mount_loop},
      // Files that cannot be read, also by root.
      {"unreadable file",
       with_main([](const std::string &a) {
         put(a + "/secret");
         chmod((a + "/secret").c_str(), 0);
       }),
       "main.so",
       {"secret: cannot be read: Permission denied"},
       Runner::without_file_permission_override},
      {"unreadable directory",
       with_main([](const std::string &a) {
         put(a + "/closed/f");
         chmod((a + "/closed").c_str(), 0);
       }),
       "main.so",
       {"closed: directory cannot be opened: Permission denied"},
       Runner::without_file_permission_override},
      {"unreadable main library",
       [](const std::string &a) {
         put(a + "/main.so");
         chmod((a + "/main.so").c_str(), 0);
       },
       "main.so",
       {"main.so: main library cannot be read: Permission denied"},
       Runner::without_file_permission_override},
      // Names that are not UTF-8, or too long once counted in UTF-16 units.
      {"main library name not UTF-8",
       [](const std::string &a) { put(a + "/m\xFF.so"); },
       "m\xFF.so",
       {"m\\xFF.so: main library name: name is not valid UTF-8"}},
      {"directory name not UTF-8, content not walked",
       with_main([](const std::string &a) { put(a + "/d\xFE/x\xFF"); }),
       "main.so",
       {"d\\xFE: name is not valid UTF-8", "nothing written: 1 file(s) cannot be packed"}},
      {"truncated UTF-8 sequence",
       with_main([](const std::string &a) { put(a + "/t\xE2\x82"); }),
       "main.so",
       {"t\\xE2\\x82: name is not valid UTF-8"}},
      {"code point beyond U+10FFFF",
       with_main([](const std::string &a) { put(a + "/\xF4\x90\x80\x80"); }),
       "main.so",
       {"name is not valid UTF-8"}},
      {"main library path over 4095 units",
       with_main([](const std::string &) {}),
       too_long_main,
       {"payload name is 4096 UTF-16 units long"}},
      {"surrogate pairs push the name over 4095 units",
       with_main([](const std::string &a) { packtest::write_deep(a, faces_path(4096), "x"); }),
       "main.so",
       {"payload name is 4096 UTF-16 units long; behind the run directory at most 4065 fit"}},
      // Files that change between the walk and their compression, or while they are read.
      {"file grows before it is read",
       with_main([](const std::string &a) { put(a + "/f", "small"); }),
       "main.so",
       {"f: changed size while being packed"},
       Runner::direct,
       {{"OMBRIX_CHANGE_FILE", "f"}, {"OMBRIX_CHANGE", "grow-before-reading"}},
       true},
      {"file grows while it is read",
       with_main([](const std::string &a) { put(a + "/f", "small"); }),
       "main.so",
       {"f: changed size while being packed (grew)"},
       Runner::direct,
       {{"OMBRIX_CHANGE_FILE", "f"}, {"OMBRIX_CHANGE", "grow-while-reading"}},
       true},
      {"file shrinks while it is read",
       with_main(
           [](const std::string &a) { put(a + "/big", packtest::pseudo_random(3 << 20, 5)); }),
       "main.so",
       {"big: changed size while being packed (shrank)"},
       Runner::direct,
       {{"OMBRIX_CHANGE_FILE", "big"}, {"OMBRIX_CHANGE", "shrink-while-reading"}},
       true},
      // Later small files are read ahead while the large one is read; their failures, found
      // first, are not the one reported.
      {"file shrinks while later files fail",
       with_main([](const std::string &a) {
         put(a + "/big", packtest::pseudo_random(3 << 20, 5));
         packtest::make_dirs(a + "/later");
         for (int i = 0; i < 20; ++i)
           symlink("/proc/self/mem", (a + "/later/mem" + std::to_string(i)).c_str());
       }),
       "main.so",
       {"big: changed size while being packed (shrank)"},
       Runner::direct,
       {{"OMBRIX_CHANGE_FILE", "big"}, {"OMBRIX_CHANGE", "shrink-while-reading"}},
       true,
       {"later/mem"}},
      {"file replaced by a named pipe",
       with_main([](const std::string &a) { put(a + "/f", "small"); }),
       "main.so",
       {"f: is no longer a regular file"},
       Runner::direct,
       {{"OMBRIX_CHANGE_FILE", "f"}, {"OMBRIX_CHANGE", "fifo-before-reading"}},
       true},
      {"file removed",
       with_main([](const std::string &a) { put(a + "/f", "small"); }),
       "main.so",
       {"f: cannot be read: No such file or directory"},
       Runner::direct,
       {{"OMBRIX_CHANGE_FILE", "f"}, {"OMBRIX_CHANGE", "remove-before-reading"}},
       true},
  };
}

void PrintTo(const Hostile &c, std::ostream *os) { *os << c.label; }

// A scratch directory with the application directory, an output directory and a private
// temporary directory for the packer.
class PackScratch : public ::testing::Test {
protected:
  std::string root, app, out_dir, out, tmp;

  void SetUp() override {
    root = packtest::make_scratch_dir();
    app = root + "/app";
    out_dir = root + "/out";
    out = out_dir + "/result";
    tmp = root + "/tmp";
    packtest::make_dirs(app);
    packtest::make_dirs(out_dir);
    packtest::make_dirs(tmp);
  }
  void TearDown() override { packtest::remove_tree(root); }
};

class PackHostile : public PackScratch, public ::testing::WithParamInterface<Hostile> {
protected:
  // The packer's command line under the case's runner; empty, with the reason, when this
  // machine cannot provide the runner.
  std::vector<std::string> command(Runner runner, std::string *why) {
    switch (runner) {
      case Runner::direct:
        return {packtest::pack_exe()};
      case Runner::without_file_permission_override: {
        if (geteuid() != 0) return {packtest::pack_exe()};
        std::vector<std::string> drop{"setpriv", "--bounding-set=-dac_override,-dac_read_search",
                                      "--inh-caps=-dac_override,-dac_read_search", "--"};
        if (packtest::find_in_path("setpriv").empty() ||
            !works({drop[0], drop[1], drop[2], drop[3], "true"})) {
          *why = "running as root, and setpriv cannot drop the capabilities that ignore file modes";
          return {};
        }
        drop.push_back(packtest::pack_exe());
        return drop;
      }
      case Runner::with_mount_loop: {
        std::vector<std::string> ns{"unshare",
                                    "-m",
                                    "--propagation",
                                    "private",
                                    "sh",
                                    "-c",
                                    "mount --bind \"$0\" \"$0/sub/loop\" && exec \"$@\"",
                                    app};
        // The same mount in a namespace of its own, gone with it.
        if (packtest::find_in_path("unshare").empty() ||
            !works({ns[0], ns[1], ns[2], ns[3], ns[4], ns[5], "mount --bind \"$0\" \"$0/sub/loop\"",
                    app})) {
          *why = "no private mount namespace with bind mounts here";
          return {};
        }
        ns.push_back(packtest::pack_exe());
        return ns;
      }
    }
    return {};
  }
};

TEST_P(PackHostile, IsRefusedWithTheFileNamedAndLeavesNothingBehind) {
  const Hostile &c = GetParam();
  std::map<std::string, std::string> env = c.change;
  env["TMPDIR"] = tmp;
  if (!c.change.empty()) env["LD_PRELOAD"] = OMBRIX_CHANGE_WHILE_PACKING_LIBRARY;
  for (bool blob_only : {true, false}) {
    if (!blob_only && !c.both_modes) continue;
    SCOPED_TRACE(blob_only ? "--blob-only" : "executable");
    // A fresh directory for each run: a change made during one run stays in the files.
    packtest::remove_tree(app);
    packtest::make_dirs(app);
    c.setup(app);
    std::string why;
    std::vector<std::string> argv = command(c.runner, &why);
    if (argv.empty()) GTEST_SKIP() << why;
    packtest::write_file(out, "previous");
    if (blob_only) argv.push_back("--blob-only");
    argv.push_back("--no-check");  // the main libraries here are stand-ins
    argv.insert(argv.end(), {"--level", "1", "--threads", "0", app, c.main, "-o", out});
    const RunResult r = packtest::run(argv, env);
    EXPECT_EQ(r.status, 1) << r.err;
    for (const std::string &e : c.expect)
      EXPECT_NE(r.err.find(e), std::string::npos) << "want: " << e << "\ngot: " << r.err;
    for (const std::string &e : c.absent)
      EXPECT_EQ(r.err.find(e), std::string::npos) << "unwanted: " << e << "\ngot: " << r.err;
    EXPECT_TRUE(packtest::read_file(out) == "previous") << "an older output stays as it was";
    EXPECT_EQ(packtest::list_dir(out_dir).size(), 1u) << "nothing is left beside the output";
    EXPECT_TRUE(packtest::list_dir(tmp).empty()) << "nothing is left in the temporary directory";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PackHostile, ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<Hostile> &info) {
                           std::string n = info.param.label;
                           for (char &ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

class PackLinks : public PackScratch {};

// A link to a regular file is packed as that file's content under the link's own name, wherever
// it points: nothing of the link's target reaches the payload's names.
TEST_F(PackLinks, TargetsOutsideArePackedUnderTheLinksOwnNames) {
  put(root + "/outside/real.so", "OUTSIDE MAIN");
  put(root + "/outside/data", "OUTSIDE DATA");
  put(app + "/sub/inner", "INNER");
  symlink((root + "/outside/real.so").c_str(), (app + "/main.so").c_str());
  symlink("../../outside/data", (app + "/sub/up").c_str());
  symlink((root + "/outside/../outside/data").c_str(), (app + "/abs").c_str());
  symlink("inner", (app + "/sub/chain1").c_str());
  symlink("chain1", (app + "/sub/chain2").c_str());
  const RunResult r = packtest::run_pack(
      {"--blob-only", "--no-check", "--threads", "0", app, "main.so", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  packtest::Blob blob;
  ASSERT_EQ(packtest::parse_blob(packtest::read_file(out), blob), "");
  std::vector<std::u16string> names;
  for (const packtest::BlobEntry &e : blob.entries) names.push_back(e.name);
  const std::vector<std::u16string> expected{u"main.so",     u"abs",        u"sub\\chain1",
                                             u"sub\\chain2", u"sub\\inner", u"sub\\up"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(blob.content, "OUTSIDE MAIN"
                          "OUTSIDE DATA"
                          "INNER"
                          "INNER"
                          "INNER"
                          "OUTSIDE DATA");
}

// Units, not bytes or code points: the longest name that fits behind the run directory (4065
// units), made partly of surrogate pairs, is packed.
TEST_F(PackLinks, SurrogatePairsCountTwoUnitsUpToTheLimit) {
  put(app + "/main.so", "MAIN");
  packtest::write_deep(app, faces_path(4065), "deep");
  const RunResult r = packtest::run_pack(
      {"--blob-only", "--no-check", "--threads", "0", app, "main.so", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  packtest::Blob blob;
  ASSERT_EQ(packtest::parse_blob(packtest::read_file(out), blob), "");
  ASSERT_EQ(blob.entries.size(), 2u);
  const std::u16string &name = blob.entries[1].name;
  EXPECT_EQ(name.size(), 4065u);
  EXPECT_EQ(name.substr(0, 2), u"\U0001F600");
  EXPECT_EQ(blob.content, "MAINdeep");
}

// A directory swapped for a link to a directory elsewhere, between the walk and the compression
// of its files: the walk refuses such a link, so the compression must not follow it either.
TEST_F(PackLinks, DirectorySwappedForALinkWhilePackingIsRefused) {
  put(app + "/main.so", "MAIN");
  put(app + "/sub/f", "inside");
  put(root + "/elsewhere/f", "OUTSID");
  packtest::write_file(out, "previous");
  const RunResult r = packtest::run({packtest::pack_exe(), "--blob-only", "--no-check", "--threads",
                                     "0", app, "main.so", "-o", out},
                                    {{"LD_PRELOAD", OMBRIX_CHANGE_WHILE_PACKING_LIBRARY},
                                     {"OMBRIX_CHANGE_FILE", "sub"},
                                     {"OMBRIX_CHANGE", "directory-link-before-reading"},
                                     {"OMBRIX_CHANGE_TARGET", root + "/elsewhere"},
                                     {"TMPDIR", tmp}});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(packtest::read_file(out) == "previous");
}

}  // namespace
