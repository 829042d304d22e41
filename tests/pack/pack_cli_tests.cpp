// ombrix-pack's command line beyond packing itself: --version, --exclude, the summary line, a
// main library given by an absolute path, --depfile, and what a killed run leaves.
#include "pack_test_util.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>

using namespace packtest;

namespace {

class PackCli : public ::testing::Test, protected ScratchApp {
protected:
  void SetUp() override { make_scratch_app("payload.bin"); }
  void TearDown() override { remove_scratch_app(); }

  // The blob's names, '/'-separated, after the main library.
  std::vector<std::string> packed_names(const std::vector<std::string> &options,
                                        const std::string &main = "main.so") {
    std::vector<std::string> args{"--blob-only", "--no-check"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {app, main, "-o", out});
    const RunResult r = run_pack(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    Blob blob;
    if (r.status != 0 || parse_blob(read_file(out), blob) != "") return names;
    for (size_t i = 1; i < blob.entries.size(); ++i) {
      std::string n(blob.entries[i].name.begin(), blob.entries[i].name.end());
      std::replace(n.begin(), n.end(), '\\', '/');
      names.push_back(n);
    }
    return names;
  }
};

TEST_F(PackCli, VersionIsPrintedAndEndsTheRun) {
  const RunResult r = run_pack({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ombrix-pack " OMBRIX_PACK_TEST_VERSION "\n");
  EXPECT_EQ(r.err, "");
  const RunResult bad = run_pack({"--version=1"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("option --version takes no value"), std::string::npos) << bad.err;
}

// The pattern language of --exclude, case by case over one tree.
TEST_F(PackCli, ExcludeLeavesOutWhatThePatternsMatch) {
  file("main.so");
  for (const char *rel :
       {"a.pyc", "keep.py", "lib/b.pyc", "lib/c.py", "lib/__pycache__/d.py", "docs/x.md",
        "docs/sub/y.md", "docs/z.txt", "tests/t1", "tests/deep/t2", "notes/tests", "build/out.o"})
    file(rel);
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> left_out;
  };
  const std::vector<Case> cases{
      {{"*.pyc"}, {"a.pyc", "lib/b.pyc"}},
      {{"__pycache__"}, {"lib/__pycache__/d.py"}},
      {{"docs/*.md"}, {"docs/x.md"}},
      {{"docs/**/*.md"}, {"docs/x.md", "docs/sub/y.md"}},
      {{"tests/**"}, {"tests/t1", "tests/deep/t2"}},
      {{"tests/"}, {"tests/t1", "tests/deep/t2"}},  // the directory, not the file notes/tests
      {{"tests"}, {"notes/tests", "tests/t1", "tests/deep/t2"}},
      {{"/docs/z.txt"}, {"docs/z.txt"}},
      {{"?.pyc", "build"}, {"a.pyc", "build/out.o", "lib/b.pyc"}},
      {{"[ab].py*"}, {"a.pyc", "lib/b.pyc"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.patterns));
    std::vector<std::string> options;
    for (const std::string &p : c.patterns) options.insert(options.end(), {"--exclude", p});
    const std::vector<std::string> names = packed_names(options);
    for (const std::string &gone : c.left_out)
      EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
    EXPECT_EQ(names.size() + c.left_out.size(), 12u) << ::testing::PrintToString(names);
  }
  // A name that could not be packed is no problem once it is left out.
  file("odd:name");
  EXPECT_EQ(packed_names({"--exclude", "odd:*"}).size(), 12u);
}

TEST_F(PackCli, ExcludeCannotLeaveOutTheMainLibrary) {
  file("lib/main.so");
  write_file(out, "previous");
  const RunResult r =
      run_pack({"--blob-only", "--no-check", "--exclude", "*.so", app, "lib/main.so", "-o", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(app + "/lib/main.so: main library is left out by --exclude '*.so'"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(out), "previous");
}

// Standard output gets one line per pack, without a terminal too; standard error stays empty.
TEST_F(PackCli, EveryPackEndsWithASummaryLine) {
  file("main.so", pseudo_random(50000, 3));
  file("data/a", std::string(20000, 'a'));
  file("data/empty", "");
  const RunResult r = run_pack({"--blob-only", "--no-check", app, "main.so", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  const std::string head = "ombrix-pack: " + out + ": 3 files, 70000 bytes in, " +
                           std::to_string(st.st_size) + " bytes out (";
  EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  char ratio[16];
  std::snprintf(ratio, sizeof ratio, "%.1f %%)", 100.0 * st.st_size / 70000);
  EXPECT_EQ(r.out.compare(head.size(), std::string(ratio).size(), ratio), 0) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 3), " s\n") << r.out;
}

// Given by its absolute path inside the directory (directly, through a link to the directory, or
// with ".." on the way), the main library is the same first entry as given relatively; outside
// the directory it is refused, with its path as given.
TEST_F(PackCli, MainLibraryByAbsolutePathInsideTheDirectory) {
  file("lib/main.so", "MAIN");
  file("data", "d");
  symlink(app.c_str(), (root + "/alias").c_str());
  make_dirs(root + "/other");
  for (const std::string &main :
       {app + "/lib/main.so", app + "//lib/./main.so", root + "/alias/lib/main.so",
        root + "/other/../app/lib/main.so"}) {
    SCOPED_TRACE(main);
    const RunResult r = run_pack({"--blob-only", "--no-check", app, main, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    Blob blob;
    ASSERT_EQ(parse_blob(read_file(out), blob), "");
    ASSERT_EQ(blob.entries.size(), 2u);
    EXPECT_EQ(blob.entries[0].name, u"lib\\main.so");
    EXPECT_EQ(blob.content, "MAINd");
  }
  write_file(root + "/other/outside.so", "o");
  const RunResult r =
      run_pack({"--blob-only", "--no-check", app, root + "/other/outside.so", "-o", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ombrix-pack: " + root +
                       "/other/outside.so: main library lies outside "
                       "the application directory " +
                       app + "; give its path relative to the application directory"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(app + "/" + root), std::string::npos) << "no doubled path: " << r.err;
}

// The depfile names the output, then every packed file and every directory, escaped for Make.
TEST_F(PackCli, DepfileListsEveryInputEscaped) {
  file("main.so");
  file("sub dir/a#b");
  file("sub dir/c$d");
  file("gone/x");
  const std::string depfile = root + "/pack.d";
  const RunResult r = run_pack({"--blob-only", "--no-check", "--exclude", "gone", "--depfile",
                                depfile, app, "main.so", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = read_file(depfile);
  const std::string expected = out + ": \\\n  " + app + " \\\n  " + app + "/sub\\ dir \\\n  " +
                               app + "/main.so \\\n  " + app + "/sub\\ dir/a\\#b \\\n  " + app +
                               "/sub\\ dir/c$$d\n";
  EXPECT_EQ(text, expected);

  // Make reads the escaped names back: the output is up to date until one of them is newer.
  if (find_in_path("make").empty()) GTEST_SKIP() << "make is not installed";
  write_file(root + "/Makefile", "include pack.d\n" + out + ":\n\t@touch $@\n");
  const auto question = [&]() { return run({"make", "-q", "-C", root, out}).status; };
  EXPECT_EQ(question(), 0);
  const timespec later[2] = {{time(nullptr) + 100, 0}, {time(nullptr) + 100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (app + "/sub dir/c$d").c_str(), later, 0), 0);
  EXPECT_EQ(question(), 1) << "a changed file makes the output out of date";
}

TEST_F(PackCli, DepfileIsNotWrittenWhenThePackFails) {
  file("main.so");
  ASSERT_EQ(symlink("nowhere", (app + "/dangling").c_str()), 0);
  const std::string depfile = root + "/pack.d";
  const RunResult r =
      run_pack({"--blob-only", "--no-check", "--depfile", depfile, app, "main.so", "-o", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists(depfile));
  // Nor inside the application directory, where the next run would pack it.
  const RunResult inside = run_pack({"--blob-only", "--no-check", "--exclude", "dangling",
                                     "--depfile", app + "/pack.d", app, "main.so", "-o", out});
  EXPECT_EQ(inside.status, 1);
  EXPECT_NE(inside.err.find(app + "/pack.d: depfile lies inside the application directory " + app),
            std::string::npos)
      << inside.err;
  EXPECT_FALSE(exists(app + "/pack.d"));
  EXPECT_FALSE(exists(out));
}

// A packer killed outright while it writes its output leaves nothing beside it: the unfinished
// output has no name until it is complete.
TEST_F(PackCli, KilledWhileWritingLeavesNothingBesideTheOutput) {
  file("main.so", pseudo_random(4000, 1));
  file("big.bin", pseudo_random(8000000, 2));
  const pid_t pid = start_pack_until_it_writes(app, out, out_dir);
  ASSERT_NE(pid, -1) << "the run ended before it could be killed";
  int status = 0;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  EXPECT_EQ(list_dir(out_dir), std::vector<std::string>{});
}

// Where no unnamed file can be made the output is written under out.tmp.XXXXXX: what a killed
// run left there is removed by the next run for the same output, but never a temporary that a
// running packer holds, nor a name of another form or of another output.
TEST_F(PackCli, NextRunRemovesTheTemporariesKilledRunsLeft) {
  file("main.so");
  const std::string stale = out + ".tmp.Ab3xZ9";
  const std::string held = out + ".tmp.Held42";
  const std::vector<std::string> kept{out + ".tmp.Ab3xZ9x", out + ".tmp.Ab-xZ9",
                                      out_dir + "/other.tmp.Ab3xZ9"};
  for (const std::string &path : {stale, held}) write_file(path, "partial");
  for (const std::string &path : kept) write_file(path, "not ours");
  make_dirs(out + ".tmp.Dir123");
  const int holder = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);  // as a running packer holds its temporary
  const RunResult r = run_pack({"--blob-only", "--no-check", app, "main.so", "-o", out});
  close(holder);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(stale));
  EXPECT_TRUE(exists(held));
  for (const std::string &path : kept) EXPECT_TRUE(exists(path)) << path;
  EXPECT_TRUE(exists(out + ".tmp.Dir123"));
  EXPECT_TRUE(exists(out));
}

}  // namespace

namespace {

// A main library given with the application directory in front of it, as it lies on the disk:
// the refusal says that the name is relative to APP_DIR and which name was meant.
TEST_F(PackCli, MainLibraryGivenWithTheApplicationDirectoryIsExplained) {
  file("lib/main.so");
  for (const std::string &dir : {std::string("app"), std::string("./app/")}) {
    SCOPED_TRACE(dir);
    const RunResult r =
        run({pack_exe(), "--blob-only", "--no-check", dir, "app/lib/main.so", "-o", out}, {}, root);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("app/lib/main.so: main library does not exist; MAIN_LIBRARY is a name "
                         "relative to the application directory " +
                         dir + ": give lib/main.so"),
              std::string::npos)
        << r.err;
  }
  // A name that only begins like the directory gets no such hint.
  const RunResult other = run_pack({"--blob-only", "--no-check", app, "app/x.so", "-o", out});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err.find("MAIN_LIBRARY is a name"), std::string::npos) << other.err;
}

// Windows starts a program by a name ending in .exe only: another output name is packed with a
// warning; a payload blob is no program.
TEST_F(PackCli, WindowsOutputWithoutExeIsPackedWithAWarning) {
  if (!exists(std::string(OMBRIX_PACK_WINDOWS_BIN) + "/ombrix_fixture.dll"))
    GTEST_SKIP() << "the Windows tree has not been built";
  write_file(app + "/main.dll",
             read_file(std::string(OMBRIX_PACK_WINDOWS_BIN) + "/ombrix_fixture.dll"));
  const struct {
    const char *name;
    bool blob_only, warned;
  } cases[] = {{"viewer", false, true}, {"viewer.EXE", false, false}, {"viewer", true, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = out_dir + "/" + c.name;
    std::vector<std::string> args{"--target", "windows",  "--level", "1",
                                  app,        "main.dll", "-o",      output};
    if (c.blob_only) args.insert(args.begin(), "--blob-only");
    const RunResult r = run_pack(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(output));
    EXPECT_EQ(r.err, c.warned ? "ombrix-pack: warning: " + output +
                                    ": the name of a Windows executable does not end in .exe, so "
                                    "Windows will not start it by that name (rename it, or -o " +
                                    output + ".exe)\n"
                              : "");
  }
}

}  // namespace
