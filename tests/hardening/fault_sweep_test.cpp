// Fault sweep: a whole launch on the fake platform, run once for every platform call that can
// fail, with exactly that call failing (once, or from then on), each run in a forked child. A
// payload of three frames with their index is unpacked by frame writers on three processors:
// there a call is told by its key argument too (the writers' calls come in any order).
// Every run must end as the launcher's failure forms say, or recover where the logic retries
// (the removal attempts), without a crash, a hang, an abort other than the launcher's own failure
// forms, or a misuse of the platform that the fake detects.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/launcher_main.h"
#include "payload/embedded_record.h"
#include "payload/payload_reader.h"
#include "tests/fake/blob_builder.h"
#include "tests/fake/fake_platform.h"
#include "tests/fake/isolation.h"
#include "tests/fake/test_run.h"

namespace {

using fake::Outcome;
using fake::run_isolated;
using fake::sys;

constexpr uint32_t CHILD_EXIT_CODE = 7;
constexpr uint32_t ENTRY_RESULT = 5;

// One payload file: name as stored (with "\"), and content.
struct PayloadFile {
  std::u16string name;
  std::string content;
};

// Small but complete: the main library, a file in a directory, an empty one and a two-chunk one
// two levels down.
const std::vector<PayloadFile> &payload_files() {
  static const std::vector<PayloadFile> files = {
      {u"main.lib", "MAIN LIBRARY"},
      {u"data\\a.txt", "alpha"},
      {u"data\\empty", ""},
      {u"data\\deep\\b.bin", fake::noise(40000, 3)},
  };
  return files;
}

struct Launch {
  const char *name;
  bool windows;
  bool hosting;
  bool frames = false;
};

std::ostream &operator<<(std::ostream &stream, const Launch &launch) {
  return stream << launch.name;
}

// The codes a real system gives for each failing call; where a message shows the code, the
// fake knows its text.
uint32_t realistic_code(const std::string &op) {
  static const std::map<std::string, uint32_t> codes = {
      {"get_temp_directory", 5},
      {"get_profile_directory", 5},
      {"get_local_app_data_directory", 5},
      {"get_full_path", 206},
      {"get_executable_file_name", 122},
      {"query_final_path", 5},
      {"get_short_path", 2},
      {"create_directory", 5},
      {"claim_run_directory", 5},
      {"open_file_for_writing", 32},
      {"write_file", 112},
      {"close_file", 112},
      {"query_path_kind", 5},
      {"delete_file", 32},
      {"remove_directory", 145},
      {"open_directory_listing", 5},
      {"next_directory_entry", 5},
      {"open_process_for_query", 87},
      {"get_process_image_path", 299},
      {"start_child_process", 2},
      {"wait_for_process", 6},
      {"get_process_exit_code", 6},
      {"register_console_control_handler", 87},
      {"load_library", 126},
      {"find_application_entry", 127},
      {"mark_directory_in_use", 32},
      {"open_own_image", 5},
      {"query_own_image_size", 5},
      {"read_own_image", 23},
      {"start_thread", 8},
      {"create_monitor", 8},
      {"share_run_directory", 8},
  };
  auto found = codes.find(op);
  return found == codes.end() ? 0 : found->second;
}

std::u16string separator(const Launch &launch) { return launch.windows ? u"\\" : u"/"; }

std::u16string temp_directory(const Launch &launch) {
  return launch.windows ? u"C:\\Users\\u\\AppData\\Local\\Temp\\" : u"/tmp/";
}

// The hosting instance finds its directory from the values the launcher instance exported.
std::u16string hosting_target(const Launch &launch) {
  return temp_directory(launch) + u"onefile_500_123456_IQHFT9HQGrI";
}

std::u16string full_path(const std::u16string &target, const Launch &launch, std::u16string name) {
  for (char16_t &unit : name)
    if (unit == u'\\') unit = separator(launch)[0];
  return target + separator(launch) + name;
}

// The payload; with frames, three of them: the main library, the two small files, the large one.
fake::Blob payload_blob(const Launch &launch) {
  fake::Blob blob;
  for (const PayloadFile &file : payload_files()) blob.file(file.name, file.content);
  if (launch.frames) blob.frames_from = {0, 1, 3};
  return blob;
}

void set_up(const Launch &launch) {
  fake::reset(launch.windows);
  fake::Blob blob = payload_blob(launch);
  sys().payload = blob.bytes();
  sys().frame_count = blob.frame_count();
  if (launch.frames) sys().processors = 3;
  sys().arguments = {sys().executable, u"first argument"};
  sys().next_child.exit_code = CHILD_EXIT_CODE;
  // The same random token in every run, so that the runs' paths can be compared.
  sys().token_seed_relative_to_address = true;
  sys().token_seed = 0x5eed;
  if (launch.hosting) {
    fake::add_process(500, sys().executable);
    sys().parent_process_id = 500;
    sys().environment = {{u"OMBRIX_ONEFILE_PARENT", u"500"},
                         {u"OMBRIX_ONEFILE_START", u"133500000001234567"},
                         {u"OMBRIX_ONEFILE_TIME_US", u"123456"},
                         {u"OMBRIX_ONEFILE_RANDOM", u"IQHFT9HQGrI"}};
    fake::Library library;
    library.result = ENTRY_RESULT;
    fake::add_library(full_path(hosting_target(launch), launch, payload_files()[0].name), library);
  }
}

// Whether a read of the executable's own file at offset is one of the compressed stream's; the
// others are the record's, the header's, the table's and the frame index's.
bool reads_stream(const Launch &launch, uint64_t offset) {
  std::string bytes = payload_blob(launch).bytes();
  const auto *blob = reinterpret_cast<const uint8_t *>(bytes.data());
  uint64_t stream = fake::OWN_IMAGE_PREFIX + EMBEDDED_RECORD_BLOB_OFFSET + PAYLOAD_HEADER_SIZE +
                    read_le64(blob + HEADER_TABLE_SIZE_OFFSET);
  return offset >= stream && offset - stream < read_le64(blob + HEADER_STREAM_SIZE_OFFSET);
}

// Notes, when the hosting instance is started, whether every payload file is in place.
std::function<void(const fake::Call &)> files_at_child_start(const Launch &launch) {
  return [launch](const fake::Call &call) {
    if (call.op != "start_child_process") return;
    std::lock_guard<std::mutex> guard(fake::lock());
    std::string missing;
    for (const PayloadFile &file : payload_files()) {
      std::u16string path = full_path(fake::test_run().target_directory, launch, file.name);
      auto found = sys().files.find(path);
      if (found == sys().files.end() || found->second.content != file.content)
        missing += fake::utf8(path) + " ";
    }
    fake::note("unpacked_at_start", missing.empty() ? "complete" : "missing " + missing);
  };
}

Outcome run_launch(const Launch &launch) {
  return run_isolated(
      [launch] {
        sys().on_call = files_at_child_start(launch);
        return run_launcher(&fake::test_run());
      },
      [] { fake::note("target", fake::test_run().target_directory); });
}

// A platform call that the fault injection can reach, as the clean run made it.
struct FaultPoint {
  std::string op;
  std::string text;
  uint64_t number;
  int occurrence;       // 1-based, among the calls of op
  int text_occurrence;  // 1-based, among the calls of op with this text
};

// The clean run, with every call that consults the fault table noted in order.
Outcome discover(const Launch &launch, std::vector<FaultPoint> *points) {
  set_up(launch);
  Outcome outcome = run_isolated(
      [launch] {
        sys().log_consulted = true;
        sys().on_call = files_at_child_start(launch);
        return run_launcher(&fake::test_run());
      },
      [] {
        fake::note("target", fake::test_run().target_directory);
        std::vector<fake::Call> consulted;
        {
          std::lock_guard<std::mutex> guard(fake::lock());
          consulted = sys().consulted;
        }
        for (size_t i = 0; i < consulted.size(); ++i) {
          char key[32];
          std::snprintf(key, sizeof key, "point.%06zu", i + 1);
          fake::note(key, consulted[i].op +
                              "\x1f"
                              "0"
                              "\x1f" +
                              consulted[i].text);
        }
        fake::note("points", static_cast<long long>(consulted.size()));
      });
  std::map<std::string, int> occurrences, text_occurrences;
  for (const auto &item : outcome.notes) {
    if (item.first.compare(0, 6, "point.") != 0) continue;
    std::istringstream fields(item.second);
    FaultPoint point;
    std::string number;
    std::getline(fields, point.op, '\x1f');
    std::getline(fields, number, '\x1f');
    std::getline(fields, point.text);
    point.number = std::stoull(number);
    point.occurrence = ++occurrences[point.op];
    point.text_occurrence = ++text_occurrences[point.op + "\x1f" + point.text];
    points->push_back(point);
  }
  return outcome;
}

// ---- What each failing call must lead to -----------------------------------------------------------

struct Verdict {
  std::vector<std::string> problems;
  void expect(bool condition, const std::string &what) {
    if (!condition) problems.push_back(what);
  }
};

std::string expand_message(const Launch &launch) {
  return std::string("Error, couldn't runtime expand spec '{TEMP}") +
         (launch.windows ? "\\" : "/") + "onefile_{PID}_{TIME_US}_{RANDOM}'.\n";
}

size_t count_with_text(const Outcome &outcome, const std::string &op, const std::string &text) {
  size_t count = 0;
  for (const fake::Call &call : outcome.calls)
    if (call.op == op && call.text == text) ++count;
  return count;
}

// Whether failing the listing's next-entry calls from the given one on (or only that one) cuts a
// listing short in the clean run: a call that ended its listing anyway changes nothing.
bool cuts_a_listing(const Outcome &clean, int occurrence, bool persistent) {
  int seen = 0;
  for (size_t i = 0; i + 1 < clean.calls.size(); ++i) {
    if (clean.calls[i].op != "next_directory_entry") continue;
    ++seen;
    bool delivered = clean.calls[i + 1].op != "close_directory_listing";
    if ((seen == occurrence || (persistent && seen > occurrence)) && delivered) return true;
  }
  return false;
}

// Whether the given deletion in the clean run was refused anyway: a directory is deleted as a file
// first, refuses, and is then removed as a directory, so failing that call once changes nothing.
bool deletion_refused_anyway(const Outcome &clean, int occurrence) {
  int seen = 0;
  for (size_t i = 0; i + 1 < clean.calls.size(); ++i) {
    if (clean.calls[i].op != "delete_file" || ++seen != occurrence) continue;
    return clean.calls[i + 1].op == "query_path_kind" &&
           clean.calls[i + 1].text == clean.calls[i].text;
  }
  return false;
}

// The directory whose listing a listing call of the clean run belongs to.
std::string listed_directory(const Outcome &clean, const FaultPoint &point) {
  if (point.op == "open_directory_listing") return point.text;
  int seen = 0;
  std::string current;
  for (const fake::Call &call : clean.calls) {
    if (call.op == "open_directory_listing") current = call.text;
    if (call.op == point.op && ++seen == point.occurrence) return current;
  }
  return "";
}

// The temporary directory itself, which the launcher looks through for killed runs' leftovers.
std::string temporary_directory_listed(const Launch &launch) {
  std::u16string directory = temp_directory(launch);
  directory.pop_back();
  return fake::utf8(directory);
}

bool removal_op(const std::string &op) {
  return op == "query_path_kind" || op == "delete_file" || op == "remove_directory" ||
         op == "open_directory_listing" || op == "next_directory_entry";
}

// What an error exit leaves: nothing of the run directory once it was made (and nothing
// removed outside it), or, while the application may still use it, everything.
enum class AfterError { run_directory_removed, nothing_removed };

// An error exit: status 2, exactly the message, and what it removes afterwards.
void expect_error_exit(Verdict &verdict, const Outcome &outcome, const std::string &out,
                       const std::string &err,
                       AfterError after = AfterError::run_directory_removed) {
  verdict.expect(outcome.exited_with(2), "ends with exit status 2");
  verdict.expect(outcome.out == out, "standard output is \"" + out + "\"");
  verdict.expect(outcome.err == err, "standard error is \"" + err + "\"");
  const std::string target = outcome.note("target");
  if (after == AfterError::nothing_removed || target.empty()) {
    verdict.expect(outcome.count("delete_file") == 0 && outcome.count("remove_directory") == 0,
                   "this error exit removes nothing");
    return;
  }
  verdict.expect(!outcome.has(target), "the run directory made before the failure is removed");
  for (const char *op : {"delete_file", "remove_directory"})
    for (const std::string &path : outcome.texts(op))
      verdict.expect(path.compare(0, target.size(), target) == 0,
                     "removes nothing outside the run directory (" + path + ")");
}

// A launcher instance that started the hosting instance and went on to its cleanup.
void expect_launcher_end(Verdict &verdict, const Outcome &outcome, uint32_t status,
                         bool directory_removed) {
  verdict.expect(outcome.returned(static_cast<int>(status)), "returns " + std::to_string(status));
  verdict.expect(outcome.out.empty() && outcome.err.empty(), "prints nothing");
  verdict.expect(outcome.note("unpacked_at_start") == "complete",
                 "every file is unpacked before the hosting instance starts (" +
                     outcome.note("unpacked_at_start") + ")");
  if (directory_removed)
    verdict.expect(!outcome.has(outcome.note("target")), "the target directory is removed");
}

Verdict judge(const Launch &launch, const FaultPoint &point, bool persistent,
              const Outcome &outcome, const Outcome &clean) {
  Verdict verdict;
  verdict.expect(outcome.failure.empty(), "no crash or hang (" + outcome.failure + ")");
  verdict.expect(outcome.violations.empty(), "no misuse of the platform");
  const std::string &op = point.op;
  const std::string target = outcome.note("target");
  if (op == "get_temp_directory" || op == "get_full_path") {
    // Without the temporary directory the run's directory would lie at the root.
    expect_error_exit(verdict, outcome, "", expand_message(launch));
    verdict.expect(outcome.count("create_directory") == 0, "nothing is created");
  } else if (op == "get_profile_directory") {
    // The home directory only seeds the known-directory cache: the run goes on without it.
    expect_launcher_end(verdict, outcome, CHILD_EXIT_CODE, true);
  } else if (op == "open_own_image" || op == "query_own_image_size") {
    // Without its own file the launcher cannot tell whether the file is whole.
    expect_error_exit(verdict, outcome, "",
                      "Error, couldn't read own executable. ([Error 5] Access is denied.)\n");
    verdict.expect(outcome.count("claim_run_directory") == 0, "nothing is created");
  } else if (op == "read_own_image") {
    // A read that fails ends as damaged bytes of the same part end.
    bool stream = reads_stream(launch, std::stoull(point.text));
    expect_error_exit(verdict, outcome,
                      stream ? "Error, couldn't decode attached data.\n"
                             : "Error, couldn't find attached data header.\n",
                      "");
  } else if (op == "get_executable_file_name") {
    expect_error_exit(verdict, outcome, "",
                      "Error, couldn't find own executable path. ([Error 122] The data area passed "
                      "to a system call is too small.)\n");
  } else if ((op == "open_process_for_query" || op == "get_process_image_path") && launch.hosting) {
    // The image cannot be compared: the process that the launcher started is still its hosting
    // instance.
    verdict.expect(outcome.returned(static_cast<int>(ENTRY_RESULT)) && outcome.out.empty() &&
                       outcome.err.empty(),
                   "the application entry's result");
    verdict.expect(outcome.count("start_child_process") == 0, "starts no other instance");
  } else if (op == "register_console_control_handler") {
    expect_error_exit(verdict, outcome, "Error, failed to register signal handler.\n", "");
    verdict.expect(outcome.count("create_directory") == 0, "nothing is unpacked");
  } else if (op == "open_file_for_writing") {
    expect_error_exit(verdict, outcome, "",
                      "Error, failed to open '" + point.text + "' for writing.\n");
  } else if (op == "write_file" || op == "close_file") {
    // A file whose bytes the system could not all store, whether it says so at the write or
    // only at the close.
    expect_error_exit(verdict, outcome, "",
                      "Error, couldn't unpack file to target path. ([Error 112] There is not "
                      "enough space on the disk.)\n");
  } else if (op == "start_child_process") {
    expect_error_exit(verdict, outcome, "",
                      "Error, couldn't launch child ([Error 2] The system cannot find the file "
                      "specified.)\n");
  } else if (op == "load_library") {
    expect_error_exit(verdict, outcome, "",
                      "Error, load DLL. ([Error 126] The specified module could not be found.)\n",
                      AfterError::nothing_removed);
  } else if (op == "find_application_entry") {
    // The hosting instance removes nothing: its launcher does, once it has ended.
    expect_error_exit(verdict, outcome, "Error, DLL entry point not found.\n", "",
                      AfterError::nothing_removed);
  } else if (op == "create_directory") {
    // The upward search makes the parent and tries once more; a frame writer that comes to a
    // directory before the writer that makes its parent has spent that second attempt already.
    bool second_attempt_spent = launch.frames && outcome.ending == Outcome::Ending::exited;
    if (!persistent && !second_attempt_spent) {
      expect_launcher_end(verdict, outcome, CHILD_EXIT_CODE, true);
    } else if (outcome.ending == Outcome::Ending::exited) {
      // From here on no directory can be made: the first file that needs one cannot be opened.
      std::string prefix = "Error, failed to open '";
      bool form = outcome.err.compare(0, prefix.size(), prefix) == 0;
      std::string path =
          form ? outcome.err.substr(prefix.size(),
                                    outcome.err.find('\'', prefix.size()) - prefix.size())
               : "";
      std::string parent = path.substr(0, path.find_last_of(launch.windows ? '\\' : '/'));
      expect_error_exit(verdict, outcome, "", prefix + path + "' for writing.\n");
      verdict.expect(!path.empty() && !outcome.has(parent), "the file's directory is missing");
    } else {
      expect_launcher_end(verdict, outcome, CHILD_EXIT_CODE, true);
    }
  } else if (op == "claim_run_directory") {
    if (!persistent) {
      // The directories above the run directory are made and the claim is tried once more.
      expect_launcher_end(verdict, outcome, CHILD_EXIT_CODE, true);
    } else {
      std::string main_library =
          fake::utf8(full_path(fake::utf16(target), launch, payload_files()[0].name));
      expect_error_exit(verdict, outcome, "",
                        "Error, failed to open '" + main_library + "' for writing.\n");
      verdict.expect(outcome.count("open_file_for_writing") == 0, "nothing is unpacked");
    }
  } else if (op == "wait_for_process") {
    // Without the wait the application's end is unknown: reported, and its directory stays.
    expect_error_exit(verdict, outcome, "",
                      "Error, couldn't wait for child ([Error 6] The handle is invalid.)\n",
                      AfterError::nothing_removed);
    verdict.expect(outcome.count("get_process_exit_code") == 0, "no exit code is read");
    verdict.expect(outcome.count("terminate_process") == 0, "the application is not ended");
  } else if (op == "get_process_exit_code") {
    expect_launcher_end(verdict, outcome, 1, true);
  } else if (op == "mark_directory_in_use") {
    // Unmarked, the directory is only less protected from other runs' sweeps.
    verdict.expect(outcome.returned(static_cast<int>(ENTRY_RESULT)) && outcome.out.empty() &&
                       outcome.err.empty(),
                   "the application entry's result");
  } else if ((op == "open_directory_listing" || op == "next_directory_entry") && !persistent &&
             listed_directory(clean, point) == temporary_directory_listed(launch)) {
    // Looking for killed runs' leftovers fails: nothing of this run changes.
    expect_launcher_end(verdict, outcome, CHILD_EXIT_CODE, true);
    verdict.expect(outcome.count("sleep_milliseconds") == 0, "the first removal attempt succeeds");
  } else if (removal_op(op)) {
    size_t attempts = count_with_text(outcome, "query_path_kind", target);
    size_t pauses = outcome.count("sleep_milliseconds");
    bool gone = !outcome.has(target);
    expect_launcher_end(verdict, outcome, CHILD_EXIT_CODE, false);
    for (uint64_t pause : outcome.numbers("sleep_milliseconds"))
      verdict.expect(pause == 100, "each pause after a failed attempt is 100 ms");
    if (op == "next_directory_entry" && !cuts_a_listing(clean, point.occurrence, persistent)) {
      verdict.expect(gone && attempts == 1 && pauses == 0, "the first removal attempt succeeds");
    } else if (op == "delete_file" && !persistent &&
               deletion_refused_anyway(clean, point.occurrence)) {
      verdict.expect(gone && attempts == 1 && pauses == 0, "the first removal attempt succeeds");
    } else if (op == "query_path_kind" && (persistent || point.text == target)) {
      // A path whose attributes cannot be read counts as gone.
      verdict.expect(pauses <= 1 && attempts == pauses + 1, "stops at the unreadable directory");
    } else if (!persistent) {
      verdict.expect(gone && attempts == 2 && pauses == 1, "the second removal attempt succeeds");
    } else {
      verdict.expect(!gone && attempts == 20 && pauses == 20,
                     "20 removal attempts with 20 pauses, then the directory stays (" +
                         std::to_string(attempts) + " attempts, " + std::to_string(pauses) +
                         " pauses)");
    }
  } else if (op == "start_thread" || op == "create_monitor" || op == "share_run_directory") {
    // Without a thread, its monitor or its claim, the threads that are there do the work.
    expect_launcher_end(verdict, outcome, CHILD_EXIT_CODE, true);
  } else if (op == "get_short_path" || op == "query_final_path") {
    // Path forms that cannot be had leave the path as it was.
    if (launch.hosting)
      verdict.expect(outcome.returned(static_cast<int>(ENTRY_RESULT)) && outcome.out.empty() &&
                         outcome.err.empty(),
                     "the application entry's result");
    else
      expect_launcher_end(verdict, outcome, CHILD_EXIT_CODE, true);
  } else {
    verdict.expect(false, "a failing " + op + " is not covered by this sweep's table");
  }
  return verdict;
}

// The calls that the frame writers' unpacking makes, on the main thread and on the writers':
// those of the other steps are swept with one frame, where they come in one order.
bool unpacking_op(const std::string &op) {
  return op == "read_own_image" || op == "claim_run_directory" || op == "create_directory" ||
         op == "open_file_for_writing" || op == "write_file" || op == "close_file" ||
         op == "start_thread" || op == "create_monitor" || op == "share_run_directory";
}

class FaultSweep : public ::testing::TestWithParam<Launch> {};

TEST_P(FaultSweep, EveryFailingCallEndsInALauncherFailureOrRecovers) {
  const Launch &launch = GetParam();
  std::vector<FaultPoint> points;
  Outcome clean = discover(launch, &points);
  if (launch.hosting) {
    ASSERT_TRUE(clean.returned(static_cast<int>(ENTRY_RESULT))) << clean;
    ASSERT_EQ(clean.count("start_child_process"), 0u) << "the clean run must host";
  } else {
    ASSERT_TRUE(clean.returned(static_cast<int>(CHILD_EXIT_CODE))) << clean;
    ASSERT_EQ(clean.note("unpacked_at_start"), "complete");
  }
  ASSERT_FALSE(points.empty());
  ASSERT_EQ(std::to_string(points.size()), clean.note("points")) << "every fault point was noted";

  int cases = 0;
  for (size_t n = 0; n < points.size(); ++n) {
    const FaultPoint &point = points[n];
    if (launch.frames && !unpacking_op(point.op)) continue;
    uint32_t code = realistic_code(point.op);
    ASSERT_NE(code, 0u) << "no realistic error code for " << point.op;
    for (bool persistent : {false, true}) {
      set_up(launch);
      if (launch.frames)
        fake::fail_with_text(point.op, point.text, point.text_occurrence, code, persistent);
      else
        fake::fail(point.op, point.occurrence, code, persistent);
      Outcome outcome = run_launch(launch);
      ++cases;
      Verdict verdict = judge(launch, point, persistent, outcome, clean);
      for (const std::string &problem : verdict.problems)
        ADD_FAILURE() << "call " << (n + 1) << " of " << points.size() << ": " << point.op << "("
                      << point.text << ") fails " << (persistent ? "from then on" : "once")
                      << " with code " << code << ": " << problem << "\n  " << outcome;
    }
  }
  std::printf("[ sweep    ] %s: %zu fault points, %d cases\n", launch.name, points.size(), cases);
  RecordProperty("cases", cases);
}

INSTANTIATE_TEST_SUITE_P(Launches, FaultSweep,
                         ::testing::Values(Launch{"launcher_windows", true, false},
                                           Launch{"launcher_posix", false, false},
                                           Launch{"launcher_windows_frames", true, false, true},
                                           Launch{"launcher_posix_frames", false, false, true},
                                           Launch{"hosting_windows", true, true},
                                           Launch{"hosting_posix", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
