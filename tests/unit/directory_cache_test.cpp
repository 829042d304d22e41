// Directory creation above each file, with the cache of directories known to exist.
#include "payload/directory_cache.h"
#include "tests/unit/unit_support.h"

namespace unit {
namespace {

using Strings = std::vector<std::string>;

class DirectoryCacheTest : public FakeTest {
protected:
  // A file system holding only the given directories (each with its ancestors).
  static void only_directories(std::initializer_list<const char16_t *> directories) {
    sys().files.clear();
    for (const char16_t *directory : directories) fake::add_directories(directory);
  }
};

Outcome make_parents(const std::vector<std::u16string> &file_paths) {
  DirectoryCache cache = {};
  return fake::run_here(
      [&cache, file_paths] {
        for (const std::u16string &path : file_paths)
          create_parent_directories(&cache, path.c_str());
        return 0;
      },
      [&cache] {
        fake::note("count", cache.count);
        for (int slot = 0; slot < cache.count; ++slot)
          fake::note("slot" + std::to_string(slot), cache.known[slot]);
        release_known_directories(&cache);
      });
}

constexpr uint64_t CREATED = static_cast<uint64_t>(DirectoryCreation::created);
constexpr uint64_t EXISTS = static_cast<uint64_t>(DirectoryCreation::already_exists);
constexpr uint64_t FAILED = static_cast<uint64_t>(DirectoryCreation::failed);

const std::string RUN = "D:\\Users\\ann\\Temp\\run";
const std::string LIB = RUN + "\\lib";
const std::string TEMP = "D:\\Users\\ann\\Temp";

struct UpwardCase {
  const char *name;
  std::function<void()> setup;
  Strings creations;
  std::vector<uint64_t> results;
  Strings cache;  // after the home directory in slot 0
};

class UpwardTest : public DirectoryCacheTest, public ::testing::WithParamInterface<UpwardCase> {};

TEST_P(UpwardTest, WorksUpwardsOnlyAsFarAsNeededAndRemembersEachLevel) {
  const UpwardCase &row = GetParam();
  sys().files.clear();
  sys().profile_directory = u"D:\\Users\\ann";
  row.setup();
  Outcome outcome = make_parents(
      {u"D:\\Users\\ann\\Temp\\run\\lib\\a.pyd", u"D:\\Users\\ann\\Temp\\run\\lib\\b.pyd"});
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.texts("create_directory"), row.creations);
  EXPECT_EQ(outcome.numbers("create_directory"), row.results);
  EXPECT_EQ(outcome.note("count"), std::to_string(row.cache.size() + 1));
  EXPECT_EQ(outcome.note("slot0"), "D:\\Users\\ann");
  for (size_t slot = 0; slot < row.cache.size(); ++slot)
    EXPECT_EQ(outcome.note("slot" + std::to_string(slot + 1)), row.cache[slot]);
  EXPECT_TRUE(outcome.has(LIB));
}

INSTANTIATE_TEST_SUITE_P(
    DirectoryCache, UpwardTest,
    ::testing::Values(
        UpwardCase{"parent_of_the_missing_level_exists",
                   [] { fake::add_directories(u"D:\\Users\\ann\\Temp"); },
                   {LIB, RUN, LIB},
                   {FAILED, CREATED, CREATED},
                   {RUN, LIB}},
        UpwardCase{"two_levels_missing",
                   [] { fake::add_directories(u"D:\\Users\\ann"); },
                   {LIB, RUN, TEMP, RUN, LIB},
                   {FAILED, FAILED, CREATED, CREATED, CREATED},
                   {TEMP, RUN, LIB}},
        // The middle level fails once on the way up: the search goes on to the existing one.
        UpwardCase{"existing_level_reached_after_a_failure",
                   [] {
                     fake::add_directories(u"D:\\Users\\ann\\Temp");
                     fake::fail("create_directory", 2, 5);
                   },
                   {LIB, RUN, TEMP, RUN, LIB},
                   {FAILED, FAILED, EXISTS, CREATED, CREATED},
                   {TEMP, RUN, LIB}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DirectoryCacheTest,
       OneCreationCallPerDirectoryWhateverTheNumberOfFiles_PinsTheKnownDirectoryCache) {
  only_directories({u"C:\\t"});
  Outcome outcome = make_parents(
      {u"C:\\t\\lib\\a", u"C:\\t\\lib\\b", u"C:\\t\\x", u"C:\\t\\lib\\c", u"C:\\t\\y"});
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  // C:\t already exists: remembered after the one call that reports it.
  EXPECT_EQ(outcome.texts("create_directory"), (Strings{"C:\\t\\lib", "C:\\t"}));
  EXPECT_EQ(outcome.count("get_profile_directory"), 1u);
}

// Every level of a path that nests as deep as a path can hold is made, on the way down after
// one failed attempt each on the way up, with the same calls a shallow path gets.
TEST_F(DirectoryCacheTest, MakesTheDeepestTreeAPathCanHold) {
  only_directories({u"C:\\t"});
  const size_t levels = 2040;  // C:\t, 2040 times \a, then \f: 4086 units
  const auto level_path = [](size_t level) {
    std::string path = "C:\\t";
    for (size_t i = 0; i < level; ++i) path += "\\a";
    return path;
  };
  Outcome outcome = make_parents({fake::utf16(level_path(levels) + "\\f")});
  ASSERT_TRUE(outcome.returned(0)) << outcome.failure;
  Strings expected;
  std::vector<uint64_t> results;
  for (size_t level = levels; level >= 1; --level) {
    expected.push_back(level_path(level));
    results.push_back(level == 1 ? CREATED : FAILED);
  }
  for (size_t level = 2; level <= levels; ++level) {
    expected.push_back(level_path(level));
    results.push_back(CREATED);
  }
  Strings creations = outcome.texts("create_directory");
  EXPECT_TRUE(creations == expected)
      << creations.size() << " calls, " << expected.size() << " expected";
  EXPECT_TRUE(outcome.numbers("create_directory") == results);
  EXPECT_TRUE(outcome.has(level_path(levels)));
}

// A level that cannot be made even with nothing above it is tried once more, then the levels
// below it, so a failing tree costs two attempts per level and no more.
TEST_F(DirectoryCacheTest, TopmostLevelWithNothingAboveItIsTriedTwice) {
  fake::reset(false);
  sys().files.clear();
  sys().profile_directory = u"/home/ann";
  fake::fail_always("create_directory", 13);
  Outcome outcome = make_parents({u"/r/s/f"});
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.texts("create_directory"), (Strings{"/r/s", "/r", "/r", "/r/s"}));
  EXPECT_EQ(outcome.note("count"), "1");
}

struct NoWorkCase {
  const char *name;
  std::u16string home;
  std::u16string file_path;
  Strings creations;
  size_t profile_queries;
  int cache_count;
  bool windows = true;
};

class DirectoryRequestTest : public DirectoryCacheTest,
                             public ::testing::WithParamInterface<NoWorkCase> {};

TEST_P(DirectoryRequestTest, AsksTheSystemOnlyWhenNoRuleKnowsTheDirectory) {
  const NoWorkCase &row = GetParam();
  fake::reset(row.windows);
  sys().files.clear();
  sys().profile_directory = row.home;
  Outcome outcome = make_parents({row.file_path});
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.texts("create_directory"), row.creations);
  EXPECT_EQ(outcome.count("get_profile_directory"), row.profile_queries);
  EXPECT_EQ(outcome.note("count"), std::to_string(row.cache_count));
}

INSTANTIATE_TEST_SUITE_P(
    DirectoryCache, DirectoryRequestTest,
    ::testing::Values(
        // The home directory is taken to exist, even when it does not.
        NoWorkCase{"home_found_in_slot_0", u"D:\\Users\\ann", u"D:\\Users\\ann\\x.txt", {}, 1, 1},
        NoWorkCase{
            "home_with_trailing_separators", u"D:\\Users\\ann\\\\", u"D:\\Users\\ann\\x", {}, 1, 1},
        NoWorkCase{"first_request_seeds_even_when_unrelated",
                   u"D:\\Users\\ann",
                   u"C:\\t\\a",
                   {"C:\\t"},
                   1,
                   2},
        NoWorkCase{"drive_designator", u"D:\\Users\\ann", u"Q:\\a.txt", {}, 1, 1},
        NoWorkCase{"drive_designator_of_any_first_unit", u"D:\\Users\\ann", u"7:\\a.txt", {}, 1, 1},
        NoWorkCase{
            "drive_root_goes_to_the_system", u"D:\\Users\\ann", u"D:\\\\a.txt", {"D:\\"}, 1, 2},
        NoWorkCase{"no_separator", u"D:\\Users\\ann", u"a.dll", {}, 0, 0},
        NoWorkCase{"empty_path", u"D:\\Users\\ann", u"", {}, 0, 0},
        NoWorkCase{"only_the_first_unit_is_a_separator", u"D:\\Users\\ann", u"\\a.dll", {}, 0, 0},
        NoWorkCase{"posix_has_no_drive_designators", u"/home/ann", u"Q:/a", {"Q:"}, 1, 2, false},
        NoWorkCase{"posix_root_file", u"/home/ann", u"/a", {}, 0, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DirectoryCacheTest, ComparesPathsExactly) {
  only_directories({u"D:\\Temp\\x", u"d:\\temp\\x"});
  Outcome outcome = make_parents({u"D:\\Temp\\x\\f", u"d:\\temp\\x\\f", u"D:\\Temp\\x\\\\f",
                                  u"D:\\Temp\\x\\g", u"d:\\temp\\x\\g", u"D:\\Temp\\x\\\\g"});
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.texts("create_directory"),
            (Strings{"D:\\Temp\\x", "d:\\temp\\x", "D:\\Temp\\x\\"}));
  EXPECT_EQ(outcome.note("count"), "4");
}

// The cache holds every directory of the tree, far past the first 1024: a tree of 3000
// directories in two levels costs one creation call per directory, made in the order the files
// name them, and coming back to any of them later, in any order, costs none.
TEST_F(DirectoryCacheTest,
       OneCreationCallPerDirectoryHoweverManyTheTreeHas_PinsTheKnownDirectoryCache) {
  only_directories({u"C:\\t"});
  const int groups = 60;
  const int per_group = 49;  // 60 group directories and 2940 below them: 3000 in all
  const auto directory = [](int group, int member) {
    std::string path = "C:\\t\\g" + std::to_string(group);
    if (member >= 0) path += "\\d" + std::to_string(member);
    return path;
  };
  std::vector<std::u16string> paths;
  Strings expected;
  for (int group = 0; group < groups; ++group) {
    expected.push_back(directory(group, -1));
    for (int member = 0; member < per_group; ++member) {
      expected.push_back(directory(group, member));
      paths.push_back(fake::utf16(directory(group, member) + "\\f"));
      paths.push_back(fake::utf16(directory(group, member) + "\\g"));
    }
  }
  for (int group = groups - 1; group >= 0; --group) {
    paths.push_back(fake::utf16(directory(group, -1) + "\\h"));
    for (int member = per_group - 1; member >= 0; member -= 7)
      paths.push_back(fake::utf16(directory(group, member) + "\\h"));
  }
  Outcome outcome = make_parents(paths);
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  Strings creations = outcome.texts("create_directory");
  // The first attempt at each group's first member fails, its group is made, then it is made.
  Strings made;
  std::vector<uint64_t> results = outcome.numbers("create_directory");
  for (size_t call = 0; call < creations.size(); ++call)
    if (results[call] != FAILED) made.push_back(creations[call]);
  EXPECT_EQ(creations.size(), 3000u + groups) << "one creation call per directory";
  EXPECT_TRUE(made == expected) << made.size() << " made, " << expected.size() << " expected";
  EXPECT_EQ(outcome.note("count"), "3001");
  EXPECT_EQ(outcome.note("slot0"), "C:\\Users\\u");
  EXPECT_EQ(outcome.note("slot1"), "C:\\t\\g0");
  EXPECT_EQ(outcome.note("slot2"), "C:\\t\\g0\\d0");
  EXPECT_EQ(outcome.note("slot3000"), directory(groups - 1, per_group - 1));
  EXPECT_TRUE(outcome.has(directory(groups - 1, per_group - 1)));
}

struct HomeFailureCase {
  const char *name;
  std::function<void()> setup;
};

class HomeFailureTest : public DirectoryCacheTest,
                        public ::testing::WithParamInterface<HomeFailureCase> {};

// The home directory only shortens the upward search: without it the directories are made all
// the same, the profile is asked once, and the cache holds only what was made.
TEST_P(HomeFailureTest, GoesOnWithoutTheSeed) {
  GetParam().setup();
  only_directories({u"C:\\t"});
  Outcome outcome = make_parents({u"C:\\t\\lib\\a", u"C:\\t\\lib\\b", u"C:\\t\\c"});
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.count("get_profile_directory"), 1u);
  EXPECT_EQ(outcome.texts("create_directory"), (Strings{"C:\\t\\lib", "C:\\t"}));
  EXPECT_EQ(outcome.note("count"), "2");
  EXPECT_EQ(outcome.note("slot0"), "C:\\t\\lib");
  EXPECT_EQ(outcome.note("slot1"), "C:\\t");
  EXPECT_TRUE(outcome.has("C:\\t\\lib"));
}

INSTANTIATE_TEST_SUITE_P(DirectoryCache, HomeFailureTest,
                         ::testing::Values(HomeFailureCase{"profile_query_fails",
                                                           [] { sys().profile_fails = true; }},
                                           HomeFailureCase{"profile_too_long_for_the_value_buffer",
                                                           [] {
                                                             sys().profile_directory =
                                                                 u"C:\\" + repeat16(u'h', 2000);
                                                           }}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace unit
