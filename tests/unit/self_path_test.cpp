// Canonical paths and the executable's own paths, on a fake acting as Windows.
#include "paths_env/self_path.h"
#include "tests/unit/unit_support.h"

namespace unit {
namespace {

// Adds nothing to FakeTest; the parameterised suites below derive from it, so plain and table
// tests get the same setup.
class SelfPathTest : public FakeTest {};

// Runs one in-place rewrite on a buffer holding path; notes the result.
Outcome rewrite(void (*operation)(char16_t *, size_t), const std::u16string &path,
                size_t capacity) {
  return run_here([operation, path, capacity] {
    // Holds 8192 units, more than the default capacity of 4097, and being static it keeps the text
    // of the run before.
    static char16_t buffer[8192];
    std::copy(path.begin(), path.end(), buffer);
    // Needed after every copy: without it a short path would be followed by the tail of a longer
    // one from an earlier row.
    buffer[path.size()] = 0;
    // The operation is told the row's capacity, not the real size of the buffer, so a row can set
    // a limit as low as 12 units.
    operation(buffer, capacity);
    fake::note("path", buffer);
    return 0;
  });
}

// One row: setup prepares the fake before the rewrite, and expected is the whole buffer
// afterwards, as narrow text.
struct RealPathCase {
  const char *name;
  std::u16string path;
  std::string expected;
  std::function<void()> setup;
  size_t capacity = 4097;
};

class ResolveRealPathTest : public SelfPathTest,
                            public ::testing::WithParamInterface<RealPathCase> {};

TEST_P(ResolveRealPathTest, GivesTheFinalPathInPlainNotation) {
  const RealPathCase &row = GetParam();
  row.setup();
  Outcome outcome = rewrite(resolve_real_path, row.path, row.capacity);
  // Asserted first, because the note is written after the operation and is missing if the run
  // ended early.
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.note("path"), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    SelfPath, ResolveRealPathTest,
    ::testing::Values(
        RealPathCase{"missing_file_unchanged", u"D:\\nope\\x.exe", "D:\\nope\\x.exe", [] {}},
        RealPathCase{"missing_file_keeps_its_prefix", u"\\\\?\\D:\\nope\\x.exe",
                     "\\\\?\\D:\\nope\\x.exe", [] {}},
        RealPathCase{"prefix_removed_without_the_final_path_query", u"\\\\?\\D:\\Apps\\x.exe",
                     "D:\\Apps\\x.exe",
                     [] {
                       // The file has to exist here: the row above shows that a missing one keeps
                       // its prefix.
                       fake::add_file(u"\\\\?\\D:\\Apps\\x.exe");
                       sys().final_path_query_missing = true;
                     }},
        RealPathCase{"prefix_removed_when_the_query_fails", u"\\\\?\\D:\\Apps\\x.exe",
                     "D:\\Apps\\x.exe",
                     [] {
                       fake::add_file(u"\\\\?\\D:\\Apps\\x.exe");
                       // Fails with error 6 on each call; the result must match that of a system
                       // without the query, so both cases fall back to cutting the prefix.
                       fake::fail_always("query_final_path", 6);
                     }},
        RealPathCase{"final_path_of_a_drive", u"d:\\apps\\X.EXE", "D:\\Apps\\x.exe",
                     [] { sys().final_paths[u"d:\\apps\\X.EXE"] = u"\\\\?\\D:\\Apps\\x.exe"; }},
        RealPathCase{"final_path_through_a_link", u"C:\\links\\x.exe", "D:\\Apps\\x.exe",
                     [] {
                       fake::add_file_link(u"C:\\links\\x.exe", u"D:\\Apps\\x.exe");
                       sys().final_paths[u"C:\\links\\x.exe"] = u"\\\\?\\D:\\Apps\\x.exe";
                     }},
        RealPathCase{"final_path_of_a_share", u"\\\\server\\share\\dir\\x.exe",
                     "\\\\server\\share\\dir\\x.exe",
                     [] {
                       sys().final_paths[u"\\\\server\\share\\dir\\x.exe"] =
                           u"\\\\?\\UNC\\server\\share\\dir\\x.exe";
                     }},
        RealPathCase{"volume_path_keeps_its_prefix", u"E:\\x.exe", "\\\\?\\Volume{0b1c2d3e}\\x.exe",
                     [] { sys().final_paths[u"E:\\x.exe"] = u"\\\\?\\Volume{0b1c2d3e}\\x.exe"; }},
        RealPathCase{"prefix_without_a_drive_letter", u"\\\\?\\D", "\\\\?\\D",
                     [] {
                       // Cutting the prefix here would leave D, a relative name for something
                       // else. The prefix goes only where a drive letter and colon follow it.
                       fake::add_file(u"\\\\?\\D");
                       sys().final_path_query_missing = true;
                     }},
        RealPathCase{
            "final_path_too_long_keeps_the_path", u"C:\\a\\x.exe", "C:\\a\\x.exe",
            [] { sys().final_paths[u"C:\\a\\x.exe"] = u"\\\\?\\C:\\" + repeat16(u'l', 40); }, 20}),
    [](const auto &info) { return std::string(info.param.name); });

struct ShortPathCase {
  const char *name;
  std::u16string path;
  std::string expected;
  std::function<void()> setup;
  size_t capacity = 4097;
};

class ToShortPathTest : public SelfPathTest, public ::testing::WithParamInterface<ShortPathCase> {};

TEST_P(ToShortPathTest, ShortensTheDirectoryPartOnly) {
  const ShortPathCase &row = GetParam();
  row.setup();
  Outcome outcome = rewrite(to_short_path, row.path, row.capacity);
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.note("path"), row.expected);
}

// Only the directory is added, not the executable in it, and the first row is still shortened: the
// file itself need not exist.
void program_files() {
  fake::add_directories(u"C:\\Program Files\\App");
  sys().short_paths[u"C:\\Program Files\\App"] = u"C:\\PROGRA~1\\App";
}

INSTANTIATE_TEST_SUITE_P(
    SelfPath, ToShortPathTest,
    ::testing::Values(
        ShortPathCase{"directory_shortened", u"C:\\Program Files\\App\\app.exe",
                      "C:\\PROGRA~1\\App\\app.exe", program_files},
        ShortPathCase{"file_name_keeps_its_long_form", u"C:\\Program Files\\App\\Long Name.exe",
                      "C:\\PROGRA~1\\App\\Long Name.exe",
                      [] {
                        program_files();
                        // A decoy: if the whole path were converted instead of the directory, this
                        // short file name would show up in the result.
                        sys().short_paths[u"C:\\Program Files\\App\\Long Name.exe"] =
                            u"C:\\PROGRA~1\\App\\LONGNA~1.EXE";
                      }},
        ShortPathCase{"no_separator_converts_the_whole_path", u"Long Name.exe", "LONGNA~1.EXE",
                      [] { sys().short_paths[u"Long Name.exe"] = u"LONGNA~1.EXE"; }},
        ShortPathCase{"missing_directory_unchanged", u"C:\\nope\\app.exe", "C:\\nope\\app.exe",
                      [] {}},
        ShortPathCase{"short_form_query_fails", u"C:\\Program Files\\App\\app.exe",
                      "C:\\Program Files\\App\\app.exe",
                      [] {
                        program_files();
                        // The second query fails with error 5 after the first succeeded, so a
                        // rewrite that is half done must still leave the complete old path behind.
                        fake::fail("get_short_path", 2, 5);
                      }},
        ShortPathCase{"short_form_too_long_keeps_the_path", u"C:\\a\\b.exe", "C:\\a\\b.exe",
                      [] {
                        fake::add_directory(u"C:\\a");
                        // This short form alone is longer than the capacity of 12, so it cannot
                        // even be fetched into the buffer.
                        sys().short_paths[u"C:\\a"] = u"C:\\AAAAAAAAAAAAA";
                      },
                      12},
        ShortPathCase{"name_not_fitting_behind_the_short_form_keeps_the_path", u"C:\\a\\b.exe",
                      "C:\\a\\b.exe",
                      [] {
                        fake::add_directory(u"C:\\a");
                        // The short form fits with its 7 units, but \b.exe adds 6 and the
                        // terminator 1, which makes 14 against a capacity of 12. The old path, 10
                        // units and a terminator, stays.
                        sys().short_paths[u"C:\\a"] = u"C:\\AAAA";
                      },
                      12}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SelfPathTest, ShortAndCanonicalExecutablePathsDiffer_PinsTheirComputationOnce) {
  sys().executable = u"C:\\Program Files\\App\\App.exe";
  program_files();
  fake::add_file(u"C:\\Program Files\\App\\App.exe");
  sys().final_paths[u"C:\\Program Files\\App\\App.exe"] = u"\\\\?\\C:\\Program Files\\App\\app.exe";
  Outcome outcome = run_here([] {
    for (int round = 0; round < 2; ++round) {
      fake::note("executable", executable_path());
      fake::note("short", short_executable_path());
      fake::note("canonical", canonical_executable_path());
    }
    return 0;
  });
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.note("executable"), "C:\\Program Files\\App\\App.exe");
  EXPECT_EQ(outcome.note("short"), "C:\\PROGRA~1\\App\\App.exe");
  EXPECT_EQ(outcome.note("canonical"), "C:\\PROGRA~1\\App\\app.exe");
  EXPECT_EQ(outcome.numbers("get_executable_file_name"), (std::vector<uint64_t>{4096, 4097, 4097}));
  // Only the canonical form goes through the file system's final path.
  EXPECT_EQ(outcome.count("query_final_path"), 1u);
}

// Each self path starts from the executable's file name; one that cannot be had, or only cut to
// the buffer, is reported: a cut path would start or recognise another file.
struct OwnNameCase {
  const char *name;
  const char16_t *(*accessor)();
  std::function<void()> setup;
  std::string err;
};

class OwnNameFailureTest : public SelfPathTest,
                           public ::testing::WithParamInterface<OwnNameCase> {};

TEST_P(OwnNameFailureTest, IsReportedWithTheSystemError) {
  const OwnNameCase &row = GetParam();
  row.setup();
  // Copied out of the row so that the lambda carries just the function pointer into the isolated
  // run.
  auto accessor = row.accessor;
  // Isolated because the failing accessor ends the process with status 2 instead of returning.
  Outcome outcome = run_isolated([accessor] {
    accessor();
    return 0;
  });
  EXPECT_TRUE(outcome.exited_with(2)) << outcome;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, row.err);
}

const std::string DENIED =
    "Error, couldn't find own executable path. ([Error 5] Access is denied.)\n";
const std::string CUT =
    "Error, couldn't find own executable path. ([Error 122] The data area passed to a system call "
    "is too small.)\n";

void fails() { fake::fail_always("get_executable_file_name", 5); }
void longer_than(size_t units) { sys().executable = u"C:\\" + repeat16(u'x', units - 3); }

INSTANTIATE_TEST_SUITE_P(
    SelfPath, OwnNameFailureTest,
    ::testing::Values(
        OwnNameCase{"executable_path_fails", executable_path, fails, DENIED},
        OwnNameCase{"short_path_fails", short_executable_path, fails, DENIED},
        OwnNameCase{"canonical_path_fails", canonical_executable_path, fails, DENIED},
        OwnNameCase{"executable_path_cut", executable_path, [] { longer_than(4096); }, CUT},
        OwnNameCase{"short_path_cut", short_executable_path, [] { longer_than(4097); }, CUT},
        OwnNameCase{"canonical_path_cut", canonical_executable_path, [] { longer_than(4097); },
                    CUT}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SelfPathTest, NameThatJustFitsIsKept) {
  // 3 + 4092 = 4095 units, and the terminator takes the last of the 4096 places; one unit more is
  // the cut case above.
  sys().executable = u"C:\\" + repeat16(u'x', 4092);
  Outcome outcome = run_here([] {
    fake::note("executable", executable_path());
    // No file is added, so there is nothing to resolve or shorten, and the canonical form keeps
    // the same 4095 units.
    fake::note("canonical", canonical_executable_path());
    return 0;
  });
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.note("executable").size(), 4095u);
  EXPECT_EQ(outcome.note("canonical").size(), 4095u);
}

}  // namespace
}  // namespace unit
