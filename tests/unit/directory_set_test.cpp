// The set of open directories that both platform layers keep below a claimed run directory:
// which paths it takes, which steps it opens, which handle it gives up, and what a removal makes
// stale. The steps here are counters that log what is opened and closed.
#include "platform/directory_set.h"

#include "tests/unit/unit_support.h"

namespace unit {
namespace {

using Strings = std::vector<std::string>;

// What the steps did: every open as "FROM>NAME" (FROM: the handle opened from, "root" for the
// run directory), every close as the name of the directory closed; handles count from 1.
struct StepLog {
  Strings opened;
  Strings closed;
  std::map<SystemDirectory, std::string> names;
  std::string failing;  // a step that fails with error 5
};
StepLog *steps_log = nullptr;
constexpr SystemDirectory ROOT = 1000;

bool open_step(SystemDirectory directory, const char16_t *name, size_t length,
               SystemDirectory *opened) {
  std::string element = fake::utf8(std::u16string(name, length));
  std::string from = directory == ROOT ? "root" : steps_log->names.at(directory);
  steps_log->opened.push_back(from + ">" + element);
  if (element == steps_log->failing) return false;
  *opened = static_cast<SystemDirectory>(steps_log->names.size() + 1);
  steps_log->names[*opened] = from == "root" ? element : from + "\\" + element;
  return true;
}

void close_step(SystemDirectory directory) {
  steps_log->closed.push_back(steps_log->names.at(directory));
}

const DirectorySteps LOGGED_STEPS = {open_step, close_step};

class DirectorySetTest : public FakeTest {
protected:
  void SetUp() override {
    FakeTest::SetUp();
    steps_log = &log;
    set.steps = &LOGGED_STEPS;
  }
  void TearDown() override {
    steps_log = nullptr;
    FakeTest::TearDown();
  }
  // The directory's name as its handle says, or "" when the step failed.
  std::string find(const std::u16string &relative) {
    SystemDirectory directory = 0;
    if (!find_set_directory(&set, ROOT, relative.c_str(), relative.size(), &directory)) return "";
    return directory == ROOT ? "root" : log.names.at(directory);
  }
  StepLog log;
  DirectorySet set = {};
};

TEST_F(DirectorySetTest, OpensOnlyTheStepsBelowTheNearestDirectoryItHolds) {
  EXPECT_EQ(find(u"lib\\a\\b"), "lib\\a\\b");
  EXPECT_EQ(log.opened, (Strings{"root>lib", "lib>a", "lib\\a>b"}));
  EXPECT_EQ(find(u"lib\\a\\c"), "lib\\a\\c");
  EXPECT_EQ(find(u"lib\\a"), "lib\\a");
  EXPECT_EQ(find(u"lib\\ab"), "lib\\ab") << "a sibling that shares a prefix is no directory above";
  EXPECT_EQ(log.opened, (Strings{"root>lib", "lib>a", "lib\\a>b", "lib\\a>c", "lib>ab"}));
  EXPECT_TRUE(log.closed.empty());
}

TEST_F(DirectorySetTest, GivesUpTheHandleUsedLongestAgo) {
  for (int i = 0; i < DIRECTORY_SET_SLOTS; ++i) find(u"d" + fake::utf16(std::to_string(i)));
  find(u"d0");  // used again: d1 is now the oldest
  find(u"d8");
  EXPECT_EQ(log.closed, Strings{"d1"});
  log.opened.clear();
  find(u"d0");
  find(u"d1");
  EXPECT_EQ(log.opened, Strings{"root>d1"});
}

TEST_F(DirectorySetTest, AFailingStepKeepsTheStepsBeforeIt) {
  log.failing = "b";
  EXPECT_EQ(find(u"a\\b\\c"), "");
  EXPECT_EQ(log.opened, (Strings{"root>a", "a>b"}));
  log.failing.clear();
  EXPECT_EQ(find(u"a\\b"), "a\\b");
  EXPECT_EQ(log.opened, (Strings{"root>a", "a>b", "a>b"}));
}

TEST_F(DirectorySetTest, ARemovedDirectoryTakesWhatLiesInsideItAndNothingElse) {
  for (const char16_t *directory : {u"lib\\a", u"library", u"lib2", u"data"}) find(directory);
  const std::u16string lib = u"lib";
  forget_set_directories_at(&set, lib.c_str(), lib.size());
  std::sort(log.closed.begin(), log.closed.end());
  EXPECT_EQ(log.closed, (Strings{"lib", "lib\\a"}));
  log.opened.clear();
  for (const char16_t *directory : {u"library", u"lib2", u"data"}) find(directory);
  EXPECT_TRUE(log.opened.empty()) << log.opened[0];
  forget_set_directories(&set);
  EXPECT_EQ(log.closed.size(), 5u) << "every handle closed once";
  forget_set_directories(&set);
  EXPECT_EQ(log.closed.size(), 5u);
}

struct SplitCase {
  const char *name;
  bool windows;
  std::u16string path;
  const char16_t *refused;
  bool split;
  std::string directory;  // the directory part, relative to the run directory
  std::string file;       // the final name
};

class SetPathTest : public FakeTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SetPathTest, TakesOnlyPlainNamesInsideTheRunDirectory) {
  const SplitCase &row = GetParam();
  fake::reset(row.windows);
  const std::u16string run = row.windows ? u"C:\\t" : u"/tmp/t";
  const std::u16string path = run + row.path;  // split points into it
  SetPath split = {};
  bool taken = split_set_path(run.c_str(), run.size(), path.c_str(), row.refused, &split);
  ASSERT_EQ(taken, row.split);
  if (!taken) return;
  EXPECT_EQ(fake::utf8(std::u16string(split.relative, split.directory_length)), row.directory);
  EXPECT_EQ(fake::utf8(std::u16string(split.name, split.name_length)), row.file);
}

INSTANTIATE_TEST_SUITE_P(
    DirectorySet, SetPathTest,
    ::testing::Values(
        SplitCase{"file_in_the_run_directory", true, u"\\main.dll", u"/:", true, "", "main.dll"},
        SplitCase{"nested_file", true, u"\\lib\\a\\b.pyd", u"/:", true, "lib\\a", "b.pyd"},
        SplitCase{"posix_nested_file", false, u"/lib/x:y", u"", true, "lib", "x:y"},
        SplitCase{"three_dots_are_a_name", true, u"\\...\\x", u"/:", true, "...", "x"},
        SplitCase{"the_run_directory_itself", true, u"", u"/:", false, "", ""},
        SplitCase{"sibling_with_the_same_prefix", true, u"2\\x", u"/:", false, "", ""},
        SplitCase{"trailing_separator", true, u"\\lib\\", u"/:", false, "", ""},
        SplitCase{"empty_element", true, u"\\lib\\\\x", u"/:", false, "", ""},
        SplitCase{"dot_element", true, u"\\.\\x", u"/:", false, "", ""},
        SplitCase{"dot_dot_element", true, u"\\lib\\..\\x", u"/:", false, "", ""},
        SplitCase{"dot_dot_name", false, u"/lib/..", u"", false, "", ""},
        SplitCase{"refused_unit", true, u"\\a:b", u"/:", false, "", ""},
        SplitCase{"forward_slash_on_windows", true, u"\\lib/x", u"/:", false, "", ""}),
    [](const ::testing::TestParamInfo<SplitCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace unit
