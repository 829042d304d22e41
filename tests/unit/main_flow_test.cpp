// The role test and the main flow of both instances, run whole on the fake.
#include "launcher/launcher_main.h"
#include "payload/embedded_record.h"
#include "tests/unit/unit_support.h"

namespace unit {
namespace {

using Strings = std::vector<std::string>;

// The blank in "Program Files" makes this path need quotes in a Windows command line, and the
// directory has a short form, so one executable serves the quoting, the short-path and the
// canonical-path tests.
const std::u16string PROGRAM_FILES_EXE = u"C:\\Program Files\\App\\app.exe";
// The name joins the launcher's own process id, the microseconds of its start time and the token.
// The time comes from the FILETIME set in seed_one_identity, in units of 100 ns:
// 133500000001234567 / 10 is 13350000000123456, and its last six digits are 123456.
const std::string TARGET = "C:\\Users\\u\\AppData\\Local\\Temp\\onefile_732_123456_IQHFT9HQGrI";

// Shares the fake's fixture without adding state, so a case starts from the fake's defaults and
// calls one of the setup functions below when it needs more.
class MainFlowTest : public FakeTest {};

// Fixes the two inputs that would otherwise differ between runs, the token's seed and the clock.
// TARGET and the expected variables are written out as constants and hold only after this has been
// called.
void seed_one_identity() {
  sys().token_seed_relative_to_address = true;
  sys().token_seed = 732 ^ 1;
  sys().filetime = 133500000001234567ull;
}

// Only the directory gets a short form here, not the executable itself. The exported directory is
// therefore C:\PROGRA~1\App, while the child is still started under the long path.
void program_files_executable() {
  sys().executable = PROGRAM_FILES_EXE;
  fake::add_directories(u"C:\\Program Files\\App");
  fake::add_file(PROGRAM_FILES_EXE, "MZ");
  sys().short_paths[u"C:\\Program Files\\App"] = u"C:\\PROGRA~1\\App";
}

// A launcher instance started as `app "x y" ""` from C:\Program Files\App, with stale run
// identity values and a parent variable that names no process.
void launcher_setup(uint32_t child_exit_code = 7) {
  // Sets the executable to PROGRAM_FILES_EXE, so a test that wants another one has to assign it
  // after launcher_setup, as ExecutableDirectoryTest does.
  program_files_executable();
  sys().arguments = {u"app", u"x y", u""};
  // Assigns the whole environment and drops what was there. A test that adds or changes a variable
  // must do so after calling launcher_setup, or its value is lost.
  sys().environment = {{u"OMBRIX_ONEFILE_START", u"1"},
                       {u"OMBRIX_ONEFILE_TIME_US", u"999999"},
                       {u"OMBRIX_ONEFILE_RANDOM", u"stale-token"},
                       {u"OMBRIX_ONEFILE_PARENT", u"4242"}};
  seed_one_identity();
  Blob blob;
  blob.file(u"main.dll", "MAIN").file(u"lib\\a.pyd", "A");
  // main.dll is the first file of the blob on purpose: run_main takes the first file opened for
  // writing as the main library.
  sys().payload = blob.bytes();
  sys().next_child.exit_code = child_exit_code;
}

// Names the argument of run_main at the call. It is needed wherever the expected end is
// exited_with, since such a run in the test's own process would not come back to the checks.
constexpr bool ENDS_THE_PROCESS = true;

// Runs launcher_main (in a forked child when the scenario ends the process); notes the target
// directory and the files below it when the child starts.
Outcome run_main(bool ends_the_process = false) {
  // Both runners have the same signature, so one pointer can choose between them. A function
  // pointer carries no default arguments, which is why the second function has to be passed here
  // even though other tests leave it out.
  auto run = ends_the_process ? run_isolated : run_here;
  return run(
      [] {
        // Takes the place of a hook that the test set earlier. A test with an on_call of its own
        // therefore calls run_launcher directly, as the progress tests with a failure and a
        // console event do.
        fake::sys().on_call = [](const fake::Call &call) {
          if (call.op != "start_child_process") return;
          // The hook takes the fake's lock itself, and a std::mutex cannot be locked twice by one
          // thread. The fake must thus call the hook with the lock released, and fake::note has to
          // work while the lock is held.
          std::lock_guard<std::mutex> guard(fake::lock());
          std::string target = fake::utf8(test_run().target_directory);
          for (const auto &item : fake::sys().files) {
            std::string path = fake::utf8(item.first);
            // A path counts only when it is longer than the target and starts with it, so that
            // substr(target.size() + 1) stays in range. The added 1 skips the separator:
            // "<target>\main.dll" is noted as "at_start:main.dll".
            if (path.size() > target.size() && path.compare(0, target.size(), target) == 0 &&
                item.second.kind == fake::NodeKind::file)
              fake::note("at_start:" + path.substr(target.size() + 1), item.second.content);
          }
        };
        return run_launcher(&test_run());
      },
      [] {
        fake::note("target", test_run().target_directory);
        // The main library's path: the first file unpacked, or the library the hosting loaded.
        std::lock_guard<std::mutex> guard(fake::lock());
        for (const fake::Call &call : fake::sys().calls)
          if (call.op == "open_file_for_writing" || call.op == "load_library") {
            fake::note("main_library_path", call.text);
            // Stops at the first match, because the later files opened for writing, such as
            // lib\a.pyd, are not the main library.
            break;
          }
      });
}

// ---- Role test ---------------------------------------------------------------------------------

struct RoleCase {
  const char *name;
  const char16_t *parent;  // null: absent
  bool hosting;
  // The process ids the role test tries to open, in order. An empty list means that the value was
  // refused as text, before any process was asked for.
  std::vector<uint64_t> opened;
};

class RoleTest : public MainFlowTest, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(RoleTest, HostingOnlyWhenTheVariableNamesAProcessOfThisExecutable) {
  const RoleCase &row = GetParam();
  // This is the executable path the fake starts with, so a parent variable that reads as 42 names
  // a process of the same executable.
  fake::add_process(42, u"C:\\dir\\app.exe");
  if (row.parent != nullptr) sys().environment[u"OMBRIX_ONEFILE_PARENT"] = row.parent;
  Outcome outcome = run_here([] { return is_hosting_instance() ? 1 : 0; });
  ASSERT_TRUE(outcome.returned(row.hosting ? 1 : 0)) << outcome;
  EXPECT_EQ(outcome.numbers("open_process_for_query"), row.opened);
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
}

// The text must be a number throughout, so "12abc" is refused and not read as 12, and 2^31 and
// 2^32 are refused too. A sign or a leading blank is accepted: "-42" wraps to 4294967296 - 42 =
// 4294967254, which is opened and names no process.
INSTANTIATE_TEST_SUITE_P(
    MainFlow, RoleTest,
    ::testing::Values(RoleCase{"absent", nullptr, false, {}}, RoleCase{"empty", u"", false, {}},
                      RoleCase{"letters", u"abc", false, {}},
                      RoleCase{"digits_then_letters", u"12abc", false, {}},
                      RoleCase{"beyond_32_bits", u"4294967296", false, {}},
                      RoleCase{"beyond_signed_32_bits", u"2147483648", false, {}},
                      RoleCase{"own_executable", u"42", true, {42}},
                      RoleCase{"leading_blank", u" 42", true, {42}},
                      RoleCase{"plus_sign", u"+42", true, {42}},
                      RoleCase{"negative_names_no_process", u"-42", false, {4294967254u}},
                      RoleCase{"no_such_process", u"43", false, {43}}),
    [](const auto &info) { return std::string(info.param.name); });

struct SpellingCase {
  const char *name;
  // The path that process 42 reports as its image. The setup may give it a final path; the role
  // test compares that form, not this spelling.
  std::u16string image;
  bool hosting;
  std::function<void()> setup;
};

class SpellingTest : public MainFlowTest, public ::testing::WithParamInterface<SpellingCase> {};

TEST_P(SpellingTest, ComparesCanonicalForms) {
  const SpellingCase &row = GetParam();
  // Must come before the case's setup, because the link of through_a_link points at the file that
  // this call creates.
  program_files_executable();
  row.setup();
  fake::add_process(42, row.image);
  sys().environment[u"OMBRIX_ONEFILE_PARENT"] = u"42";
  Outcome outcome = run_here([] { return is_hosting_instance() ? 1 : 0; });
  ASSERT_TRUE(outcome.returned(row.hosting ? 1 : 0)) << outcome;
  // The process opened for the query is closed once, whether or not its image turns out to be this
  // executable.
  EXPECT_EQ(outcome.count("close_process"), 1u);
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
}

const std::u16string FINAL = u"\\\\?\\C:\\Program Files\\App\\app.exe";

// The last two cases set no final path that leads back to PROGRAM_FILES_EXE. A copy in another
// directory is thus another executable: the paths decide, not the contents.
INSTANTIATE_TEST_SUITE_P(
    MainFlow, SpellingTest,
    ::testing::Values(
        SpellingCase{"same_spelling", PROGRAM_FILES_EXE, true, [] {}},
        SpellingCase{"short_directory", u"C:\\PROGRA~1\\App\\app.exe", true,
                     [] { sys().final_paths[u"C:\\PROGRA~1\\App\\app.exe"] = FINAL; }},
        SpellingCase{"other_case", u"c:\\program files\\app\\APP.EXE", true,
                     [] { sys().final_paths[u"c:\\program files\\app\\APP.EXE"] = FINAL; }},
        SpellingCase{"through_a_link", u"C:\\links\\app.exe", true,
                     [] {
                       fake::add_file_link(u"C:\\links\\app.exe", PROGRAM_FILES_EXE);
                       sys().final_paths[u"C:\\links\\app.exe"] = FINAL;
                     }},
        SpellingCase{"another_executable", u"C:\\other\\tool.exe", false,
                     [] { fake::add_file(u"C:\\other\\tool.exe"); }},
        SpellingCase{"a_copy_of_the_executable", u"D:\\copy\\app.exe", false,
                     [] { fake::add_file(u"D:\\copy\\app.exe"); }}),
    [](const auto &info) { return std::string(info.param.name); });

// A failed image query is not the end of the role test: it still has to compute its own canonical
// path and close the process it opened, and only then answers no for this process.
TEST_F(MainFlowTest, RoleTestComputesTheCanonicalPathEvenWhenTheImagePathCannotBeRead) {
  fake::add_process(42, u"C:\\dir\\app.exe");
  sys().environment[u"OMBRIX_ONEFILE_PARENT"] = u"42";
  fake::fail_always("get_process_image_path", 5);
  Outcome outcome = run_here([] { return is_hosting_instance() ? 1 : 0; });
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.count("close_process"), 1u);
  // The canonical executable path is computed once the named process could be opened.
  EXPECT_EQ(outcome.texts("query_final_path"), Strings{"C:\\dir\\app.exe"});
}

// Where the named process's image cannot be compared whole, only the process that it started
// itself, with the run's identity values, is its hosting instance; paths are never compared cut.
struct UndecidedImageCase {
  const char *name;
  std::function<void()> setup;
  bool hosting;
};

class UndecidedImageTest : public MainFlowTest,
                           public ::testing::WithParamInterface<UndecidedImageCase> {};

// 3 + 3000 + 8 = 3011 units, well beyond 2047. The differing case shares the first 3004 units with
// it, up to the last separator, so a comparison cut at 2047 would take both for the same file.
const std::u16string LONG_EXE = u"C:\\" + repeat16(u'd', 3000) + u"\\app.exe";

// Adds process 42 and makes it the parent that the fake reports for this process. Merely adding
// the process, as other cases do, leaves it a process that did not start this one.
void started_by_42() {
  fake::add_process(42, u"C:\\dir\\app.exe");
  sys().parent_process_id = 42;
}

void image_unreadable() { fake::fail_always("get_process_image_path", 5); }

TEST_P(UndecidedImageTest, HostingOnlyForTheNamedProcesssOwnChild) {
  const UndecidedImageCase &row = GetParam();
  // A full set of run values, assigned before the case's setup runs, because one case removes a
  // variable from it again.
  sys().environment = {{u"OMBRIX_ONEFILE_PARENT", u"42"},
                       {u"OMBRIX_ONEFILE_TIME_US", u"123456"},
                       {u"OMBRIX_ONEFILE_RANDOM", u"IQHFT9HQGrI"}};
  row.setup();
  Outcome outcome = run_here([] { return is_hosting_instance() ? 1 : 0; });
  ASSERT_TRUE(outcome.returned(row.hosting ? 1 : 0)) << outcome;
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
  // The open is tried once in each case, and a refused open counts as well: in
  // unopenable_process_that_started_it this call fails and the answer comes from the parent query.
  EXPECT_EQ(outcome.count("open_process_for_query"), 1u);
}

// Without a comparable image, a yes needs both the real parent relation and the run's values.
// Taking away either gives a launcher: an unrelated process 42, a removed token, or a parent query
// that fails. The two 3011-unit images need no such fallback, since they are compared whole.
INSTANTIATE_TEST_SUITE_P(
    MainFlow, UndecidedImageTest,
    ::testing::Values(
        UndecidedImageCase{"unreadable_image_of_the_process_that_started_it",
                           [] {
                             started_by_42();
                             image_unreadable();
                           },
                           true},
        UndecidedImageCase{"unreadable_image_of_another_process",
                           [] {
                             fake::add_process(42, u"C:\\dir\\app.exe");
                             image_unreadable();
                           },
                           false},
        UndecidedImageCase{"unreadable_image_without_the_run_values",
                           [] {
                             started_by_42();
                             image_unreadable();
                             sys().environment.erase(u"OMBRIX_ONEFILE_RANDOM");
                           },
                           false},
        UndecidedImageCase{"unopenable_process_that_started_it",
                           [] {
                             started_by_42();
                             fake::fail_always("open_process_for_query", 5);
                           },
                           true},
        UndecidedImageCase{"parent_query_fails",
                           [] {
                             started_by_42();
                             image_unreadable();
                             fake::fail_always("is_parent_process", 5);
                           },
                           false},
        // Paths beyond 2047 units are compared whole, both ways.
        UndecidedImageCase{"long_image_of_this_executable",
                           [] {
                             sys().executable = LONG_EXE;
                             fake::add_process(42, LONG_EXE);
                           },
                           true},
        UndecidedImageCase{"long_image_differing_after_unit_2047",
                           [] {
                             sys().executable = LONG_EXE;
                             fake::add_process(42, u"C:\\" + repeat16(u'd', 3000) + u"\\other.exe");
                           },
                           false},
        UndecidedImageCase{"image_too_long_for_the_buffer_of_the_process_that_started_it",
                           [] {
                             // Has to come first, since it adds process 42, whose image the next
                             // statement replaces. The new image has 3 + 5000 + 8 = 5011 units and
                             // does not fit the buffer, so the parent relation decides.
                             started_by_42();
                             sys().processes[42].image =
                                 u"C:\\" + repeat16(u'd', 5000) + u"\\app.exe";
                           },
                           true},
        UndecidedImageCase{
            "image_too_long_for_the_buffer_of_another_process",
            [] { fake::add_process(42, u"C:\\" + repeat16(u'd', 5000) + u"\\app.exe"); }, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A hosting instance whose launcher cannot be read runs the application and unpacks nothing.
TEST_F(MainFlowTest, HostingInstanceOfAnUnreadableLauncherRunsTheApplication) {
  // With the image unreadable, hosting rests on the parent relation and the run values set below.
  // If any of them were absent this would become a launcher, which unpacks and starts a child.
  started_by_42();
  image_unreadable();
  sys().environment = {{u"OMBRIX_ONEFILE_PARENT", u"42"},
                       {u"OMBRIX_ONEFILE_TIME_US", u"123456"},
                       {u"OMBRIX_ONEFILE_RANDOM", u"IQHFT9HQGrI"}};
  Blob blob;
  blob.file(u"main.dll", "MAIN").file(u"lib\\a.pyd", "A");
  sys().payload = blob.bytes();
  fake::Library library;
  library.result = 5;
  // The path carries 42, the launcher's process id from the inherited variable, and not this
  // process's own id. The hosting instance has to arrive at the directory its launcher filled.
  fake::add_library(u"C:\\Users\\u\\AppData\\Local\\Temp\\onefile_42_123456_IQHFT9HQGrI\\main.dll",
                    library);
  Outcome outcome = run_main();
  ASSERT_TRUE(outcome.returned(5)) << outcome;
  EXPECT_EQ(outcome.count("start_child_process"), 0u);
  EXPECT_EQ(outcome.count("create_directory"), 0u);
  // A launcher would have replaced the value by its own id, 732, so the unchanged 42 confirms the
  // role once more.
  EXPECT_EQ(outcome.environment.at("OMBRIX_ONEFILE_PARENT"), "42");
}

// ---- Launcher instance -----------------------------------------------------------------------------

TEST_F(MainFlowTest, LauncherRunsEveryStepInOrder) {
  launcher_setup(7);
  Outcome outcome = run_main();
  ASSERT_TRUE(outcome.returned(7)) << outcome;
  EXPECT_EQ(outcome.note("target"), TARGET);
  EXPECT_EQ(outcome.note("main_library_path"), TARGET + "\\main.dll");
  // The environment the hosting instance inherits, in the process and in the own runtime alike:
  // the stale run values replaced, the start time gone.
  const std::map<std::string, std::string> inherited = {
      {"OMBRIX_ONEFILE_PARENT", "732"},
      {"OMBRIX_ONEFILE_TIME_US", "123456"},
      {"OMBRIX_ONEFILE_RANDOM", "IQHFT9HQGrI"},
      {"OMBRIX_ONEFILE_DIRECTORY", "C:\\PROGRA~1\\App"},
      {"OMBRIX_ORIGINAL_ARGV0", "app"}};
  EXPECT_EQ(outcome.environment, inherited);
  EXPECT_EQ(outcome.own_runtime, inherited);
  // Unpacked before the child starts.
  EXPECT_EQ(outcome.note("at_start:main.dll"), "MAIN");
  EXPECT_EQ(outcome.note("at_start:lib\\a.pyd"), "A");
  // The child: this executable, the user's arguments re-quoted, argument 0 the full path.
  EXPECT_EQ(outcome.texts("start_child_process"), Strings{fake::utf8(PROGRAM_FILES_EXE)});
  // Argument 0 is the executable's full path, not the "app" the launcher was started with; that
  // spelling goes on only in OMBRIX_ORIGINAL_ARGV0. Both texts that contain a blank are in quotes.
  EXPECT_EQ(outcome.texts("child_command_line"),
            Strings{"\"C:\\Program Files\\App\\app.exe\" \"x y\" "});
  // The orderings that matter: the library search is safe before anything is read; the role is
  // decided on the inherited parent id, and the own id replaces it before the target directory
  // is named; the handler is in place before anything is made on disk; the application starts
  // only once every file is finished and its variables are set.
  size_t library_search = index_of(outcome, "remove_current_directory_from_library_search");
  size_t role = index_of(outcome, "read_environment_variable", 0, "OMBRIX_ONEFILE_PARENT");
  // The text names the value as well, so this finds the write of the launcher's own id 732 and not
  // some other use of the variable.
  size_t own_id = index_of(outcome, "set_environment_variable", 0, "OMBRIX_ONEFILE_PARENT=732");
  size_t full_path = index_of(outcome, "get_full_path");
  size_t registered = index_of(outcome, "register_console_control_handler");
  size_t first_directory = index_of(outcome, "create_directory");
  size_t directory_export = index_of(outcome, "set_environment_variable", 0,
                                     "OMBRIX_ONEFILE_DIRECTORY=C:\\PROGRA~1\\App");
  size_t started = index_of(outcome, "start_child_process");
  // Ends as the index of the last close_file call. Comparing that one index with the start of the
  // child covers the files closed before it too.
  size_t last_close = 0;
  for (size_t i = 0; i < outcome.calls.size(); ++i)
    if (outcome.calls[i].op == "close_file") last_close = i;
  EXPECT_LT(library_search, role);
  EXPECT_LT(role, own_id);
  EXPECT_LT(own_id, full_path);
  EXPECT_LT(full_path, registered);
  EXPECT_LT(registered, first_directory);
  EXPECT_LT(last_close, started);
  EXPECT_LT(directory_export, started);
  // The normal end: one wait without limit, no grace wait, nothing terminated, all removed.
  EXPECT_EQ(outcome.numbers("wait_for_process"), std::vector<uint64_t>{WAIT_WITHOUT_LIMIT});
  EXPECT_EQ(outcome.count("terminate_process"), 0u);
  // The one process closed is the child. The stale parent 4242 names no process, so the role test
  // had none to close.
  EXPECT_EQ(outcome.count("close_process"), 1u);
  EXPECT_TRUE(paths_below(outcome, TARGET).empty());
  EXPECT_FALSE(outcome.has(TARGET));
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
}

// ---- Progress of the unpacking -------------------------------------------------------------------

constexpr uint64_t BIG_FILE = 7 << 19;  // 3.5 MiB
// Chosen so that the count of files is crossed twice and leaves a rest: 63 files complete the
// first group of 64 together with the large file, 64 make the second, and 130 - 127 = 3 end
// without a report.
constexpr uint64_t SMALL_FILES = 130;

// A payload of a small main library, a file of 3.5 MiB and 130 files of one byte, with the
// record's progress flag.
void progress_setup() {
  // Comes first because it installs a small payload of its own, which the blob built below
  // replaces.
  launcher_setup(0);
  Blob blob;
  blob.file(u"main.dll", "MAIN").file(u"data\\big.bin", std::string(BIG_FILE, 'b'));
  for (uint64_t i = 0; i < SMALL_FILES; ++i)
    blob.file(u"data\\small" + fake::utf16(std::to_string(i)), "s");
  sys().payload = blob.bytes();
  sys().record_flags = EMBEDDED_RECORD_FLAG_PROGRESS;
}

// The display hears of the total first, then of the bytes at every MiB and after every 64
// files since the last report, and goes once every file is finished, before the application
// starts.
TEST_F(MainFlowTest, ProgressFollowsTheBytesAndEndsBeforeTheApplicationStarts) {
  progress_setup();
  Outcome outcome = run_main();
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  // The 4 bytes of main.dll and the 3670016 of big.bin make 3670020. The small files add one byte
  // each, so the total announced is 3670150.
  const uint64_t big_end = 4 + BIG_FILE;
  EXPECT_EQ(outcome.numbers("progress_begin"), std::vector<uint64_t>{big_end + SMALL_FILES});
  // In the large file at each MiB (the chunk that reaches it); the large file itself is the
  // first file since the last of those, so 63 small ones make the next 64, then 64 more.
  EXPECT_EQ(outcome.numbers("progress_update"),
            (std::vector<uint64_t>{4 + (1 << 20), 4 + (2 << 20), 4 + (3 << 20), big_end + 63,
                                   big_end + 127}));
  EXPECT_EQ(outcome.count("progress_end"), 1u);
  size_t last_close = 0;
  for (size_t i = 0; i < outcome.calls.size(); ++i)
    if (outcome.calls[i].op == "close_file") last_close = i;
  size_t ended = index_of(outcome, "progress_end");
  EXPECT_LT(index_of(outcome, "progress_begin"), index_of(outcome, "open_file_for_writing"));
  EXPECT_LT(last_close, ended);
  EXPECT_LT(ended, index_of(outcome, "start_child_process"));
}

// Without the flag the display is never asked for, in either mode: the run is what it was.
TEST_F(MainFlowTest, NoProgressWithoutTheRecordsFlag) {
  progress_setup();
  // Must follow progress_setup, which sets the flag. The payload stays large enough to have caused
  // reports, so their absence is due to the flag alone.
  sys().record_flags = 0;
  Outcome outcome = run_main();
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  for (const char *op : {"progress_begin", "progress_update", "progress_end"})
    EXPECT_EQ(outcome.count(op), 0u) << op;
}

// A failure ends the display before its message is written, so that the message stands on a
// line of its own (and no window hides the dialog); a console event ends it in its handler.
TEST_F(MainFlowTest, ProgressEndsBeforeAFailuresMessageAndInAConsoleEvent) {
  progress_setup();
  // The first write is main.dll, so the third falls inside big.bin, when the display has begun and
  // the run is in the middle of a file. 112 is the Windows code for a full disk.
  fake::fail("write_file", 3, 112);
  // Records what had been written to either output at the moment the display ended. An empty note
  // together with a filled err afterwards proves the order: display first, message second.
  sys().on_call = [](const fake::Call &call) {
    if (call.op == "progress_end") fake::note("written_before_end", sys().out + sys().err);
  };
  Outcome failed = run_isolated([] { return run_launcher(&test_run()); });
  EXPECT_TRUE(failed.exited_with(2)) << failed;
  EXPECT_NE(failed.err, "");
  EXPECT_EQ(failed.note("written_before_end"), "");
  EXPECT_EQ(failed.count("progress_end"), 1u);

  // The first run used up the prepared failure and the hook, so the fake and the process state
  // start anew before the second scenario is set up.
  fake::reset(true);
  reset_process_state();
  progress_setup();
  // Raises the event from within a write, so it arrives while a file is being unpacked and the
  // display is in use.
  sys().on_call = [](const fake::Call &call) {
    if (call.op == "write_file") fake::fire_console_event(ConsoleEvent::ctrl_c);
  };
  Outcome interrupted = run_isolated([] { return run_launcher(&test_run()); });
  ASSERT_TRUE(interrupted.ended_by_console_event()) << interrupted;
  size_t event = index_of(interrupted, "console_event");
  // The search starts at the event, so only an end of the display that follows it is found.
  size_t ended = index_of(interrupted, "progress_end", event);
  // The event ends the process after the handler has returned, so the display has to be ended
  // inside the handler; the main flow gets no later chance to do it.
  EXPECT_LT(ended, index_of(interrupted, "handler_returned"));
  EXPECT_EQ(interrupted.count("start_child_process"), 0u);
}

class ExitCodeTest : public MainFlowTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ExitCodeTest, PassesTheHostingInstanceExitCodeOnAfterRemovingTheDirectory) {
  launcher_setup(GetParam());
  Outcome outcome = run_main();
  // The code passes through as 32 bits. 0xC0000005 becomes the int -1073741819, and the expected
  // value is converted in the same way, so codes above the signed range compare equal.
  EXPECT_TRUE(outcome.returned(static_cast<int>(GetParam()))) << outcome;
  EXPECT_FALSE(outcome.has(TARGET));
}

INSTANTIATE_TEST_SUITE_P(MainFlow, ExitCodeTest,
                         ::testing::Values(0u, 1u, 3u, 7u, 255u, 0xC0000005u));

// The child has ended but its exit code cannot be had. The launcher then returns 1 instead of
// claiming success, and the clean-up is the same as after a readable code.
TEST_F(MainFlowTest, UnreadableExitCodeGivesOne) {
  launcher_setup(7);
  fake::fail_always("get_process_exit_code", 6);
  Outcome outcome = run_main();
  EXPECT_TRUE(outcome.returned(1)) << outcome;
  EXPECT_FALSE(outcome.has(TARGET));
}

// A failure after the unpacking removes the directory before the run ends, unless
// OMBRIX_KEEP_UNPACKED=1 keeps it: then a second line names it.
TEST_F(MainFlowTest, ChildThatCannotBeStartedRemovesTheDirectoryUnlessKept) {
  const std::string message =
      "Error, couldn't launch child ([Error 2] The system cannot find the file specified.)\n";
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "removed");
    // Only the fake is reset between the two passes. Each run is in a forked child, so what it
    // changes in the process state does not reach the next pass.
    fake::reset();
    launcher_setup(7);
    // Set after launcher_setup, which assigns the whole environment.
    if (keep) sys().environment[u"OMBRIX_KEEP_UNPACKED"] = u"1";
    fake::fail_always("start_child_process", 2);
    Outcome outcome = run_main(ENDS_THE_PROCESS);
    EXPECT_TRUE(outcome.exited_with(2)) << outcome;
    EXPECT_EQ(outcome.count("wait_for_process"), 0u);
    if (!keep) {
      EXPECT_EQ(outcome.err, message);
      EXPECT_FALSE(outcome.has(TARGET));
      continue;
    }
    // Three lines in a fixed order: the notice before unpacking, the failure, and the place of the
    // kept files. The first and the last appear only when the files are kept; the failure's own
    // line is the same in both passes.
    EXPECT_EQ(outcome.err, "Unpacking into '" + TARGET +
                               "'; it stays after the run (OMBRIX_KEEP_UNPACKED=1).\n" + message +
                               "Kept the unpacked files in '" + TARGET + "'.\n");
    EXPECT_EQ(outcome.content(TARGET + "\\main.dll"), "MAIN");
    EXPECT_EQ(outcome.content(TARGET + "\\lib\\a.pyd"), "A");
    // Not even a single file may be deleted when the tree is kept, which the contents of the two
    // files above would not show by themselves.
    EXPECT_EQ(outcome.count("delete_file"), 0u);
  }
}

TEST_F(MainFlowTest, HandlerThatCannotBeRegisteredEndsBeforeUnpacking) {
  launcher_setup(7);
  fake::fail_always("register_console_control_handler", 5);
  Outcome outcome = run_main(ENDS_THE_PROCESS);
  EXPECT_TRUE(outcome.exited_with(2)) << outcome;
  EXPECT_EQ(outcome.out, "Error, failed to register signal handler.\n");
  // Without the handler a console event could not clean up, so the run has to end while there is
  // still nothing on the disk.
  EXPECT_EQ(outcome.count("create_directory"), 0u);
  EXPECT_EQ(outcome.count("open_file_for_writing"), 0u);
}

TEST_F(MainFlowTest, CommandLineThatCannotBeSplitStartsNoChild) {
  launcher_setup(7);
  // The launcher must split its own command line to build the child's. When that fails, it starts
  // no child at all rather than one without the user's arguments.
  sys().split_fails = true;
  Outcome outcome = run_main(ENDS_THE_PROCESS);
  EXPECT_TRUE(outcome.exited_with(2)) << outcome;
  EXPECT_EQ(outcome.out, "Error, couldn't launch child: the command line cannot be read.\n");
  EXPECT_EQ(outcome.count("start_child_process"), 0u);
  EXPECT_FALSE(outcome.has(TARGET));
}

TEST_F(MainFlowTest, PayloadShorterThanItsHeader) {
  launcher_setup(7);
  // Five bytes cannot hold the two 64-bit sizes that a payload starts with, so the run ends on the
  // header before any entry is looked at.
  sys().payload = "short";
  Outcome outcome = run_main(ENDS_THE_PROCESS);
  EXPECT_TRUE(outcome.exited_with(2)) << outcome;
  EXPECT_EQ(outcome.out, HEADER_MESSAGE);
}

TEST_F(MainFlowTest, ProcessOfAnotherExecutableMakesALauncherThatTakesTheVariableOver) {
  launcher_setup(0);
  // Process 42 exists and can be opened, unlike the stale 4242 of launcher_setup. The launcher
  // role here follows from the comparison of the images, not from a failed lookup.
  fake::add_process(42, u"C:\\other\\tool.exe");
  sys().environment[u"OMBRIX_ONEFILE_PARENT"] = u"42";
  Outcome outcome = run_main();
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.numbers("open_process_for_query"), std::vector<uint64_t>{42});
  EXPECT_EQ(outcome.environment.at("OMBRIX_ONEFILE_PARENT"), "732");
  EXPECT_EQ(outcome.note("target"), TARGET);
  // Two processes are closed: number 42, opened for the role test, and the child.
  EXPECT_EQ(outcome.count("close_process"), 2u);
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
}

struct DirectoryCase {
  const char *name;
  std::u16string executable;
  std::string exported;
  std::function<void()> setup;
};

class ExecutableDirectoryTest : public MainFlowTest,
                                public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(ExecutableDirectoryTest, ExportsTheShortDirectoryOfTheExecutable) {
  launcher_setup(0);
  // Overrides the executable that launcher_setup chose; the case's setup then creates the file or
  // link that this path names.
  sys().executable = GetParam().executable;
  GetParam().setup();
  Outcome outcome = run_main();
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.environment.at("OMBRIX_ONEFILE_DIRECTORY"), GetParam().exported);
  // The child is started under the same spelling the launcher was given, so a link stays a link
  // here as well.
  EXPECT_EQ(outcome.texts("start_child_process"), Strings{fake::utf8(GetParam().executable)});
}

// The directory is what stands in front of the last separator: "D:\app.exe" gives "D:" without the
// backslash, and "app.exe", having no separator, is exported whole. For the link a final path is
// set, yet C:\links is exported, so the canonical form of the role test is not used here.
INSTANTIATE_TEST_SUITE_P(
    MainFlow, ExecutableDirectoryTest,
    ::testing::Values(
        DirectoryCase{"drive_root", u"D:\\app.exe", "D:", [] { fake::add_file(u"D:\\app.exe"); }},
        DirectoryCase{"short_directory", PROGRAM_FILES_EXE, "C:\\PROGRA~1\\App", [] {}},
        DirectoryCase{"link_is_not_resolved", u"C:\\links\\app.exe", "C:\\links",
                      [] {
                        fake::add_directory(u"C:\\links");
                        fake::add_file_link(u"C:\\links\\app.exe", PROGRAM_FILES_EXE);
                        sys().final_paths[u"C:\\links\\app.exe"] = FINAL;
                      }},
        DirectoryCase{"no_separator", u"app.exe", "app.exe", [] {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MainFlowTest, ExecutableInThePosixRootExportsTheRoot) {
  // Switches the fake to POSIX and discards the fixture's state, so executable, identity and
  // payload are all set afterwards.
  fake::reset(false);
  sys().executable = u"/app";
  // The literal is split because a hex escape takes every hex digit that follows. Written in one
  // piece, \x7fE would be read as a single escape too large for a char.
  fake::add_file(u"/app", "\x7f"
                          "ELF");
  seed_one_identity();
  Blob blob;
  blob.file(u"libmain.so", "MAIN");
  sys().payload = blob.bytes();
  Outcome outcome = run_main();
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  // Cutting "/app" at its only separator would leave an empty text, so the root is the one
  // directory that keeps its separator.
  EXPECT_EQ(outcome.environment.at("OMBRIX_ONEFILE_DIRECTORY"), "/");
}

// ---- The executable's own file ------------------------------------------------------------------

struct OwnFileCase {
  const char *name;
  std::function<void()> setup;
  // Empty: the run goes on as usual.
  std::string out, err;
};

class OwnFileTest : public MainFlowTest, public ::testing::WithParamInterface<OwnFileCase> {};

const std::string SHORT_FILE_MESSAGE =
    "Error, the executable 'C:\\Program Files\\App\\app.exe' is incomplete; copy or "
    "download it again.\n";

// The size of the whole file as the record names it, in the fake's image.
int64_t whole_file_size() {
  // Uses the payload's size at the time of the call. The cases call it from their setup, after
  // launcher_setup has installed the payload; called earlier, it would give the size for another
  // one.
  return static_cast<int64_t>(fake::OWN_IMAGE_PREFIX + 256 + sys().payload.size());
}

// Before anything is created, the launcher compares its own file with what the record says of
// it: a file cut short anywhere, a record that does not describe the file it is read from, or a
// file that cannot be examined ends the run with nothing made.
TEST_P(OwnFileTest, IsCheckedBeforeAnythingIsCreated) {
  const OwnFileCase &row = GetParam();
  launcher_setup(7);
  row.setup();
  // A case that expects no message is one where the run succeeds. It can then stay in the test's
  // own process and is held to the normal exit code and an unpacked main library.
  bool ends = !row.out.empty() || !row.err.empty();
  Outcome outcome = run_main(ends);
  if (!ends) {
    ASSERT_TRUE(outcome.returned(7)) << outcome;
    EXPECT_EQ(outcome.note("at_start:main.dll"), "MAIN");
    return;
  }
  EXPECT_TRUE(outcome.exited_with(2)) << outcome;
  EXPECT_EQ(outcome.out, row.out);
  EXPECT_EQ(outcome.err, row.err);
  // The check comes even before the console handler, so there is nothing to undo when it ends the
  // run.
  EXPECT_EQ(outcome.count("register_console_control_handler"), 0u);
  EXPECT_EQ(outcome.count("claim_run_directory"), 0u);
  EXPECT_EQ(outcome.count("create_directory"), 0u);
  EXPECT_EQ(outcome.count("open_file_for_writing"), 0u);
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
}

INSTANTIATE_TEST_SUITE_P(
    MainFlow, OwnFileTest,
    ::testing::Values(
        OwnFileCase{"one_byte_short", [] { sys().own_image_size = whole_file_size() - 1; }, "",
                    SHORT_FILE_MESSAGE},
        OwnFileCase{"cut_inside_the_table",
                    [] { sys().own_image_size = fake::OWN_IMAGE_PREFIX + 256 + 20; }, "",
                    SHORT_FILE_MESSAGE},
        OwnFileCase{"cut_in_front_of_the_record",
                    [] { sys().own_image_size = fake::OWN_IMAGE_PREFIX / 2; }, "",
                    SHORT_FILE_MESSAGE},
        OwnFileCase{"empty", [] { sys().own_image_size = 0; }, "", SHORT_FILE_MESSAGE},
        // A signed executable carries its signature behind the record.
        OwnFileCase{"longer_than_the_record_says",
                    [] { sys().own_image_size = whole_file_size() + 5000; }, "", ""},
        // Where its user may run but not read it, the payload is read in place, as it always was.
        OwnFileCase{"unreadable_but_whole", [] { sys().own_image_unreadable = true; }, "", ""},
        OwnFileCase{"unreadable_and_cut_short",
                    [] {
                      sys().own_image_unreadable = true;
                      // Being unreadable does not excuse the file from the size check: the size is
                      // still queried, and only reading the contents is given up.
                      sys().own_image_size = whole_file_size() - 1000;
                    },
                    "", SHORT_FILE_MESSAGE},
        OwnFileCase{
            "record_in_front_of_no_room",
            [] { sys().record_file_size = static_cast<int64_t>(sys().payload.size()) + 255; },
            HEADER_MESSAGE, ""},
        OwnFileCase{"record_smaller_than_its_payload", [] { sys().record_file_size = 10; },
                    HEADER_MESSAGE, ""},
        // The record of another file at the place this one names (Windows: the executable was
        // renamed and replaced while it starts).
        OwnFileCase{"file_holds_another_record",
                    [] {
                      // Both sizes grow by the same 16 bytes, so a comparison of sizes alone finds
                      // nothing wrong. The run has to look at the record itself, hence the header
                      // message and not the one for an incomplete file.
                      sys().record_file_size = whole_file_size() + 16;
                      sys().own_image_size = whole_file_size() + 16;
                    },
                    HEADER_MESSAGE, ""},
        OwnFileCase{"own_file_cannot_be_opened", [] { fake::fail_always("open_own_image", 5); }, "",
                    "Error, couldn't read own executable. ([Error 5] Access is denied.)\n"},
        OwnFileCase{"size_cannot_be_told", [] { fake::fail_always("query_own_image_size", 5); }, "",
                    "Error, couldn't read own executable. ([Error 5] Access is denied.)\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// Read in place, the run makes no read of its own file beyond the size it checks.
TEST_F(MainFlowTest, UnreadableExecutableIsReadInPlace) {
  launcher_setup(7);
  sys().own_image_unreadable = true;
  Outcome outcome = run_main();
  ASSERT_TRUE(outcome.returned(7)) << outcome;
  EXPECT_EQ(outcome.count("read_own_image"), 0u);
  // The second file of the payload is checked, so reading in place works beyond the first entry.
  EXPECT_EQ(outcome.note("at_start:lib\\a.pyd"), "A");
}

struct TargetFailureCase {
  const char *name;
  std::function<void()> setup;
};

class TargetFailureTest : public MainFlowTest,
                          public ::testing::WithParamInterface<TargetFailureCase> {};

TEST_P(TargetFailureTest, EndsWithTheTemplateMessageBeforeAnythingElse) {
  launcher_setup(0);
  // Runs after launcher_setup so that the failure or the long directory is not overwritten. The
  // last case even turns the launcher into a hosting instance, replacing both executable and
  // parent.
  GetParam().setup();
  Outcome outcome = run_main(ENDS_THE_PROCESS);
  EXPECT_TRUE(outcome.exited_with(2)) << outcome;
  EXPECT_EQ(outcome.err, TARGET_TEMPLATE_MESSAGE_WINDOWS);
  EXPECT_EQ(outcome.count("register_console_control_handler"), 0u);
  EXPECT_EQ(outcome.count("create_directory"), 0u);
}

// The directory's own name has 30 units. In expansion_does_not_fit, 3 + 4067 + 1 + 30 = 4101 units
// exceed 4096. In absolute_form_of_4096_units the expansion has only 4060 + 1 + 30 = 4091 but is
// relative, so it is the absolute form that becomes too long.
INSTANTIATE_TEST_SUITE_P(
    MainFlow, TargetFailureTest,
    ::testing::Values(
        TargetFailureCase{"absolute_form_fails", [] { fake::fail_always("get_full_path", 123); }},
        TargetFailureCase{"absolute_form_of_4096_units",
                          [] { sys().temp_directory = repeat16(u'x', 4060) + u"\\"; }},
        // Without the temporary directory the run would unpack below the root of the drive.
        TargetFailureCase{"temporary_directory_query_fails", [] { sys().temp_fails = true; }},
        TargetFailureCase{"temporary_directory_of_4100_units",
                          [] { sys().temp_directory = u"C:\\" + repeat16(u'x', 4096) + u"\\"; }},
        TargetFailureCase{"expansion_does_not_fit",
                          [] { sys().temp_directory = u"C:\\" + repeat16(u'x', 4067) + u"\\"; }},
        TargetFailureCase{"hosting_instance_with_a_blank_before_the_id",
                          [] {
                            sys().executable = u"C:\\dir\\app.exe";
                            fake::add_process(42, u"C:\\dir\\app.exe");
                            // The role test accepts a leading blank, as RoleTest shows, so this is
                            // a hosting instance. The same text then goes into the name of the
                            // target directory, where the blank is refused.
                            sys().environment[u"OMBRIX_ONEFILE_PARENT"] = u" 42";
                          }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MainFlowTest, PosixLauncherPassesAnArgumentVector) {
  fake::reset(false);
  sys().arguments = {u"app", u"x y", u""};
  seed_one_identity();
  Blob blob;
  // The payload names the file with a backslash on POSIX too; below the target it is found as
  // lib/a.so.
  blob.file(u"libmain.so", "MAIN").file(u"lib\\a.so", "A");
  sys().payload = blob.bytes();
  sys().next_child.exit_code = 3;
  Outcome outcome = run_main();
  ASSERT_TRUE(outcome.returned(3)) << outcome;
  std::string target = "/tmp/onefile_732_123456_IQHFT9HQGrI";
  EXPECT_EQ(outcome.note("target"), target);
  EXPECT_EQ(outcome.note("at_start:libmain.so"), "MAIN");
  EXPECT_EQ(outcome.note("at_start:lib/a.so"), "A");
  // On POSIX the arguments go to the child as separate strings, so nothing is quoted and the empty
  // argument arrives as an element of its own. Argument 0 is again the full path.
  EXPECT_EQ(outcome.texts("child_argument"), (Strings{"/opt/app/app", "x y", ""}));
  EXPECT_EQ(outcome.count("child_command_line"), 0u);
  EXPECT_EQ(outcome.environment.at("OMBRIX_ONEFILE_DIRECTORY"), "/opt/app");
  EXPECT_EQ(outcome.environment.at("OMBRIX_ORIGINAL_ARGV0"), "app");
  EXPECT_FALSE(outcome.has(target));
}

// ---- Hosting instance ------------------------------------------------------------------------------

const std::string HOSTING_TARGET =
    "C:\\Users\\u\\AppData\\Local\\Temp\\onefile_42_123456_IQHFT9HQGrI";

// The state that a launcher with process id 42 leaves to its child: its id, time and token, and
// argument 0 as a full path. HOSTING_TARGET is made of the same three values, so a change to one
// needs the other changed too.
void hosting_setup() {
  fake::add_process(42, u"C:\\dir\\app.exe");
  sys().arguments = {u"C:\\dir\\app.exe", u"x y"};
  sys().environment = {{u"OMBRIX_ONEFILE_PARENT", u"42"},
                       {u"OMBRIX_ONEFILE_TIME_US", u"123456"},
                       {u"OMBRIX_ONEFILE_RANDOM", u"IQHFT9HQGrI"}};
  Blob blob;
  blob.file(u"main.dll", "MAIN").file(u"lib\\a.pyd", "A");
  sys().payload = blob.bytes();
}

TEST_F(MainFlowTest, HostingLoadsTheMainLibraryOfTheLauncherDirectory) {
  hosting_setup();
  // The library has an entry point, which returns 5. That value becomes the result of the run, so
  // 5 shows that the application was really called.
  fake::add_library(fake::utf16(HOSTING_TARGET + "\\main.dll"), fake::Library{true, 5});
  Outcome outcome = run_main();
  ASSERT_TRUE(outcome.returned(5)) << outcome;
  EXPECT_EQ(outcome.note("target"), HOSTING_TARGET);
  EXPECT_EQ(outcome.count("remove_current_directory_from_library_search"), 1u);
  EXPECT_EQ(outcome.count("register_console_control_handler"), 0u);
  // The hosting instance works with the values it inherited and writes none, so the application
  // sees the environment as the launcher prepared it.
  EXPECT_EQ(outcome.count("set_environment_variable"), 0u);
  EXPECT_EQ(outcome.count("create_directory"), 0u);
  EXPECT_EQ(outcome.count("open_file_for_writing"), 0u);
  EXPECT_EQ(outcome.count("start_child_process"), 0u);
  EXPECT_EQ(outcome.texts("add_library_directory"), Strings{HOSTING_TARGET});
  EXPECT_EQ(outcome.texts("load_library"), Strings{HOSTING_TARGET + "\\main.dll"});
  EXPECT_EQ(outcome.texts("call_application_entry"), Strings{HOSTING_TARGET + "\\main.dll"});
  // The number logged with the call is the argument count, which has to agree with the two
  // arguments listed next.
  EXPECT_EQ(outcome.numbers("call_application_entry"), std::vector<uint64_t>{2});
  EXPECT_EQ(outcome.texts("entry_argument"), (Strings{"C:\\dir\\app.exe", "x y"}));
  EXPECT_EQ(outcome.environment.at("OMBRIX_ONEFILE_PARENT"), "42");
}

TEST_F(MainFlowTest, HostingReportsALibraryThatCannotBeLoaded) {
  hosting_setup();
  // No library has been added to the fake, so loading fails with 126. The run then ends the
  // process, which is why it needs a child of its own.
  Outcome outcome = run_main(ENDS_THE_PROCESS);
  EXPECT_TRUE(outcome.exited_with(2)) << outcome;
  EXPECT_EQ(outcome.err,
            "Error, load DLL. ([Error 126] The specified module could not be found.)\n");
}

TEST_F(MainFlowTest, HostingReportsAMissingEntry) {
  hosting_setup();
  // The library loads but lacks the entry point, the first of the two values. The message is a
  // different one from that of a failed load and carries no system error.
  fake::add_library(fake::utf16(HOSTING_TARGET + "\\main.dll"), fake::Library{false, 0});
  Outcome outcome = run_main(ENDS_THE_PROCESS);
  EXPECT_TRUE(outcome.exited_with(2)) << outcome;
  EXPECT_EQ(outcome.out, "Error, DLL entry point not found.\n");
}

}  // namespace
}  // namespace unit
