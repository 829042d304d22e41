// Ending the run: the hosting instance's grace period, console events, and removing the target
// directory, also with several cleanup runs at once.
#include <algorithm>
#include <memory>
#include <set>

#include "base/text.h"
#include "base/tree_removal.h"
#include "launcher/child_launch.h"
#include "launcher/launcher_main.h"
#include "launcher/shutdown.h"
#include "payload/payload_walk.h"
#include "tests/unit/unit_support.h"

namespace unit {
namespace {

using Strings = std::vector<std::string>;
using Paths = std::set<std::string>;

// Scenarios that return run in this process, from the shared state a fresh launcher has (see
// FakeTest). Those whose process ends, or that run handler threads, run isolated.
class ShutdownTest : public FakeTest {};

// C:\t with files a and b, sub\c and sub\deep\d.
void make_tree() {
  // Seven entries counting C:\t itself; tests in which nothing may be removed compare against that
  // number.
  fake::add_directory(u"C:\\t");
  fake::add_file(u"C:\\t\\a", "a");
  fake::add_file(u"C:\\t\\b", "b");
  fake::add_directory(u"C:\\t\\sub");
  fake::add_file(u"C:\\t\\sub\\c", "c");
  fake::add_directory(u"C:\\t\\sub\\deep");
  fake::add_file(u"C:\\t\\sub\\deep\\d", "d");
}

// The logic's state once the payload walk has begun in C:\t.
void arm(bool started = true) {
  copy_text(test_run().target_directory, u"C:\\t", PATH_CAPACITY);
  test_run().payload_started = started;
}

// cleanup(&test_run()) in this process, once the payload walk has begun in target.
Outcome cleanup_of(const std::u16string &target) {
  return fake::run_here([target] {
    copy_text(test_run().target_directory, target.c_str(), PATH_CAPACITY);
    test_run().payload_started = true;
    cleanup(&test_run());
    return 0;
  });
}

ProcessHandle running_child() {
  // Has to be set before the start, since it scripts the next child that is started.
  fake::sys().next_child.keeps_running = true;
  ProcessHandle child = nullptr;
  start_child_process(u"C:\\dir\\app.exe", nullptr, 0, &child);
  // The handle passes to the caller. Tests that store it in hosting_instance themselves do not
  // close it.
  return child;
}

Paths tree_now() {
  Paths paths;
  // The map is read while the run may still have other threads at work, hence the lock; tree_of
  // needs none because it reads a finished outcome.
  std::lock_guard<std::mutex> guard(fake::lock());
  for (const auto &item : fake::sys().files) {
    std::string path = fake::utf8(item.first);
    // A plain prefix of four characters, which C:\temp would match too. Entries placed outside the
    // target, such as C:\other, must not begin with C:\t.
    if (path.compare(0, 4, "C:\\t") == 0) paths.insert(path);
  }
  return paths;
}

Paths tree_of(const Outcome &outcome) {
  Paths paths;
  for (const auto &item : outcome.files)
    if (item.first.compare(0, 4, "C:\\t") == 0) paths.insert(item.first);
  return paths;
}

std::string joined(const Paths &paths) {
  std::string text;
  // A set is sorted, so equal trees give equal text, for example C:\t;C:\t\a; whatever the order
  // of removal was.
  for (const std::string &path : paths) text += path + ";";
  return text;
}

size_t count_between(const Outcome &outcome, const std::string &op, size_t from, size_t to,
                     const std::string &text) {
  size_t count = 0;
  // Covers from up to but not including to, and stops at the end of the log. index_of gives
  // calls.size() for a call that was not made, so an absent starting point yields a count of 0.
  for (size_t i = from; i < to && i < outcome.calls.size(); ++i)
    if (outcome.calls[i].op == op && outcome.calls[i].text == text) ++count;
  return count;
}

TEST_F(ShutdownTest, NormalEndOnlyRemovesTheDirectory) {
  make_tree();
  sys().next_child.exit_code = 3;
  Outcome outcome = fake::run_here([] {
    arm();
    return start_hosting_instance(&test_run());
  });
  ASSERT_TRUE(outcome.returned(3)) << outcome;
  EXPECT_EQ(outcome.numbers("wait_for_process"), std::vector<uint64_t>{WAIT_WITHOUT_LIMIT});
  EXPECT_EQ(outcome.count("terminate_process"), 0u);
  EXPECT_EQ(outcome.count("close_process"), 1u);
  EXPECT_EQ(outcome.count("sleep_milliseconds"), 0u);
  EXPECT_GT(index_of(outcome, "query_path_kind"), index_of(outcome, "close_process"));
  EXPECT_TRUE(tree_of(outcome).empty());
}

// The hosting instance started, with a Ctrl+C event as the launcher begins to wait for it.
Outcome run_with_an_event_while_the_hosting_instance_runs() {
  return run_isolated([] {
    arm();
    if (!register_console_handling(&test_run())) return -1;
    fake::sys().on_call = [](const fake::Call &call) {
      if (call.op == "wait_for_process" && call.number == WAIT_WITHOUT_LIMIT)
        fake::fire_console_event(ConsoleEvent::ctrl_c);
    };
    return start_hosting_instance(&test_run());
  });
}

TEST_F(ShutdownTest, EventWhileTheHostingInstanceRunsEndsItAfterItsGraceAndRemoves) {
  make_tree();
  sys().next_child.keeps_running = true;
  Outcome outcome = run_with_an_event_while_the_hosting_instance_runs();
  // The event's ending is the run's, not the terminated application's exit code.
  ASSERT_TRUE(outcome.ended_by_console_event()) << outcome;
  EXPECT_EQ(outcome.numbers("forward_console_event"), std::vector<uint64_t>{0});
  EXPECT_EQ(outcome.numbers("wait_for_process"),
            (std::vector<uint64_t>{WAIT_WITHOUT_LIMIT, HOSTING_INSTANCE_GRACE_MS}));
  EXPECT_EQ(outcome.numbers("terminate_process"), std::vector<uint64_t>{0});
  EXPECT_EQ(outcome.count("close_process"), 1u);
  size_t event = index_of(outcome, "console_event");
  size_t returned = index_of(outcome, "handler_returned");
  ASSERT_LT(returned, outcome.calls.size());
  EXPECT_LT(index_of(outcome, "terminate_process"), returned);
  // The handler itself removed the tree before it returned.
  EXPECT_EQ(count_between(outcome, "remove_directory", event, returned, "C:\\t"), 1u);
  EXPECT_TRUE(tree_of(outcome).empty());
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
}

// One raw event number and whether the handler must act on it.
struct EventCase {
  uint32_t event;
  bool handled;
};

class ConsoleEventTest : public ShutdownTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(ConsoleEventTest, OnlyTheFiveKnownEventsRunCleanup) {
  const EventCase &row = GetParam();
  make_tree();
  Outcome outcome = fake::run_here([&row] {
    arm();
    {
      std::lock_guard<std::mutex> guard(test_run().hosting_instance_lock);
      test_run().hosting_instance = running_child();
    }
    // Raw values, as the system delivers them: some name no event.
    handle_console_event(&test_run(), static_cast<ConsoleEvent>(row.event));
    return 0;
  });
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  if (row.handled) {
    EXPECT_EQ(outcome.numbers("forward_console_event"), std::vector<uint64_t>{row.event});
    EXPECT_EQ(outcome.numbers("wait_for_process"),
              std::vector<uint64_t>{HOSTING_INSTANCE_GRACE_MS});
    EXPECT_EQ(outcome.numbers("terminate_process"), std::vector<uint64_t>{0});
    EXPECT_TRUE(tree_of(outcome).empty());
  } else {
    EXPECT_EQ(outcome.count("forward_console_event"), 0u);
    EXPECT_EQ(outcome.count("wait_for_process"), 0u);
    EXPECT_EQ(outcome.count("terminate_process"), 0u);
    EXPECT_EQ(outcome.count("query_path_kind"), 0u);
    EXPECT_EQ(tree_of(outcome).size(), 7u);
  }
}

// On Windows 0, 1 and 2 are Ctrl+C, Ctrl+Break and closing the console, 5 and 6 are logoff and
// shutdown. The numbers 3 and 4 lie in the gap between them, so a check for a range from 0 to 6
// would fail here.
INSTANTIATE_TEST_SUITE_P(
    Shutdown, ConsoleEventTest,
    ::testing::Values(EventCase{0, true}, EventCase{1, true}, EventCase{2, true},
                      EventCase{3, false}, EventCase{4, false}, EventCase{5, true},
                      EventCase{6, true}, EventCase{7, false}, EventCase{100, false}),
    [](const auto &info) { return "event_" + std::to_string(info.param.event); });

TEST_F(ShutdownTest, EventBeforeThePayloadStartedRemovesNothing) {
  make_tree();
  Outcome outcome = fake::run_here([] {
    arm(false);
    handle_console_event(&test_run(), ConsoleEvent::ctrl_c);
    return 0;
  });
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.count("query_path_kind"), 0u);
  EXPECT_EQ(outcome.count("wait_for_process"), 0u);
  EXPECT_EQ(tree_of(outcome).size(), 7u);
}

// ---- Removing the tree -------------------------------------------------------------------------

struct RemovalCase {
  // One row: how the tree is prepared, how many attempts the removal takes and what is left on the
  // way.
  const char *name;
  std::function<void()> setup;
  // Counts the failed attempts and the one that succeeds; 20 is the limit, reached when something
  // stays for good.
  size_t attempts;
  // What the tree holds at the first pause. It is not looked at when one attempt is enough,
  // because then there is no pause.
  Paths left_after_first_attempt;
  Paths left_at_end;
  // False where there is no directory from the start: its kind is asked once, but no removal is
  // tried.
  bool target_exists = true;
};

class RemovalTest : public ShutdownTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(RemovalTest, RetriesWhatIsLeftWithAPauseAfterEachFailedAttempt) {
  const RemovalCase &row = GetParam();
  row.setup();
  Outcome outcome = fake::run_here([] {
    arm();
    auto earlier = fake::sys().on_call;
    auto first = std::make_shared<bool>(true);
    fake::sys().on_call = [earlier, first](const fake::Call &call) {
      if (earlier) earlier(call);
      if (call.op == "sleep_milliseconds" && *first) {
        *first = false;
        fake::note("after_first", joined(tree_now()));
      }
    };
    cleanup(&test_run());
    return 0;
  });
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(count_between(outcome, "query_path_kind", 0, outcome.calls.size(), "C:\\t"),
            row.attempts);
  // The directory itself is tried in every attempt, also when something inside it stayed.
  EXPECT_EQ(count_between(outcome, "remove_directory", 0, outcome.calls.size(), "C:\\t"),
            row.target_exists ? row.attempts : 0);
  EXPECT_EQ(outcome.numbers("sleep_milliseconds"),
            std::vector<uint64_t>(row.attempts == 1    ? 0
                                  : row.attempts == 20 ? 20
                                                       : row.attempts - 1,
                                  REMOVAL_PAUSE_MS));
  if (row.attempts > 1) {
    EXPECT_EQ(outcome.note("after_first"), joined(row.left_after_first_attempt));
  }
  EXPECT_EQ(tree_of(outcome), row.left_at_end);
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
  std::vector<uint64_t> opened = outcome.numbers("open_directory_listing");
  EXPECT_EQ(static_cast<size_t>(std::count(opened.begin(), opened.end(), 1)),
            outcome.count("close_directory_listing"));
}

// A positive count makes that many deletions of the path fail, one in each attempt; -1 does not
// run out. It works for directories as well.
void lock_file(const char16_t *path, int attempts) { fake::set_delete_failures(path, attempts); }

INSTANTIATE_TEST_SUITE_P(
    Shutdown, RemovalTest,
    ::testing::Values(
        RemovalCase{"whole_tree_in_one_attempt", make_tree, 1, {}, {}},
        RemovalCase{"empty_directory", [] { fake::add_directory(u"C:\\t"); }, 1, {}, {}},
        RemovalCase{"missing_directory", [] {}, 1, {}, {}, false},
        RemovalCase{"file_locked_for_good",
                    [] {
                      make_tree();
                      // Only this file and the directory holding it stay: b and the whole of sub
                      // are gone after the first attempt, so one failure must not stop the walk.
                      lock_file(u"C:\\t\\a", -1);
                    },
                    20,
                    {"C:\\t", "C:\\t\\a"},
                    {"C:\\t", "C:\\t\\a"}},
        RemovalCase{"deep_file_locked_for_good",
                    [] {
                      make_tree();
                      // A file that stays keeps its whole chain of parents, as a directory that is
                      // not empty cannot be removed. Everything beside that chain still goes.
                      lock_file(u"C:\\t\\sub\\deep\\d", -1);
                    },
                    20,
                    {"C:\\t", "C:\\t\\sub", "C:\\t\\sub\\deep", "C:\\t\\sub\\deep\\d"},
                    {"C:\\t", "C:\\t\\sub", "C:\\t\\sub\\deep", "C:\\t\\sub\\deep\\d"}},
        RemovalCase{"file_released_after_three_attempts",
                    [] {
                      make_tree();
                      // Attempts 1 to 3 fail and use up the count, the fourth succeeds.
                      lock_file(u"C:\\t\\b", 3);
                    },
                    4,
                    {"C:\\t", "C:\\t\\b"},
                    {}},
        RemovalCase{
            "directory_that_cannot_be_listed_once",
            [] {
              make_tree();
              // Nothing below sub can be found without its listing, so all of it survives the
              // first attempt, while a and b are already gone. The second attempt gets the listing
              // and finishes.
              fake::set_listing_failures(u"C:\\t\\sub", 1);
            },
            2,
            {"C:\\t", "C:\\t\\sub", "C:\\t\\sub\\c", "C:\\t\\sub\\deep", "C:\\t\\sub\\deep\\d"},
            {}},
        RemovalCase{"directory_that_cannot_be_removed_twice",
                    [] {
                      make_tree();
                      // The contents of deep and the file c are removed at once; the two empty
                      // directories wait until the third attempt.
                      lock_file(u"C:\\t\\sub\\deep", 2);
                    },
                    3,
                    {"C:\\t", "C:\\t\\sub", "C:\\t\\sub\\deep"},
                    {}},
        RemovalCase{"entry_gone_before_it_is_reached",
                    [] {
                      make_tree();
                      // Takes b away as the listing of C:\t is opened, so the walk can meet a name
                      // that no longer exists. This counts as removed: one attempt, no pause.
                      sys().on_call = [](const fake::Call &call) {
                        if (call.op == "open_directory_listing" && call.text == "C:\\t")
                          fake::remove(u"C:\\t\\b");
                      };
                    },
                    1,
                    {},
                    {}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Read-only entries ---------------------------------------------------------------------------

struct ReadOnlyCase {
  const char *name;
  // Selects which system the fake acts as, and with it the target, C:\t or /t.
  bool windows;
  std::function<void()> setup;  // the tree in the target directory ("C:\\t" or "/t")
  Strings kept;                 // what stays outside the target directory, untouched
};

class ReadOnlyRemovalTest : public ShutdownTest,
                            public ::testing::WithParamInterface<ReadOnlyCase> {};

void read_only(const std::u16string &path) {
  std::lock_guard<std::mutex> guard(fake::lock());
  // The index operator creates an entry that is not there yet, so a path has to be added before it
  // is marked.
  fake::sys().files[path].read_only = true;
}

// What the application left read-only goes in the first attempt; nothing is changed through a
// link.
TEST_P(ReadOnlyRemovalTest, IsClearedAndRemovedInTheFirstAttempt) {
  const ReadOnlyCase &row = GetParam();
  // Comes before the tree is built, so that the entries belong to the system that the run then
  // uses.
  fake::reset(row.windows);
  std::u16string target = row.windows ? u"C:\\t" : u"/t";
  fake::add_directory(target);
  row.setup();
  Outcome outcome = cleanup_of(target);
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(count_between(outcome, "query_path_kind", 0, outcome.calls.size(), fake::utf8(target)),
            1u);
  // No pause means no failed attempt: clearing the mark and deleting again happen within the same
  // attempt.
  EXPECT_EQ(outcome.count("sleep_milliseconds"), 0u);
  // With the separator at its end the prefix matches what lies below the target and not the
  // target, which is checked by itself.
  std::string inside = fake::utf8(target) + (row.windows ? "\\" : "/");
  EXPECT_FALSE(outcome.has(fake::utf8(target)));
  for (const auto &item : outcome.files)
    EXPECT_NE(item.first.compare(0, inside.size(), inside), 0) << "left: " << item.first;
  for (const std::string &path : row.kept) EXPECT_TRUE(outcome.has(path)) << path;
  // Changing the permissions of a link on POSIX systems acts on what it points to, so the link
  // must not be named in such a call any more than the entries outside.
  for (const std::string &path : outcome.texts("make_removable")) {
    EXPECT_EQ(std::find(row.kept.begin(), row.kept.end(), path), row.kept.end()) << path;
    EXPECT_NE(path, "/t/link") << "changed through a link";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shutdown, ReadOnlyRemovalTest,
    ::testing::Values(ReadOnlyCase{"windows_read_only_file",
                                   true,
                                   [] {
                                     fake::add_file(u"C:\\t\\a", "a");
                                     read_only(u"C:\\t\\a");
                                   },
                                   {}},
                      ReadOnlyCase{"windows_read_only_directories",
                                   true,
                                   [] {
                                     fake::add_directory(u"C:\\t\\sub");
                                     fake::add_file(u"C:\\t\\sub\\c", "c");
                                     read_only(u"C:\\t\\sub");
                                     read_only(u"C:\\t");
                                   },
                                   {}},
                      ReadOnlyCase{"posix_directory_without_write_permission",
                                   false,
                                   [] {
                                     fake::add_directory(u"/t/sub");
                                     fake::add_file(u"/t/sub/c", "c");
                                     read_only(u"/t/sub");
                                   },
                                   {}},
                      ReadOnlyCase{"posix_nested_directories_and_the_target_itself",
                                   false,
                                   [] {
                                     fake::add_directory(u"/t/sub");
                                     fake::add_directory(u"/t/sub/deep");
                                     fake::add_file(u"/t/sub/deep/d", "d");
                                     fake::add_file(u"/t/a", "a");
                                     read_only(u"/t/sub/deep");
                                     read_only(u"/t/sub");
                                     read_only(u"/t");
                                   },
                                   {}},
                      ReadOnlyCase{"posix_link_to_a_read_only_directory",
                                   false,
                                   [] {
                                     fake::add_directory(u"/outside");
                                     fake::add_file(u"/outside/keep", "keep");
                                     read_only(u"/outside");
                                     fake::add_directory_link(u"/t/link", u"/outside");
                                     read_only(u"/t/link");
                                     read_only(u"/t");
                                   },
                                   {"/outside", "/outside/keep"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ShutdownTest, EmptyDirectorySkipsTheDotEntries) {
  fake::add_directory(u"C:\\t");
  Outcome outcome = fake::run_here([] {
    arm();
    cleanup(&test_run());
    return 0;
  });
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.texts("query_path_kind"), Strings{"C:\\t"});
  EXPECT_EQ(outcome.texts("remove_directory"), Strings{"C:\\t"});
  EXPECT_EQ(outcome.count("delete_file"), 0u);
}

// Files are deleted without asking their kind first: only directories, which refuse the file
// call, are asked, each once.
class PlainFileRemovalTest : public ShutdownTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PlainFileRemovalTest, AsksTheKindOfDirectoriesOnly_PinsNoKindQueryPerFile) {
  bool windows = GetParam();
  fake::reset(windows);
  std::u16string target = windows ? u"C:\\t" : u"/t";
  std::u16string separator = windows ? u"\\" : u"/";
  std::u16string sub = target + separator + u"sub";
  std::u16string deep = sub + separator + u"deep";
  std::u16string empty = target + separator + u"empty";
  for (const std::u16string &directory : {target, sub, deep, empty}) fake::add_directory(directory);
  for (const std::u16string &directory : {target, sub, deep})
    for (const char16_t *name : {u"a", u"b", u"c"})
      fake::add_file(directory + separator + name, "x");
  Outcome outcome = cleanup_of(target);
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  Strings asked = outcome.texts("query_path_kind");
  std::sort(asked.begin(), asked.end());
  Strings directories{fake::utf8(target), fake::utf8(sub), fake::utf8(deep), fake::utf8(empty)};
  std::sort(directories.begin(), directories.end());
  EXPECT_EQ(asked, directories);
  EXPECT_EQ(outcome.count("delete_file"), 9u + 3u);  // each file once, each directory below once
  EXPECT_EQ(outcome.count("make_removable"), 0u);
  EXPECT_EQ(outcome.count("sleep_milliseconds"), 0u);
  EXPECT_FALSE(outcome.has(fake::utf8(target)));
}

INSTANTIATE_TEST_SUITE_P(Shutdown, PlainFileRemovalTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "windows" : "posix"; });

TEST_F(ShutdownTest, LinksInTheTreeAreRemovedAsLinksAndTheirTargetsKept) {
  make_tree();
  fake::add_directory(u"C:\\other");
  fake::add_file(u"C:\\other\\keep.txt", "keep");
  fake::add_directory_link(u"C:\\t\\dirlink", u"C:\\other");
  fake::add_file_link(u"C:\\t\\filelink", u"C:\\other\\keep.txt");
  Outcome outcome = fake::run_here([] {
    arm();
    cleanup(&test_run());
    return 0;
  });
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_TRUE(tree_of(outcome).empty());
  EXPECT_EQ(outcome.content("C:\\other\\keep.txt"), "keep");
  EXPECT_TRUE(outcome.has("C:\\other"));
  Strings listed = outcome.texts("open_directory_listing");
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "C:\\t\\dirlink"), 0);
  Strings removed = outcome.texts("remove_directory");
  EXPECT_EQ(std::count(removed.begin(), removed.end(), "C:\\t\\dirlink"), 1);
  Strings deleted = outcome.texts("delete_file");
  EXPECT_EQ(std::count(deleted.begin(), deleted.end(), "C:\\t\\filelink"), 1);
  EXPECT_EQ(outcome.count("sleep_milliseconds"), 0u);
}

// ---- Removal by several threads ------------------------------------------------------------------

// Large enough that helper threads start (more than 2,048 entries listed): root with a file and
// 60 directories of a file and 10 subdirectories of 9 files each, 6,000 entries in all.
std::u16string numbered(const char16_t *prefix, int number) {
  std::u16string text = prefix;
  for (char digit : std::to_string(number)) text += static_cast<char16_t>(digit);
  return text;
}

void make_large_tree(const std::u16string &root, const std::u16string &separator) {
  fake::add_directory(root);
  fake::add_file(root + separator + u"top", "t");
  for (int i = 0; i < 60; ++i) {
    std::u16string directory = root + separator + numbered(u"d", i);
    fake::add_directory(directory);
    fake::add_file(directory + separator + u"f", "f");
    for (int j = 0; j < 10; ++j) {
      std::u16string sub = directory + separator + numbered(u"s", j);
      fake::add_directory(sub);
      for (int k = 0; k < 9; ++k)
        fake::add_file(sub + separator + numbered(u"x", k), "x");
    }
  }
}

// A directory /outside with a file, and links to both inside the large tree at /t: a link to the
// directory, and one to the file at file_link.
void add_links_to_outside(const char16_t *file_link) {
  fake::add_directory(u"/outside");
  fake::add_file(u"/outside/keep", "keep");
  fake::add_directory_link(u"/t/d7/s3/dirlink", u"/outside");
  fake::add_file_link(file_link, u"/outside/keep");
}

struct ParallelRemovalCase {
  const char *name;
  bool windows;
  unsigned processors;
  std::function<void()> setup;  // after the large tree at C:\t or /t
  size_t attempts;
  Strings left;  // what stays inside the tree
  Strings kept;  // what stays outside it, untouched
  bool helpers = true;
};

class ParallelRemovalTest : public ShutdownTest,
                            public ::testing::WithParamInterface<ParallelRemovalCase> {};

// Several threads keep every guarantee of the removal: links go as links, read-only entries go,
// held files are tried again, one listing per thread, and each helper has ended before the
// removal returns.
TEST_P(ParallelRemovalTest, RemovesWhatOneThreadWouldAndEndsEveryHelper) {
  const ParallelRemovalCase &row = GetParam();
  fake::reset(row.windows);
  sys().processors = row.processors;
  std::u16string target = row.windows ? u"C:\\t" : u"/t";
  make_large_tree(target, row.windows ? u"\\" : u"/");
  row.setup();
  Outcome outcome = fake::run_here([target] {
    copy_text(test_run().target_directory, target.c_str(), PATH_CAPACITY);
    test_run().payload_started = true;
    cleanup(&test_run());
    fake::note("cleanup_returned", "");
    return 0;
  });
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
  EXPECT_EQ(count_between(outcome, "query_path_kind", 0, outcome.calls.size(), fake::utf8(target)),
            row.attempts);
  std::string inside = fake::utf8(target) + (row.windows ? "\\" : "/");
  Strings left;
  for (const auto &item : outcome.files)
    if (item.first == fake::utf8(target) || item.first.compare(0, inside.size(), inside) == 0)
      left.push_back(item.first);
  EXPECT_EQ(left, row.left);
  for (const std::string &path : row.kept) EXPECT_TRUE(outcome.has(path)) << path;
  for (const std::string &path : outcome.texts("open_directory_listing"))
    for (const std::string &kept : row.kept) EXPECT_NE(path, kept) << "entered through a link";
  size_t started = outcome.count("start_thread");
  if (row.helpers) {
    EXPECT_GE(started, 1u);
    // Two threads per processor, at most eight in all.
    EXPECT_LT(started, std::min(2 * row.processors, 8u));
  } else {
    // One thread does it all: today's path, or a helper that could not start is not tried again.
    EXPECT_EQ(started, row.processors > 1 ? 1u : 0u);
  }
  EXPECT_EQ(outcome.count("join_thread"), row.helpers ? started : 0u);
  std::vector<uint64_t> opened = outcome.numbers("open_directory_listing");
  EXPECT_EQ(static_cast<size_t>(std::count(opened.begin(), opened.end(), 1)),
            outcome.count("close_directory_listing"));
}

INSTANTIATE_TEST_SUITE_P(
    Shutdown, ParallelRemovalTest,
    ::testing::Values(
        ParallelRemovalCase{"windows_four_processors", true, 4, [] {}, 1, {}, {}},
        ParallelRemovalCase{"posix_eight_processors", false, 8, [] {}, 1, {}, {}},
        ParallelRemovalCase{"one_processor_keeps_one_thread", false, 1, [] {}, 1, {}, {}, false},
        ParallelRemovalCase{"no_helper_can_start",
                            false,
                            4,
                            [] { fake::fail_always("start_thread", 11); },
                            1,
                            {},
                            {},
                            false},
        ParallelRemovalCase{"links_go_as_links",
                            false,
                            4,
                            [] { add_links_to_outside(u"/t/d40/filelink"); },
                            1,
                            {},
                            {"/outside", "/outside/keep"}},
        ParallelRemovalCase{"read_only_entries",
                            true,
                            4,
                            [] {
                              read_only(u"C:\\t\\d5\\s2\\x4");
                              read_only(u"C:\\t\\d33");
                              read_only(u"C:\\t\\d33\\s9");
                            },
                            1,
                            {},
                            {}},
        ParallelRemovalCase{"posix_directory_without_write_permission",
                            false,
                            4,
                            [] { read_only(u"/t/d12/s0"); },
                            1,
                            {},
                            {}},
        ParallelRemovalCase{"held_file_released_after_two_attempts",
                            true,
                            4,
                            [] { lock_file(u"C:\\t\\d59\\s9\\x8", 2); },
                            3,
                            {},
                            {}},
        ParallelRemovalCase{"held_file_for_good",
                            true,
                            4,
                            [] { lock_file(u"C:\\t\\d20\\s4\\x1", -1); },
                            20,
                            {"C:\\t", "C:\\t\\d20", "C:\\t\\d20\\s4", "C:\\t\\d20\\s4\\x1"},
                            {}},
        ParallelRemovalCase{"directory_that_cannot_be_listed_once",
                            false,
                            4,
                            [] { fake::set_listing_failures(u"/t/d44", 1); },
                            2,
                            {},
                            {}},
        // Slow deletions share each directory's remaining names among the threads; what a
        // shared name leaves is still handled as one thread would.
        ParallelRemovalCase{"slow_deletions_with_links",
                            false,
                            4,
                            [] {
                              sys().microseconds_per_deletion = 1000;
                              add_links_to_outside(u"/t/d40/s1/filelink");
                            },
                            1,
                            {},
                            {"/outside", "/outside/keep"}},
        ParallelRemovalCase{"slow_deletions_with_read_only_and_held_files",
                            true,
                            4,
                            [] {
                              sys().microseconds_per_deletion = 1000;
                              read_only(u"C:\\t\\d5\\s2\\x4");
                              lock_file(u"C:\\t\\d59\\s9\\x8", 2);
                            },
                            3,
                            {},
                            {}}),
    [](const auto &info) { return std::string(info.param.name); });

// A small tree of large files: deletions that take long bring helpers in, which the number of
// entries alone would not.
TEST_F(ShutdownTest, SlowDeletionsOfAFewFilesAreSharedAmongThreads) {
  for (bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "slow deletions" : "quick deletions");
    fake::reset(false);
    sys().processors = 4;
    sys().microseconds_per_deletion = slow ? 1000 : 0;
    fake::add_directory(u"/t");
    fake::add_file(u"/t/main.so", "m");
    fake::add_directory(u"/t/lib");
    for (int i = 0; i < 8; ++i) fake::add_file(u"/t/lib/" + numbered(u"part", i), "p");
    Outcome outcome = fake::run_here([] {
      copy_text(test_run().target_directory, u"/t", PATH_CAPACITY);
      test_run().payload_started = true;
      cleanup(&test_run());
      return 0;
    });
    ASSERT_TRUE(outcome.returned(0)) << outcome;
    EXPECT_TRUE(outcome.violations.empty()) << outcome;
    for (const auto &item : outcome.files)
      EXPECT_TRUE(item.first != "/t" && item.first.rfind("/t/", 0) != 0) << item.first;
    size_t started = outcome.count("start_thread");
    if (slow) {
      EXPECT_GE(started, 1u);
      EXPECT_LT(started, 8u);
    } else {
      EXPECT_EQ(started, 0u);
    }
    EXPECT_EQ(outcome.count("join_thread"), started);
    // Each entry once, the subdirectory's refusal included.
    EXPECT_EQ(outcome.count("delete_listed_file"), 10u);
  }
}

// A console event's handler removes the tree with helpers too, and they have all ended before
// the handler returns.
TEST_F(ShutdownTest, EventsRemovalEndsItsHelpersBeforeTheHandlerReturns) {
  make_large_tree(u"C:\\t", u"\\");
  sys().processors = 4;
  sys().next_child.keeps_running = true;
  Outcome outcome = run_with_an_event_while_the_hosting_instance_runs();
  ASSERT_TRUE(outcome.ended_by_console_event()) << outcome;
  size_t event = index_of(outcome, "console_event");
  size_t returned = index_of(outcome, "handler_returned");
  ASSERT_LT(returned, outcome.calls.size());
  size_t started = 0, joined = 0;
  for (size_t i = event; i < returned; ++i) {
    if (outcome.calls[i].op == "start_thread") ++started;
    if (outcome.calls[i].op == "join_thread") ++joined;
  }
  EXPECT_GE(started, 1u);
  EXPECT_EQ(joined, started);
  EXPECT_EQ(outcome.count("start_thread"), started);
  EXPECT_TRUE(tree_of(outcome).empty());
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
}

// ---- Several cleanup runs at once --------------------------------------------------------------

constexpr int RACE_ROUNDS = 25;

// Guards the list below, since a handler thread may itself start another handler while the main
// thread is adding or joining.
std::mutex handler_threads_lock;
std::vector<std::thread> handler_threads;

// Returns once the new handler has taken its event, so that the calling thread's next steps
// meet it.
void start_handler(uint32_t event) {
  {
    std::lock_guard<std::mutex> guard(handler_threads_lock);
    handler_threads.push_back(fake::fire_console_event_async(static_cast<ConsoleEvent>(event)));
  }
  while (!test_run().console_event_taken) std::this_thread::yield();
}

void join_handlers() {
  // Looks at the list anew after each join, so a handler that was added while another one was
  // being joined is joined too.
  for (;;) {
    std::thread thread;
    {
      std::lock_guard<std::mutex> guard(handler_threads_lock);
      if (handler_threads.empty()) return;
      thread = std::move(handler_threads.back());
      handler_threads.pop_back();
    }
    // Joined without the lock: the thread waited for may need it in start_handler, and both would
    // then wait for each other.
    thread.join();
  }
}

// The main thread's part of a scenario; the handler threads are joined however it ends (giving
// way to their event ends it by an exception of the fake).
int with_handlers_joined(const std::function<int()> &main_thread) {
  try {
    int status = main_thread();
    join_handlers();
    return status;
  } catch (...) {
    // Destroying a std::thread that is still joinable ends the program, so the threads are joined
    // on this way out as well. The exception is then passed on unchanged.
    join_handlers();
    throw;
  }
}

void expect_one_ending_of_the_hosting_instance(const Outcome &outcome, size_t handlers) {
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
  std::vector<uint64_t> waits = outcome.numbers("wait_for_process");
  // However many handlers run, one of them waits out the grace period and terminates the child;
  // the others must not repeat it.
  EXPECT_EQ(std::count(waits.begin(), waits.end(), HOSTING_INSTANCE_GRACE_MS), 1) << outcome;
  EXPECT_EQ(outcome.count("terminate_process"), 1u) << outcome;
  // Also shows that no handler was left stuck behind another.
  EXPECT_EQ(outcome.count("handler_returned"), handlers);
  EXPECT_TRUE(tree_of(outcome).empty()) << joined(tree_of(outcome));
}

TEST_F(ShutdownTest, TwoHandlerThreadsAtOnceEndTheHostingInstanceOnce) {
  make_tree();
  for (int round = 0; round < RACE_ROUNDS; ++round) {
    Outcome outcome = run_isolated([] {
      arm();
      if (!register_console_handling(&test_run())) return -1;
      {
        std::lock_guard<std::mutex> guard(test_run().hosting_instance_lock);
        test_run().hosting_instance = running_child();
      }
      start_handler(0);
      start_handler(2);
      join_handlers();
      return 0;
    });
    ASSERT_TRUE(outcome.returned(0)) << outcome;
    expect_one_ending_of_the_hosting_instance(outcome, 2);
    // Only the main thread closes the handle, after its own wait.
    EXPECT_EQ(outcome.count("close_process"), 0u);
    if (HasFailure()) break;
  }
}

TEST_F(ShutdownTest, MainThreadAndTwoHandlerThreadsNeverShareAClosedHandle) {
  make_tree();
  sys().next_child.keeps_running = true;
  for (int round = 0; round < RACE_ROUNDS; ++round) {
    Outcome outcome = run_isolated([] {
      arm();
      if (!register_console_handling(&test_run())) return -1;
      fake::sys().on_call = [](const fake::Call &call) {
        if (call.op == "wait_for_process" && call.number == WAIT_WITHOUT_LIMIT) {
          start_handler(0);
          start_handler(6);
        }
      };
      return with_handlers_joined([] { return start_hosting_instance(&test_run()); });
    });
    ASSERT_TRUE(outcome.ended_by_console_event()) << outcome;
    expect_one_ending_of_the_hosting_instance(outcome, 2);
    EXPECT_EQ(outcome.count("close_process"), 1u);
    if (HasFailure()) break;
  }
}

TEST_F(ShutdownTest, HostingInstanceEndingDuringTheGraceIsNotClosedUnderTheWaitingHandler) {
  make_tree();
  sys().next_child = fake::ChildScript{4, true, true};
  Outcome outcome = run_isolated([] {
    arm();
    if (!register_console_handling(&test_run())) return -1;
    fake::sys().on_call = [](const fake::Call &call) {
      if (call.op == "wait_for_process" && call.number == WAIT_WITHOUT_LIMIT) start_handler(0);
    };
    return with_handlers_joined([] { return start_hosting_instance(&test_run()); });
  });
  ASSERT_TRUE(outcome.ended_by_console_event()) << outcome;
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
  EXPECT_EQ(outcome.numbers("wait_for_process"),
            (std::vector<uint64_t>{WAIT_WITHOUT_LIMIT, HOSTING_INSTANCE_GRACE_MS}));
  EXPECT_EQ(outcome.count("terminate_process"), 0u);
  EXPECT_EQ(outcome.count("close_process"), 1u);
  EXPECT_TRUE(tree_of(outcome).empty()) << joined(tree_of(outcome));
}

// A handler that starts at a chosen call of the main thread or of the first handler.
struct LateEventCase {
  const char *name;
  // Taken together with the number: the late event comes at the first call that matches both.
  std::string op;
  uint64_t number;
  bool ends_hosting_instance;  // whether any run still waits for and terminates it
};

class LateEventTest : public ShutdownTest, public ::testing::WithParamInterface<LateEventCase> {};

TEST_P(LateEventTest, UsesTheHandleOnlyWhileItIsOpen) {
  const LateEventCase &row = GetParam();
  make_tree();
  sys().next_child.keeps_running = row.ends_hosting_instance;
  Outcome outcome = run_isolated([&row] {
    arm();
    if (!register_console_handling(&test_run())) return -1;
    fake::sys().on_call = [&row](const fake::Call &call) {
      static bool first_fired = false;
      static bool late_fired = false;
      if (row.ends_hosting_instance && !first_fired && call.op == "wait_for_process" &&
          call.number == WAIT_WITHOUT_LIMIT) {
        first_fired = true;
        start_handler(0);
        return;
      }
      if (late_fired || call.op != row.op || call.number != row.number) return;
      late_fired = true;
      start_handler(2);
    };
    return with_handlers_joined([] { return start_hosting_instance(&test_run()); });
  });
  // However late the event, once it is taken its ending is the only one.
  ASSERT_TRUE(outcome.ended_by_console_event()) << outcome;
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
  EXPECT_EQ(outcome.count("close_process"), 1u);
  std::vector<uint64_t> waits = outcome.numbers("wait_for_process");
  EXPECT_EQ(std::count(waits.begin(), waits.end(), HOSTING_INSTANCE_GRACE_MS),
            row.ends_hosting_instance ? 1 : 0);
  EXPECT_EQ(outcome.count("terminate_process"), row.ends_hosting_instance ? 1u : 0u);
  EXPECT_TRUE(tree_of(outcome).empty()) << joined(tree_of(outcome));
}

INSTANTIATE_TEST_SUITE_P(
    Shutdown, LateEventTest,
    ::testing::Values(LateEventCase{"while_the_exit_code_is_read", "get_process_exit_code", 0,
                                    false},
                      LateEventCase{"as_the_handle_is_closed", "close_process", 9000, false},
                      LateEventCase{"during_the_main_threads_removal", "query_path_kind", 0, false},
                      LateEventCase{"during_the_first_handlers_grace", "wait_for_process",
                                    HOSTING_INSTANCE_GRACE_MS, true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- A console event before the application runs ----------------------------------------------

const std::string RUN_TARGET = "C:\\Users\\u\\AppData\\Local\\Temp\\onefile_732_123456_IQHFT9HQGrI";

// A whole launcher run; the event is taken at the given call of the main thread.
struct EarlyEventCase {
  const char *name;
  std::string op;
  // Counted from 1 among the calls with this name.
  int occurrence;
  size_t files_opened;  // the walk stops at the next file or chunk after the event
  // The whole payload takes five writes, one for each small file and two for big.bin. An event at
  // the third write comes with the first chunk of big.bin, so 3 files are open or done, 3 chunks
  // are written and the rest is dropped.
  size_t chunks_written;
  bool hosting_instance_started;
};

class EarlyEventTest : public ShutdownTest, public ::testing::WithParamInterface<EarlyEventCase> {};

TEST_P(EarlyEventTest, StopsTheRunRemovesTheDirectoryAndEndsAsTheEventDemands) {
  const EarlyEventCase &row = GetParam();
  sys().token_seed_relative_to_address = true;
  sys().token_seed = 732 ^ 1;
  Blob blob;
  // main.dll, a.txt, big.bin in two chunks, z.txt.
  blob.file(u"main.dll", "MAIN")
      .file(u"data\\a.txt", "alpha")
      .file(u"data\\big.bin", fake::noise(40000, 3));
  blob.file(u"data\\z.txt", "zeta");
  sys().payload = blob.bytes();
  sys().next_child.keeps_running = row.hosting_instance_started;
  Outcome outcome = run_isolated(
      [&row] {
        fake::sys().on_call = [&row](const fake::Call &call) {
          static int seen = 0;
          if (call.op == row.op && ++seen == row.occurrence) start_handler(0);
        };
        return with_handlers_joined([] { return run_launcher(&test_run()); });
      },
      [] { fake::note("target", test_run().target_directory); });
  ASSERT_EQ(outcome.note("target"), RUN_TARGET);
  ASSERT_TRUE(outcome.ended_by_console_event()) << outcome;
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.count("handler_returned"), 1u);
  size_t event = index_of(outcome, "console_event");
  ASSERT_LT(event, outcome.calls.size());
  for (const char *op :
       {"create_directory", "open_file_for_writing", "write_file", "start_child_process"})
    EXPECT_EQ(index_of(outcome, op, event), outcome.calls.size()) << op << " after the event";
  EXPECT_EQ(outcome.count("open_file_for_writing"), row.files_opened);
  EXPECT_EQ(outcome.count("write_file"), row.chunks_written);
  EXPECT_EQ(outcome.count("close_file"), row.files_opened);
  EXPECT_EQ(outcome.count("start_child_process"), row.hosting_instance_started ? 1u : 0u);
  EXPECT_EQ(outcome.count("terminate_process"), row.hosting_instance_started ? 1u : 0u);
  EXPECT_FALSE(outcome.has(RUN_TARGET));
  EXPECT_EQ(paths_below(outcome, RUN_TARGET), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    Shutdown, EarlyEventTest,
    ::testing::Values(
        EarlyEventCase{"as_the_handler_is_registered", "register_console_control_handler", 1, 0, 0,
                       false},
        EarlyEventCase{"as_the_first_file_is_opened", "open_file_for_writing", 1, 1, 0, false},
        EarlyEventCase{"between_two_chunks_of_a_file", "write_file", 3, 3, 3, false},
        EarlyEventCase{"as_the_last_file_is_closed", "close_file", 4, 4, 5, false},
        EarlyEventCase{"before_the_hosting_instance_starts", "split_own_command_line", 1, 4, 5,
                       false},
        EarlyEventCase{"as_the_hosting_instance_starts", "start_child_process", 1, 4, 5, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A failure's removal and an event's own never work on the tree at once: the event that arrives
// while the failure removes the directory waits for that removal, finds nothing left, and its
// ending is the run's; the failure's message stays the only output.
TEST_F(ShutdownTest, EventDuringAFailuresRemovalWaitsForItAndEndsTheRun) {
  sys().token_seed_relative_to_address = true;
  sys().token_seed = 732 ^ 1;
  Blob blob;
  blob.file(u"main.dll", "MAIN")
      .file(u"data\\a.txt", "alpha")
      .file(u"data\\big.bin", fake::noise(40000, 3));
  sys().payload = blob.bytes();
  fake::fail("write_file", 3, 112);
  Outcome outcome = run_isolated(
      [] {
        fake::sys().on_call = [](const fake::Call &call) {
          static bool started = false;
          if (call.op == "query_path_kind" && fake::utf16(call.text) == fake::utf16(RUN_TARGET) &&
              !started) {
            started = true;
            start_handler(0);
          }
        };
        return with_handlers_joined([] { return run_launcher(&test_run()); });
      },
      [] { fake::note("target", test_run().target_directory); });
  ASSERT_EQ(outcome.note("target"), RUN_TARGET);
  ASSERT_TRUE(outcome.ended_by_console_event()) << outcome;
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
  EXPECT_EQ(outcome.err,
            "Error, couldn't unpack file to target path. ([Error 112] There is not enough space "
            "on the disk.)\n");
  EXPECT_FALSE(outcome.has(RUN_TARGET));
  size_t event = index_of(outcome, "console_event");
  ASSERT_LT(event, outcome.calls.size());
  // The failure's attempt deleted everything before the event's began, and neither paused.
  size_t second_attempt = index_of(outcome, "query_path_kind", event + 1, RUN_TARGET);
  ASSERT_LT(second_attempt, outcome.calls.size()) << outcome;
  EXPECT_EQ(count_between(outcome, "remove_directory", event, second_attempt, RUN_TARGET), 1u);
  EXPECT_EQ(outcome.count("sleep_milliseconds"), 0u);
}

// The writing thread holds the open file while a second thread decodes ahead: an event between
// two chunks still stops the walk at the next chunk, with that file closed, and the directory goes.
TEST_F(ShutdownTest, EventWhileASecondThreadDecodesStopsTheWalkAtTheNextChunk) {
  sys().token_seed_relative_to_address = true;
  sys().token_seed = 732 ^ 1;
  sys().processors = 2;
  Blob blob;
  // Incompressible, so that the stream is large enough for a second thread.
  blob.file(u"main.dll", "MAIN").file(u"data\\big.bin", fake::noise(SECOND_THREAD_MIN_STREAM, 3));
  sys().payload = blob.bytes();
  Outcome outcome = run_isolated(
      [] {
        fake::sys().on_call = [](const fake::Call &call) {
          static int seen = 0;
          if (call.op == "write_file" && ++seen == 10) start_handler(0);
        };
        return with_handlers_joined([] { return run_launcher(&test_run()); });
      },
      [] { fake::note("target", test_run().target_directory); });
  ASSERT_EQ(outcome.note("target"), RUN_TARGET);
  ASSERT_TRUE(outcome.ended_by_console_event()) << outcome;
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.count("start_thread"), 1u) << "the stream was decoded on the writing thread";
  size_t event = index_of(outcome, "console_event");
  ASSERT_LT(event, outcome.calls.size());
  for (const char *op : {"open_file_for_writing", "write_file", "start_child_process"})
    EXPECT_EQ(index_of(outcome, op, event), outcome.calls.size()) << op << " after the event";
  EXPECT_EQ(outcome.count("open_file_for_writing"), 2u);
  EXPECT_EQ(outcome.count("write_file"), 10u);
  EXPECT_EQ(outcome.count("close_file"), 2u);
  EXPECT_FALSE(outcome.has(RUN_TARGET));
}

// ---- The wait for the hosting instance ----------------------------------------------------------

TEST_F(ShutdownTest, FailedWaitIsReportedAndLeavesTheApplicationItsDirectory) {
  make_tree();
  sys().next_child.keeps_running = true;
  fake::fail("wait_for_process", 1, 6);
  Outcome outcome = run_isolated([] {
    arm();
    return start_hosting_instance(&test_run());
  });
  ASSERT_TRUE(outcome.exited_with(2)) << outcome;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Error, couldn't wait for child ([Error 6] The handle is invalid.)\n");
  EXPECT_EQ(outcome.count("get_process_exit_code"), 0u);
  EXPECT_EQ(outcome.count("terminate_process"), 0u);
  EXPECT_EQ(outcome.count("query_path_kind"), 0u);
  EXPECT_EQ(tree_of(outcome).size(), 7u);
}

}  // namespace
}  // namespace unit
