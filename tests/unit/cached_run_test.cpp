// The cached mode and the removal of leftovers on the fake: publishing by rename, the warm start
// that writes nothing, the run that loses the race, damaged directories, other versions, and the
// sweep of killed runs' directories, with the marks deciding what is in use.
#include <functional>

#include "cache/cached_run.h"
#include "cache/leftovers.h"
#include "launcher/launcher_main.h"
#include "tests/unit/unit_support.h"

namespace unit {
namespace {

// Each test fills the fake's state through sys() with a payload, a cache stamp and files already
// on disk, runs the whole launcher through run_launcher, and then reads only the returned Outcome:
// the calls made, their order and the files left. State has to be in place before the run, and
// directories have to be added before their time or mark is changed. CACHE builds UTF-16 paths for
// the fake, while CACHE_TEXT and PUBLISHED are the same places as byte strings, for comparison
// with the outcome. The last part leaves the cached mode and checks which run directories in the
// temporary directory may be swept.
const std::u16string CACHE = u"C:\\Users\\u\\AppData\\Local\\Ombrix";
const std::string CACHE_TEXT = "C:\\Users\\u\\AppData\\Local\\Ombrix";
// The key of the stamp below: its digest's first 16 bytes, 0x00 to 0x0f.
const std::string KEY = "000102030405060708090a0b0c0d0e0f";
// The same form as KEY, 32 hexadecimal digits, but a different value, so a directory named with it
// passes for another version of the same application.
const std::string OTHER_KEY = "ffeeddccbbaa99887766554433221100";
const std::string PUBLISHED = CACHE_TEXT + "\\app-" + KEY;

class CachedRunTest : public FakeTest {};

// Builds a full-size stamp in cached mode. The name has to fit behind CACHE_STAMP_NAME_OFFSET,
// since the writes are not bounds-checked.
std::string stamp(const std::u16string &name) {
  // Whatever is not written below stays zero, including all bytes after the name; an empty name
  // leaves the whole name field zero.
  std::string bytes(CACHE_STAMP_BYTES, '\0');
  bytes[CACHE_STAMP_MODE_OFFSET] = static_cast<char>(CACHE_MODE_CACHED);
  // Byte i gets the value i, which is why the first 16 bytes spell KEY in hexadecimal.
  for (size_t i = 0; i < CACHE_DIGEST_BYTES; ++i)
    bytes[CACHE_STAMP_DIGEST_OFFSET + i] = static_cast<char>(i);
  for (size_t i = 0; i < name.size(); ++i) {
    // Each UTF-16 unit is stored low byte first: u'a' (0x0061) becomes 61 00.
    bytes[CACHE_STAMP_NAME_OFFSET + 2 * i] = static_cast<char>(name[i] & 0xFF);
    bytes[CACHE_STAMP_NAME_OFFSET + 2 * i + 1] = static_cast<char>(name[i] >> 8);
  }
  return bytes;
}

// Puts one file at the root and one in each of two directories, with sizes 4, 2 and 3. The exit
// code 7 lets a test tell the application's own result from a plain 0.
void cached_setup() {
  Blob blob;
  blob.file(u"main.dll", "MAIN").file(u"lib\\a.pyd", "AA").file(u"data\\b.txt", "BBB");
  sys().payload = blob.bytes();
  sys().cache_stamp = stamp(u"app");
  sys().user_cache_directory = u"C:\\Users\\u\\AppData\\Local";
  sys().next_child.exit_code = 7;
}

// The identity record as a published directory's first run writes it beside the directory,
// encoded here on its own: 64-bit little-endian magic, then size, modification, change and file
// id of each table file in table order, then the checksum.
std::string identity_record(const std::vector<std::pair<std::u16string, uint64_t>> &files) {
  std::string bytes;
  uint64_t checksum = 0;
  const auto put = [&](uint64_t value, bool counted) {
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>(value >> (8 * i));
    if (!counted) return;
    checksum ^= value;
    checksum *= 0x9E3779B97F4A7C15ull;
    checksum ^= checksum >> 29;
  };
  put(0x31444958524d4f4full, true);
  for (const auto &file : files) {
    fake::Node &node = sys().files[file.first];
    for (uint64_t value : {uint64_t{node.content.size()}, node.writes, node.writes, file.second})
      put(value, true);
  }
  put(checksum, false);
  return bytes;
}

std::u16string record_name(uint64_t directory_id) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(directory_id));
  return u".files-" + fake::utf16(digits);
}

// A published directory as a first run leaves it: the tree (names below the directory, each
// beginning with the separator, in table order), and its record beside it. Ids are given here,
// so that a test can name the record.
uint64_t add_published_files(const std::u16string &directory,
                             const std::vector<std::pair<std::u16string, std::string>> &contents,
                             const std::u16string &separator) {
  static uint64_t next_id = 500;
  fake::add_directories(directory);
  uint64_t directory_id = ++next_id;
  sys().files[directory].file_id = directory_id;
  std::vector<std::pair<std::u16string, uint64_t>> files;
  for (const auto &file : contents) {
    fake::add_directories(directory + file.first.substr(0, file.first.rfind(separator)));
    fake::add_file(directory + file.first, file.second);
    sys().files[directory + file.first].file_id = ++next_id;
    files.emplace_back(directory + file.first, next_id);
  }
  fake::add_file(directory + record_name(directory_id), identity_record(files));
  return directory_id;
}

uint64_t add_published(const std::u16string &directory, const std::u16string &separator = u"\\") {
  return add_published_files(directory,
                             {{separator + u"main.dll", "MAIN"},
                              {separator + u"lib" + separator + u"a.pyd", "AA"},
                              {separator + u"data" + separator + u"b.txt", "BBB"}},
                             separator);
}

Outcome run_launcher() {
  return run_isolated([] { return run_launcher(&test_run()); },
                      [] { fake::note("target", test_run().target_directory); });
}

// The names in the cache folder: its directories, or (records) the identity records beside them.
std::vector<std::string> names_in_cache(const Outcome &outcome, bool records = false) {
  std::vector<std::string> names;
  for (const std::string &path : paths_below(outcome, CACHE_TEXT + "\\"))
    if (path.find('\\', CACHE_TEXT.size() + 1) == std::string::npos &&
        (path.find(".files-") != std::string::npos) == records)
      names.push_back(path.substr(CACHE_TEXT.size() + 1));
  return names;
}

TEST_F(CachedRunTest, FirstRunUnpacksBesideThePublishedNameAndRenamesIntoPlace) {
  cached_setup();
  Outcome outcome = run_launcher();
  ASSERT_TRUE(outcome.returned(7)) << outcome;
  std::vector<std::string> renamed = outcome.texts("rename_directory");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].rfind(PUBLISHED + ".new_732_", 0), 0u) << renamed[0];
  EXPECT_EQ(outcome.texts("open_file_for_writing").front(), renamed[0] + "\\main.dll");
  EXPECT_EQ(outcome.content(PUBLISHED + "\\data\\b.txt"), "BBB");
  // Nothing is removed at the end, and nothing but the published directory stays, with its
  // record beside it, written before the rename.
  EXPECT_EQ(outcome.count("delete_file"), 0u);
  EXPECT_EQ(names_in_cache(outcome), std::vector<std::string>{"app-" + KEY});
  std::vector<std::string> records = names_in_cache(outcome, true);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rfind("app-" + KEY + ".files-", 0), 0u) << records[0];
  EXPECT_LT(index_of(outcome, "open_file_for_writing", 0, CACHE_TEXT + "\\" + records[0]),
            index_of(outcome, "rename_directory"));
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
}

// A cache folder whose file system refuses a write (full): one warning that names the folder
// and the file, the unfinished copy removed, and the run goes on from the temporary directory,
// which goes at its end; nothing stays in the cache.
TEST_F(CachedRunTest, WriteThatTheCacheRefusesGoesOnFromTheTemporaryDirectory) {
  cached_setup();
  fake::fail("write_file", 1, 112);
  Outcome outcome = run_launcher();
  ASSERT_TRUE(outcome.returned(7)) << outcome;
  const std::string start = "Warning, couldn't use the cache directory '" + CACHE_TEXT +
                            "': couldn't write '" + PUBLISHED + ".new_732_";
  const std::string end =
      "\\main.dll' ([Error 112] There is not enough space on the disk.); the application runs "
      "from a temporary directory.\n";
  EXPECT_EQ(outcome.err.rfind(start, 0), 0u) << outcome.err;
  ASSERT_GE(outcome.err.size(), end.size());
  EXPECT_EQ(outcome.err.substr(outcome.err.size() - end.size()), end) << outcome.err;
  EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line";
  const std::string target = outcome.note("target");
  EXPECT_EQ(target.rfind("C:\\Users\\u\\AppData\\Local\\Temp\\onefile_732_", 0), 0u) << target;
  EXPECT_EQ(outcome.count("start_child_process"), 1u);
  EXPECT_FALSE(outcome.has(target)) << "removed at the end as a temporary run directory";
  EXPECT_TRUE(names_in_cache(outcome).empty()) << names_in_cache(outcome)[0];
  EXPECT_TRUE(names_in_cache(outcome, true).empty());
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
}

// The unfinished copy in the cache goes through its claim; only then is the claim given up, and
// the temporary directory claimed afresh.
TEST_F(CachedRunTest, RunThatLeavesTheCacheGivesUpItsClaimBeforeTheTemporaryOneIsMade) {
  cached_setup();
  fake::fail("write_file", 1, 112);
  Outcome outcome = run_launcher();
  ASSERT_TRUE(outcome.returned(7)) << outcome;
  std::vector<std::string> claimed = outcome.texts("claim_run_directory");
  ASSERT_EQ(claimed.size(), 2u);
  EXPECT_EQ(claimed[0].rfind(PUBLISHED + ".new_732_", 0), 0u) << claimed[0];
  EXPECT_EQ(outcome.texts("release_run_directory"), std::vector<std::string>{claimed[0]});
  size_t removed = index_of(outcome, "remove_directory", 0, claimed[0]);
  size_t released = index_of(outcome, "release_run_directory");
  size_t second_claim = index_of(outcome, "claim_run_directory", 0, claimed[1]);
  EXPECT_LT(removed, released);
  EXPECT_LT(released, second_claim);
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
}

// The directory a first run unpacks into is claimed as a temporary run's is: a claim that fails
// is tried once more after the directories above it are made; one that fails again is the cache
// folder's refusal, which one warning names, and the run goes on from the temporary directory.
struct UnpackingClaimCase {
  const char *name;
  int failing_claims;
  bool publishes;
};

class UnpackingClaimTest : public CachedRunTest,
                           public ::testing::WithParamInterface<UnpackingClaimCase> {};

TEST_P(UnpackingClaimTest, IsTriedOnceMoreThenLeavesTheCache) {
  const UnpackingClaimCase &row = GetParam();
  cached_setup();
  for (int nth = 1; nth <= row.failing_claims; ++nth) fake::fail("claim_run_directory", nth, 5);
  Outcome outcome = run_launcher();
  ASSERT_TRUE(outcome.returned(7)) << outcome;
  std::vector<std::string> claims = outcome.texts("claim_run_directory");
  ASSERT_GE(claims.size(), 2u) << outcome;
  EXPECT_EQ(claims[0].rfind(PUBLISHED + ".new_732_", 0), 0u) << claims[0];
  EXPECT_EQ(claims[1], claims[0]);
  if (row.publishes) {
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(claims.size(), 2u);
    EXPECT_EQ(outcome.content(PUBLISHED + "\\main.dll"), "MAIN");
    EXPECT_EQ(names_in_cache(outcome), std::vector<std::string>{"app-" + KEY});
  } else {
    EXPECT_EQ(outcome.err, "Warning, couldn't use the cache directory '" + CACHE_TEXT +
                               "': couldn't make '" + claims[0] +
                               "' ([Error 5] Access is denied.); the application runs from a "
                               "temporary directory.\n");
    const std::string target = outcome.note("target");
    EXPECT_EQ(claims, (std::vector<std::string>{claims[0], claims[0], target}));
    EXPECT_EQ(target.rfind("C:\\Users\\u\\AppData\\Local\\Temp\\onefile_732_", 0), 0u) << target;
    EXPECT_FALSE(outcome.has(target)) << "removed at the end as a temporary run directory";
    EXPECT_TRUE(names_in_cache(outcome).empty()) << names_in_cache(outcome)[0];
  }
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
}

INSTANTIATE_TEST_SUITE_P(
    CachedRun, UnpackingClaimTest,
    ::testing::Values(UnpackingClaimCase{"failing_once", 1, true},
                      UnpackingClaimCase{"failing_again_after_the_parents_are_made", 2, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A cache folder that cannot be found, made or used: one warning line with the reason, and the
// run goes on from the temporary directory; nothing is made in the cache.
struct UnusableCacheCase {
  const char *name;
  std::function<void()> arrange;
  std::string reason;  // "" for the folder that cannot be found
};

class UnusableCacheTest : public CachedRunTest,
                          public ::testing::WithParamInterface<UnusableCacheCase> {};

TEST_P(UnusableCacheTest, GoesOnFromTheTemporaryDirectoryAfterOneWarning) {
  const UnusableCacheCase &row = GetParam();
  cached_setup();
  row.arrange();
  Outcome outcome = run_launcher();
  ASSERT_TRUE(outcome.returned(7)) << outcome;
  std::string folder = fake::utf8(sys().user_cache_directory) + "\\Ombrix";
  std::string expected =
      row.reason.empty()
          ? "Warning, couldn't find the user's cache folder; the application runs from a "
            "temporary directory.\n"
          : "Warning, couldn't use the cache directory '" + folder + "': " + row.reason +
                "; the application runs from a temporary directory.\n";
  EXPECT_EQ(outcome.err, expected);
  const std::string target = outcome.note("target");
  EXPECT_EQ(target.rfind("C:\\Users\\u\\AppData\\Local\\Temp\\onefile_732_", 0), 0u) << target;
  EXPECT_FALSE(outcome.has(target));
  EXPECT_EQ(outcome.count("rename_directory"), 0u);
  for (const std::string &path : outcome.texts("open_file_for_writing"))
    EXPECT_EQ(path.rfind(target, 0), 0u) << path;
}

INSTANTIATE_TEST_SUITE_P(
    CachedRun, UnusableCacheTest,
    ::testing::Values(
        UnusableCacheCase{"no_cache_folder", [] { sys().user_cache_directory.clear(); }, ""},
        UnusableCacheCase{"a_file_at_its_name", [] { fake::add_file(CACHE, "x"); },
                          "it is not a directory"},
        UnusableCacheCase{"open_to_others",
                          [] {
                            fake::add_directory(CACHE);
                            sys().files[CACHE].foreign = true;
                          },
                          "others can read it"},
        UnusableCacheCase{"a_folder_on_the_way_that_cannot_be_made",
                          [] {
                            sys().user_cache_directory = u"C:\\Users\\u\\Missing";
                            fake::fail("create_directory", 1, 5);
                          },
                          "couldn't make 'C:\\Users\\u\\Missing' ([Error 5] Access is denied.)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CachedRunTest, WarmRunWritesNothingAndMarksTheDirectoryForTheApplication) {
  cached_setup();
  add_published(CACHE + u"\\app-" + fake::utf16(KEY));
  fake::add_library(CACHE + u"\\app-" + fake::utf16(KEY) + u"\\main.dll", fake::Library{true, 7});
  Outcome outcome = run_launcher();
  ASSERT_TRUE(outcome.returned(7)) << outcome;
  EXPECT_EQ(outcome.note("target"), PUBLISHED);
  for (const char *op : {"open_file_for_writing", "create_directory", "rename_directory",
                         "delete_file", "remove_directory"})
    EXPECT_EQ(outcome.count(op), 0u) << op;
  // One identity query per file, then the mark (inherited) before the application starts.
  EXPECT_EQ(outcome.count("query_tree_file"), 3u);
  EXPECT_EQ(outcome.texts("mark_directory_in_use"), std::vector<std::string>{PUBLISHED});
  EXPECT_EQ(outcome.numbers("mark_directory_in_use"), std::vector<uint64_t>{1});
  EXPECT_LT(index_of(outcome, "mark_directory_in_use"),
            index_of(outcome, "call_application_entry"));
  // Held until the process ends, which is the application's: no second process.
  EXPECT_EQ(outcome.count("release_directory_mark"), 0u);
  EXPECT_EQ(outcome.count("call_application_entry"), 1u);
  EXPECT_EQ(outcome.count("start_child_process"), 0u);
}

// A warm start hosts the application in the launcher's own process; the values it is given are
// those a hosting instance of the first run is given.
class WarmStartTest : public CachedRunTest, public ::testing::WithParamInterface<bool> {};

struct HostedRun {
  Outcome outcome;
  std::vector<std::string> arguments;  // what the application's process got
  std::map<std::string, std::string> environment;
};

HostedRun run_cached(bool windows, bool published) {
  fake::reset(windows);
  reset_process_state();
  cached_setup();
  if (!windows) sys().user_cache_directory = u"/home/u/.cache";
  sys().arguments = {sys().executable, u"app", u"", u"two words", u"\"q\""};
  std::u16string directory = sys().user_cache_directory + (windows ? u"\\Ombrix" : u"/ombrix");
  if (!windows) fake::add_directories(directory);
  std::u16string separator = windows ? u"\\" : u"/";
  std::u16string published_directory = directory + separator + u"app-" + fake::utf16(KEY);
  if (published) add_published(published_directory, separator);
  fake::add_library(published_directory + separator + u"main.dll", fake::Library{true, 7});
  HostedRun run;
  run.outcome = run_launcher();
  run.arguments = run.outcome.texts(published ? "entry_argument" : "child_argument");
  run.environment = run.outcome.environment;
  reset_process_state();
  return run;
}

TEST_P(WarmStartTest, HostsTheApplicationInItsOwnProcessWithTheFirstRunsValues) {
  bool windows = GetParam();
  HostedRun first = run_cached(windows, false);
  ASSERT_TRUE(first.outcome.returned(7)) << first.outcome;
  // Without a child the first run would have no child arguments, and the comparison below would
  // have nothing to compare against.
  ASSERT_EQ(first.outcome.count("start_child_process"), 1u);
  HostedRun warm = run_cached(windows, true);
  ASSERT_TRUE(warm.outcome.returned(7)) << warm.outcome;

  // No second process, no console handler of the launcher's: the hosting instance's handling.
  for (const char *op : {"start_child_process", "register_console_control_handler"})
    EXPECT_EQ(warm.outcome.count(op), 0u) << op;
  // The console handling has to be in place before loading, because a library's code can run as
  // soon as it is loaded.
  EXPECT_LT(index_of(warm.outcome, "take_hosting_console_handling"),
            index_of(warm.outcome, "load_library"));
  EXPECT_EQ(warm.outcome.texts("add_library_directory"),
            std::vector<std::string>{warm.outcome.note("target")});

  // What start_child_process was given, but the empty argument, which never reaches a hosting
  // instance (POSIX leaves it out, the quoted Windows line makes nothing of it).
  std::vector<std::string> hosted;
  for (const std::string &argument : first.arguments)
    if (!argument.empty()) hosted.push_back(argument);
  EXPECT_EQ(warm.arguments, hosted);
  for (const char *name :
       {"OMBRIX_ONEFILE_DIRECTORY", "OMBRIX_ORIGINAL_ARGV0", "OMBRIX_ONEFILE_PARENT"}) {
    // operator[] adds an empty value for a missing name, so two missing variables would compare
    // equal; the check for an empty value below rules that out.
    EXPECT_EQ(warm.environment[name], first.environment[name]) << name;
    EXPECT_FALSE(warm.environment[name].empty()) << name;
  }
  // Values of the run: made anew for each run, in the same form.
  for (const char *name : {"OMBRIX_ONEFILE_TIME_US", "OMBRIX_ONEFILE_RANDOM"})
    EXPECT_EQ(warm.environment[name].size(), first.environment[name].size()) << name;
  // Only the presence of this variable is compared, not its value.
  EXPECT_EQ(warm.environment.count("OMBRIX_ONEFILE_START"),
            first.environment.count("OMBRIX_ONEFILE_START"));
}

INSTANTIATE_TEST_SUITE_P(CachedRun, WarmStartTest, ::testing::Values(true, false),
                         [](const auto &info) {
                           return std::string(info.param ? "windows" : "posix");
                         });

// One leftover is enough to change the path: the application goes to a child process, and the
// launcher stays behind to remove the other version. The published copy is still used as it is, so
// no file is opened for writing.
TEST_F(CachedRunTest, WarmRunWithLeftoversStartsAHostingInstanceAndThenRemovesThem) {
  cached_setup();
  std::u16string published = CACHE + u"\\app-" + fake::utf16(KEY);
  std::u16string other = CACHE + u"\\app-" + fake::utf16(OTHER_KEY);
  add_published(published);
  add_published(other);
  Outcome outcome = run_launcher();
  ASSERT_TRUE(outcome.returned(7)) << outcome;
  EXPECT_EQ(outcome.count("call_application_entry"), 0u);
  EXPECT_FALSE(outcome.has(fake::utf8(other)));
  // Removal begins only after the child has been started, so it does not delay the application.
  EXPECT_GT(index_of(outcome, "take_directory_for_removal"),
            index_of(outcome, "start_child_process"));
  EXPECT_EQ(outcome.count("open_file_for_writing"), 0u);
}

// A directory made by another run while this one was starting would be kept from a sweep only by
// this process's mark (the check does not read the mappings of processes older than a directory):
// the application runs in a hosting instance, a process of its own.
TEST_F(CachedRunTest, WarmRunOlderThanItsDirectoryStartsAHostingInstance) {
  cached_setup();
  std::u16string published = CACHE + u"\\app-" + fake::utf16(KEY);
  add_published(published);
  sys().made_after_start.insert(published);
  Outcome outcome = run_launcher();
  ASSERT_TRUE(outcome.returned(7)) << outcome;
  EXPECT_EQ(outcome.count("call_application_entry"), 0u);
  EXPECT_EQ(outcome.count("start_child_process"), 1u);
  EXPECT_EQ(outcome.texts("started_before_directory"), std::vector<std::string>{PUBLISHED});
  for (const char *op : {"open_file_for_writing", "create_directory", "rename_directory"})
    EXPECT_EQ(outcome.count(op), 0u) << op;
}

struct DamageCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char *name;
  // Receives the published directory's path and changes the fake's files below it.
  std::function<void(const std::u16string &)> damage;
};

class DamageTest : public CachedRunTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamageTest, IsSetAsideAndReplacedBeforeTheApplicationStarts) {
  cached_setup();
  std::u16string published = CACHE + u"\\app-" + fake::utf16(KEY);
  add_published(published);
  // Has to follow add_published, which would otherwise put the damaged files back.
  GetParam().damage(published);
  Outcome outcome = run_launcher();
  ASSERT_TRUE(outcome.returned(7)) << outcome;
  EXPECT_EQ(outcome.content(PUBLISHED + "\\main.dll"), "MAIN");
  EXPECT_EQ(outcome.content(PUBLISHED + "\\lib\\a.pyd"), "AA");
  EXPECT_EQ(outcome.content(PUBLISHED + "\\data\\b.txt"), "BBB");
  // The directory set aside is gone as well by the end of the run.
  EXPECT_EQ(names_in_cache(outcome), std::vector<std::string>{"app-" + KEY});
  EXPECT_LT(index_of(outcome, "rename_directory"), index_of(outcome, "start_child_process"));
}

INSTANTIATE_TEST_SUITE_P(
    CachedRun, DamageTest,
    ::testing::Values(
        DamageCase{"file_missing",
                   [](const std::u16string &d) { fake::remove(d + u"\\lib\\a.pyd"); }},
        DamageCase{"file_too_short",
                   [](const std::u16string &d) { fake::add_file(d + u"\\data\\b.txt", "B"); }},
        DamageCase{"file_too_long",
                   [](const std::u16string &d) { fake::add_file(d + u"\\main.dll", "MAINX"); }},
        DamageCase{"main_library_missing",
                   [](const std::u16string &d) { fake::remove(d + u"\\main.dll"); }},
        // The files in place, but found through a link: never followed.
        DamageCase{"directory_replaced_by_a_link",
                   [](const std::u16string &d) {
                     // The file behind the link has the right name and the right size of 2 bytes,
                     // so only the link itself gives the damage away.
                     fake::add_directories(u"C:\\elsewhere");
                     fake::add_file(u"C:\\elsewhere\\a.pyd", "AA");
                     // The real directory has to give up its name before the link can take it.
                     fake::remove(d + u"\\lib\\a.pyd");
                     fake::remove(d + u"\\lib");
                     fake::add_directory_link(d + u"\\lib", u"C:\\elsewhere");
                   }}),
    [](const auto &info) { return std::string(info.param.name); });

// A tree of many files: main.dll, then files "\\d<k>\\f<i>" of distinct sizes, forty to a
// directory, in the payload's table and published with its record.
std::vector<std::pair<std::u16string, std::string>> many_files(size_t count) {
  std::vector<std::pair<std::u16string, std::string>> files = {{u"\\main.dll", "MAIN"}};
  for (size_t i = 1; i < count; ++i)
    files.emplace_back(u"\\d" + fake::utf16(std::to_string(i / 40)) + u"\\f" +
                           fake::utf16(std::to_string(i)),
                       std::string(i % 7 + 1, 'x'));
  return files;
}

void many_files_setup(const std::vector<std::pair<std::u16string, std::string>> &files,
                      bool published) {
  cached_setup();
  Blob blob;
  for (const auto &file : files) blob.file(file.first.substr(1), file.second);
  sys().payload = blob.bytes();
  if (published) add_published_files(fake::utf16(PUBLISHED), files, u"\\");
}

// Above a threshold of files the check of a published directory runs on as many threads as
// there are processors: the outcome is the one thread's, whichever thread meets a difference.
struct ManyFilesCase {
  const char *name;
  size_t files;
  unsigned processors;
  size_t damaged;  // the index of the file grown by one byte; 0 for none
  bool threads_fail;
  size_t threads_started;  // over the whole run
  bool queries_scale = true;
};

class ManyFilesTest : public CachedRunTest, public ::testing::WithParamInterface<ManyFilesCase> {};

TEST_P(ManyFilesTest, CheckHasTheOutcomeOfOneThread) {
  const ManyFilesCase &row = GetParam();
  auto files = many_files(row.files);
  many_files_setup(files, true);
  sys().processors = row.processors;
  sys().tree_queries_scale = row.queries_scale;
  if (row.threads_fail) fake::fail_always("start_thread", 8);
  std::u16string damaged = fake::utf16(PUBLISHED) + files[row.damaged].first;
  if (row.damaged != 0) fake::add_file(damaged, files[row.damaged].second + "y");
  fake::add_library(fake::utf16(PUBLISHED) + u"\\main.dll", fake::Library{true, 7});
  Outcome outcome = run_launcher();
  ASSERT_TRUE(outcome.returned(7)) << outcome;
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
  EXPECT_EQ(outcome.count("start_thread"), row.threads_fail ? 1u : row.threads_started);
  EXPECT_EQ(outcome.count("open_tree_sizes_again"),
            row.threads_fail ? 1u : row.threads_started - (row.damaged != 0 ? 4 : 0));
  if (row.damaged == 0) {
    EXPECT_EQ(outcome.count("query_tree_file"), row.files);
    EXPECT_EQ(outcome.count("call_application_entry"), 1u);
    EXPECT_EQ(outcome.count("start_child_process"), 0u);
    EXPECT_EQ(outcome.count("rename_directory"), 0u);
  } else {
    EXPECT_EQ(outcome.content(fake::utf8(damaged)), files[row.damaged].second);
    EXPECT_EQ(names_in_cache(outcome), std::vector<std::string>{"app-" + KEY});
    EXPECT_LT(index_of(outcome, "rename_directory"), index_of(outcome, "start_child_process"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    CachedRun, ManyFilesTest,
    ::testing::Values(
        ManyFilesCase{"at_the_threshold_one_thread", CHECK_THREADS_FROM_FILES, 4, 0, false, 0},
        ManyFilesCase{"just_over_the_threshold", CHECK_THREADS_FROM_FILES + 1, 4, 0, false, 3},
        ManyFilesCase{"one_processor", 3 * CHECK_THREADS_FROM_FILES, 1, 0, false, 0},
        ManyFilesCase{"up_to_eight_threads", 3 * CHECK_THREADS_FROM_FILES, 32, 0, false, 7},
        ManyFilesCase{"no_thread_can_start", 3 * CHECK_THREADS_FROM_FILES, 4, 0, true, 0},
        ManyFilesCase{"where_threads_gain_nothing", 3 * CHECK_THREADS_FROM_FILES, 4, 0, false, 0,
                      false},
        // Damaged: three passes on three helpers each, the check, the new record, and the check
        // again before the damaged directory is set aside, and the four writers (one per
        // processor) of the unpacking between them. The early file is read before the helpers
        // start, and mostly asked by one of them.
        ManyFilesCase{"damage_early", 3 * CHECK_THREADS_FROM_FILES, 4, 700, false, 9 + 4},
        ManyFilesCase{"damage_in_the_last_file", 3 * CHECK_THREADS_FROM_FILES, 4,
                      3 * CHECK_THREADS_FROM_FILES - 1, false, 9 + 4}),
    [](const auto &info) { return std::string(info.param.name); });

// The record of a first run asked on several threads holds every file's identity in table order.
TEST_F(CachedRunTest, FirstRunOnSeveralThreadsWritesTheRecordInTableOrder) {
  auto files = many_files(3 * CHECK_THREADS_FROM_FILES);
  many_files_setup(files, false);
  sys().processors = 4;
  Outcome outcome = run_isolated([] { return launcher_main(); },
                                 [&files] {
                                   std::vector<std::pair<std::u16string, uint64_t>> ids;
                                   std::u16string top = fake::utf16(PUBLISHED);
                                   for (const auto &file : files)
                                     ids.emplace_back(top + file.first,
                                                      sys().files[top + file.first].file_id);
                                   fake::note("expected", identity_record(ids));
                                 });
  ASSERT_TRUE(outcome.returned(7)) << outcome;
  // The record's three helpers, and the unpacking's four writers (one per processor).
  EXPECT_EQ(outcome.count("start_thread"), 3u + 4u);
  EXPECT_EQ(outcome.count("open_tree_sizes_again"), 3u);
  std::vector<std::string> records = names_in_cache(outcome, true);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(outcome.content(CACHE_TEXT + "\\" + records[0]) == outcome.note("expected"))
      << "the record differs from the files' identities in table order";
}

TEST_F(CachedRunTest, RunThatLosesThePublishingRaceDiscardsItsCopyAndUsesTheWinners) {
  cached_setup();
  // At this call the launcher has already decided to unpack, so the published directory appears
  // too late for a warm start but before the launcher's own rename.
  sys().on_call = [](const fake::Call &call) {
    if (call.op != "claim_run_directory") return;
    // Another run publishes while this one unpacks.
    add_published(CACHE + u"\\app-" + fake::utf16(KEY));
    // Taken for the direct write to the files only, after the helper has returned: a std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard<std::mutex> guard(fake::lock());
    // The payload has no such file, so finding it after the run shows that the winner's directory
    // was kept and not replaced by this run's copy.
    sys().files[CACHE + u"\\app-" + fake::utf16(KEY) + u"\\winner"] =
        fake::Node{fake::NodeKind::file, "w", {}, 0, 0, false};
  };
  Outcome outcome = run_launcher();
  ASSERT_TRUE(outcome.returned(7)) << outcome;
  EXPECT_TRUE(outcome.has(PUBLISHED + "\\winner"));
  EXPECT_EQ(names_in_cache(outcome), std::vector<std::string>{"app-" + KEY});
  // The winner's directory is marked in use before the hosting instance starts.
  EXPECT_EQ(outcome.texts("mark_directory_in_use"), std::vector<std::string>{PUBLISHED});
  // The losing copy is already being removed when the child starts.
  EXPECT_LT(index_of(outcome, "remove_directory"), index_of(outcome, "start_child_process"));
}

// Seven directories with the same content, so that only name, age and mark can decide. Three go:
// another key, an old unfinished copy and one set aside. Four stay: one marked, one fresh, one
// with another application's prefix and one whose name holds no key.
TEST_F(CachedRunTest, OtherVersionsGoOnlyWhenNobodyUsesThem) {
  cached_setup();
  std::u16string other = CACHE + u"\\app-" + fake::utf16(OTHER_KEY);
  // 32 times 'a' is a well-formed key, so only the mark set below protects this directory.
  std::u16string in_use = CACHE + u"\\app-" + fake::utf16(std::string(32, 'a'));
  std::u16string young = CACHE + u"\\app-" + fake::utf16(OTHER_KEY) + u".new_1_000001_ABCDEFGHIJK";
  std::u16string old = CACHE + u"\\app-" + fake::utf16(OTHER_KEY) + u".new_2_000001_ABCDEFGHIJK";
  std::u16string aside = CACHE + u"\\app-" + fake::utf16(OTHER_KEY) + u".old_3_000001_ABCDEFGHIJK";
  std::u16string another_application = CACHE + u"\\apps-" + fake::utf16(OTHER_KEY);
  // The length is right, but 'g' is not a hexadecimal digit, so the name does not count as a
  // version.
  std::u16string not_a_key = CACHE + u"\\app-" + fake::utf16(std::string(32, 'g'));
  for (const std::u16string &path :
       {other, in_use, young, old, aside, another_application, not_a_key})
    add_published(path);
  // Sets the age to zero, which stands for a run that may still be unpacking. It has to come after
  // add_published, which creates the entry.
  sys().files[young].modified = sys().filetime;
  sys().marks[in_use] = 1;
  Outcome outcome = run_launcher();
  ASSERT_TRUE(outcome.returned(7)) << outcome;
  for (const std::u16string &gone : {other, old, aside})
    EXPECT_FALSE(outcome.has(fake::utf8(gone))) << fake::utf8(gone);
  // Looks for a file inside, so a directory that was kept but emptied would fail too.
  for (const std::u16string &kept : {in_use, young, another_application, not_a_key})
    EXPECT_TRUE(outcome.has(fake::utf8(kept) + "\\main.dll")) << fake::utf8(kept);
  // Only once the application runs.
  EXPECT_GT(index_of(outcome, "take_directory_for_removal"),
            index_of(outcome, "start_child_process"));
}

TEST_F(CachedRunTest, ConsoleEventDuringTheFirstUnpackingRemovesTheUnfinishedCopy) {
  cached_setup();
  sys().on_call = [](const fake::Call &call) {
    // b.txt is the last file of the payload, so the event arrives with the unpacking under way and
    // nothing published yet.
    if (call.op == "open_file_for_writing" && call.text.find("b.txt") != std::string::npos)
      fake::fire_console_event(ConsoleEvent::ctrl_c);
  };
  Outcome outcome = run_launcher();
  ASSERT_TRUE(outcome.ended_by_console_event()) << outcome;
  EXPECT_EQ(outcome.count("rename_directory"), 0u);
  // The message is evaluated only when the check fails, and then there is a first element to
  // index.
  EXPECT_TRUE(names_in_cache(outcome).empty()) << names_in_cache(outcome)[0];
}

TEST_F(CachedRunTest, ConsoleEventAfterPublishingRemovesNothing) {
  cached_setup();
  // The child does not end by itself, so the launcher is still waiting for it when the event
  // comes.
  sys().next_child.keeps_running = true;
  sys().on_call = [](const fake::Call &call) {
    // Only the wait without a limit fires the event, so that a wait with a time limit does not
    // raise it again.
    if (call.op == "wait_for_process" && call.number == WAIT_WITHOUT_LIMIT)
      fake::fire_console_event(ConsoleEvent::ctrl_c);
  };
  Outcome outcome = run_launcher();
  ASSERT_TRUE(outcome.ended_by_console_event()) << outcome;
  // The event ends the child, but the published directory belongs to later runs too and stays
  // whole.
  EXPECT_EQ(outcome.count("terminate_process"), 1u);
  EXPECT_EQ(outcome.content(PUBLISHED + "\\data\\b.txt"), "BBB");
  EXPECT_EQ(outcome.count("delete_file"), 0u);
}

TEST_F(CachedRunTest, StampWithAnUnknownModeOrNoNameIsRefused) {
  // The first stamp is a single byte, the second has full size but a name field of zeros.
  for (std::string bad : {std::string(1, '\x02'), stamp(u"")}) {
    cached_setup();
    sys().cache_stamp = bad;
    Outcome outcome = run_launcher();
    EXPECT_TRUE(outcome.exited_with(2)) << outcome;
    EXPECT_EQ(outcome.out, HEADER_MESSAGE);
    // The refusal comes before either kind of directory is claimed, so there is nothing to clean
    // up.
    EXPECT_EQ(outcome.count("claim_private_directory") + outcome.count("claim_run_directory"), 0u);
  }
}

// ---- Killed runs' directories (default mode) ----------------------------------------------------

struct NameCase {
  const char *name;
  const char16_t *text;
  // The expected answer. A true here means that the sweep may treat a directory of this name as
  // the launcher's own.
  bool run_directory;
};

class RunDirectoryNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(RunDirectoryNameTest, OnlyTheFormTheLauncherMakes) {
  EXPECT_EQ(is_run_directory_name(GetParam().text), GetParam().run_directory);
}

// The cases pin each part of the name from both sides: an id of ten digits passes, while eleven or
// none fail; a time of six digits passes and five fail; a token of eleven characters passes, while
// ten and twelve fail. The token may hold '-' and '_' but no dot, and the prefix is compared with
// case.
INSTANTIATE_TEST_SUITE_P(
    Leftovers, RunDirectoryNameTest,
    ::testing::Values(NameCase{"made", u"onefile_732_123456_IQHFT9HQGrI", true},
                      NameCase{"token_with_dash_and_underscore", u"onefile_1_000000_a-b_c-d_e-f",
                               true},
                      NameCase{"ten_digit_id", u"onefile_4294967295_123456_IQHFT9HQGrI", true},
                      NameCase{"eleven_digit_id", u"onefile_42949672950_123456_IQHFT9HQGrI", false},
                      NameCase{"no_id", u"onefile__123456_IQHFT9HQGrI", false},
                      NameCase{"five_digit_time", u"onefile_732_12345_IQHFT9HQGrI", false},
                      NameCase{"short_token", u"onefile_732_123456_IQHFT9HQGr", false},
                      NameCase{"long_token", u"onefile_732_123456_IQHFT9HQGrIx", false},
                      NameCase{"dot_in_token", u"onefile_732_123456_IQHFT9HQG.I", false},
                      NameCase{"other_case", u"Onefile_732_123456_IQHFT9HQGrI", false},
                      NameCase{"prefix_only", u"onefile_", false}),
    [](const auto &info) { return std::string(info.param.name); });

const std::u16string TEMP = u"C:\\Users\\u\\AppData\\Local\\Temp\\";

// A record beside a run directory, as a claim makes it.
void add_record(const std::u16string &directory, uint64_t modified) {
  fake::add_file(directory + RUN_RECORD_SUFFIX);
  sys().files[directory + RUN_RECORD_SUFFIX].modified = modified;
}

TEST_F(CachedRunTest, SweepRemovesOnlyOldUnusedPrivateRunDirectoriesWithTheirRecords) {
  Blob blob;
  blob.file(u"main.dll", "MAIN");
  sys().payload = blob.bytes();
  uint64_t old = sys().filetime - 2 * LEFTOVER_MINIMUM_AGE;
  std::u16string killed = TEMP + u"onefile_1_000001_ABCDEFGHIJK";
  std::u16string marked = TEMP + u"onefile_2_000001_ABCDEFGHIJK";
  std::u16string young = TEMP + u"onefile_3_000001_ABCDEFGHIJK";
  std::u16string link = TEMP + u"onefile_4_000001_ABCDEFGHIJK";
  std::u16string other = TEMP + u"onefile_5_00001_ABCDEFGHIJK";
  // A directory of that name that no run of ours made: the user's, or another program's.
  std::u16string unrecorded = TEMP + u"onefile_6_000001_ABCDEFGHIJK";
  std::u16string foreign_record = TEMP + u"onefile_7_000001_ABCDEFGHIJK";
  // Run from by a process that closed its marks.
  std::u16string used = TEMP + u"onefile_8_000001_ABCDEFGHIJK";
  for (const std::u16string &path :
       {killed, marked, young, other, unrecorded, foreign_record, used}) {
    fake::add_directories(path + u"\\lib");
    fake::add_file(path + u"\\lib\\x", "x");
  }
  fake::add_directory_link(link, killed + u"\\lib");
  for (const std::u16string &path : {killed, marked, young, link, other, foreign_record, used})
    add_record(path, old);
  sys().files[foreign_record + RUN_RECORD_SUFFIX].foreign = true;
  sys().files[young].modified = sys().filetime - LEFTOVER_MINIMUM_AGE / 2;
  sys().marks[marked] = 1;
  sys().used_without_mark.insert(used + u"\\lib\\x");
  // Records whose directories are gone: an old one goes, a young one may be a run between its
  // record and its directory.
  std::u16string gone = TEMP + u"onefile_9_000001_ABCDEFGHIJK";
  std::u16string coming = TEMP + u"onefile_10_000001_ABCDEFGHIJK";
  add_record(gone, old);
  add_record(coming, sys().filetime - LEFTOVER_MINIMUM_AGE / 2);
  Outcome outcome = run_launcher();
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_FALSE(outcome.has(fake::utf8(killed)));
  EXPECT_FALSE(outcome.has(fake::utf8(killed + RUN_RECORD_SUFFIX)));
  for (const std::u16string &kept : {marked, young, other, unrecorded, foreign_record, used}) {
    EXPECT_TRUE(outcome.has(fake::utf8(kept) + "\\lib\\x")) << fake::utf8(kept);
    if (kept != unrecorded) {
      EXPECT_TRUE(outcome.has(fake::utf8(kept + RUN_RECORD_SUFFIX))) << fake::utf8(kept);
    }
  }
  EXPECT_TRUE(outcome.has(fake::utf8(link)));
  EXPECT_FALSE(outcome.has(fake::utf8(gone + RUN_RECORD_SUFFIX)));
  EXPECT_TRUE(outcome.has(fake::utf8(coming + RUN_RECORD_SUFFIX)));
  EXPECT_GT(index_of(outcome, "take_directory_for_removal"),
            index_of(outcome, "start_child_process"));
  // Whether anyone runs from them is asked once, for the directories that nothing else keeps
  // (the killed run's and the one run from without a mark), before any removal.
  EXPECT_EQ(outcome.numbers("find_directories_in_use"), std::vector<uint64_t>{2});
  EXPECT_LT(index_of(outcome, "find_directories_in_use"),
            index_of(outcome, "remove_directory", 0, fake::utf8(killed)));
  // The run's own directory and record went at its end.
  EXPECT_EQ(paths_below(outcome, outcome.note("target")), std::vector<std::string>());
  EXPECT_FALSE(outcome.has(outcome.note("target")));
}

// The record stands from before the directory until the run is done with it, and only where the
// run leaves the directory to a later sweep.
struct RecordCase {
  const char *name;
  std::function<void()> setup;
  int status;      // -1: the run returns the application's status 0
  bool directory;  // left behind
  bool record;     // left behind
};

class RunRecordTest : public FakeTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RunRecordTest, StandsBeforeTheDirectoryAndGoesUnlessASweepShouldTakeIt) {
  const RecordCase &row = GetParam();
  Blob blob;
  blob.file(u"main.dll", "MAIN").file(u"lib\\a.pyd", "AA");
  sys().payload = blob.bytes();
  row.setup();
  Outcome outcome = run_launcher();
  if (row.status < 0)
    ASSERT_TRUE(outcome.returned(0)) << outcome;
  else
    ASSERT_TRUE(outcome.exited_with(row.status)) << outcome;
  std::string target = outcome.note("target");
  ASSERT_FALSE(target.empty());
  EXPECT_EQ(outcome.has(target), row.directory);
  EXPECT_EQ(outcome.has(target + ".ombrix"), row.record);
  // Made by the claim, before the directory.
  for (const fake::Call &call : outcome.calls)
    if (call.op == "claim_run_directory") {
      EXPECT_EQ(call.text, target);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, RunRecordTest,
    ::testing::Values(
        RecordCase{"normal_end", [] {}, -1, false, false},
        // A failed unpacking removes what it made, the record with it.
        RecordCase{"write_failure", [] { fake::fail("write_file", 2, 112); }, 2, false, false},
        // Kept on request, to be looked at: no sweep takes it.
        RecordCase{"write_failure_kept",
                   [] {
                     sys().environment[u"OMBRIX_KEEP_UNPACKED"] = u"1";
                     fake::fail("write_file", 2, 112);
                   },
                   2, true, false},
        // Kept after a run that ended well, to be looked at: no sweep takes it either.
        RecordCase{"success_kept", [] { sys().environment[u"OMBRIX_KEEP_UNPACKED"] = u"1"; }, -1,
                   true, false},
        // The application may still run from it: once it is unused a sweep removes it.
        RecordCase{"failed_wait",
                   [] {
                     sys().next_child.keeps_running = true;
                     fake::fail("wait_for_process", 1, 6);
                   },
                   2, true, true},
        RecordCase{"directory_that_cannot_be_removed",
                   [] { fake::fail_always("remove_directory", 5); }, -1, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace unit
