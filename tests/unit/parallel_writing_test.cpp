// The walk with several writer threads: the same files, messages and endings as with the main
// thread writing alone, every writer stopped before a failure or a console event ends the run,
// and the walk's own choice of how many writers to start.
#include <algorithm>
#include <chrono>
#include <thread>

#include "launcher/shutdown.h"
#include "payload/parallel_writing.h"
#include "tests/unit/walk_support.h"

namespace unit {
namespace {

using fake::noise;
using Strings = std::vector<std::string>;

class ParallelWritingTest : public FakeTest {};

// The walk into C:\t with writers threads writing (1: the main thread alone), decoded ahead on a
// second thread; setup runs on the unpacking before the walk. Notes "unpacked" and, when the
// walk returned a failure, "failure" (its path).
Outcome walk_with_writers(const Blob &blob, unsigned writers,
                          const std::function<void(Unpacking *)> &setup = {}) {
  sys().payload = blob.bytes();
  Unpacking *unpacking = nullptr;
  PayloadSource source{};
  return fake::run_here(
      [&] {
        open_embedded_payload(&source);
        unpacking = create_claimed_unpacking(&source, u"C:\\t");
        choose_decoding_threads(unpacking, DecodingThreads::second_thread);
        choose_writers(unpacking, writers);
        if (setup) setup(unpacking);
        bool unpacked = unpack_payload(unpacking);
        fake::note("unpacked", unpacked ? 1 : 0);
        if (!unpacked) fake::note("failure", write_failure(unpacking)->path);
        return 0;
      },
      [&] {
        free_unpacking(unpacking);
        close_payload_source(&source);
      });
}

// What tells a walk with several writers from one with the main thread alone, apart from the
// order of their calls; empty when they ended alike, said the same and left the same files (all
// of them, or where a failure leaves which files were written open, those of the main thread
// alone).
std::string writing_differences(const Outcome &alone, const Outcome &several, bool every_file) {
  std::ostringstream text;
  if (alone.ending != several.ending || alone.status != several.status)
    text << "ending " << alone << " against " << several << "; ";
  if (alone.out != several.out || alone.err != several.err)
    text << "output '" << alone.out << alone.err << "' against '" << several.out << several.err
         << "'; ";
  if (alone.notes != several.notes) text << "notes differ; ";
  if (!several.violations.empty()) text << "violations: " << several << "; ";
  for (const auto &file : alone.files) {
    auto found = several.files.find(file.first);
    if (found == several.files.end()) {
      if (every_file) text << file.first << " missing; ";
    } else if (found->second.kind != file.second.kind ||
               (every_file && found->second.content != file.second.content)) {
      text << file.first << " differs; ";
    }
  }
  if (every_file && alone.files.size() != several.files.size()) text << "more files; ";
  return text.str();
}

// Runs the walk with the main thread alone and then, from the same fake state each time, with
// each number of writers, and expects the same outcome; returns the last one.
Outcome expect_same_as_one_writer(const Blob &blob, bool every_file,
                                  const std::function<void(Unpacking *)> &setup = {}) {
  fake::System before;
  {
    std::lock_guard<std::mutex> guard(fake::lock());
    before = sys();
  }
  Outcome alone = walk_with_writers(blob, 1, setup);
  Outcome several;
  for (unsigned writers : {2u, 3u, MAX_WRITERS}) {
    {
      std::lock_guard<std::mutex> guard(fake::lock());
      sys() = before;
    }
    reset_process_state();
    several = walk_with_writers(blob, writers, setup);
    EXPECT_EQ(writing_differences(alone, several, every_file), "") << writers << " writers";
    EXPECT_EQ(several.count("share_run_directory"), writers) << several;
    EXPECT_EQ(several.count("release_run_directory"), writers) << "each shared claim given back";
  }
  return several;
}

// A tree of files in nested directories, many to a directory, as a packer lists them.
Blob small_tree(int files) {
  Blob blob;
  blob.file(u"main.dll", "main");
  for (int i = 0; i < files; ++i) {
    std::string name = "d" + std::to_string(i / 40) + "\\e" + std::to_string(i / 8 % 5) + "\\f" +
                       std::to_string(i);
    blob.file(fake::utf16(name), noise(static_cast<size_t>(i * 37 % 3000), i + 1));
  }
  return blob;
}

struct TreeCase {
  const char *name;
  std::function<Blob()> blob;
};

class SameTreeTest : public ParallelWritingTest, public ::testing::WithParamInterface<TreeCase> {};

// Files larger than a batch go over in pieces of several batches, and a name carried twice ends
// with its later content, as written in table order.
TEST_P(SameTreeTest, AsTheMainThreadAloneWritesIt) {
  Blob blob = GetParam().blob();
  Outcome outcome = expect_same_as_one_writer(blob, true);
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.note("unpacked"), "1");
  EXPECT_EQ(outcome.count("open_file_for_writing"), blob.records.size());
  EXPECT_EQ(outcome.count("close_file"), blob.records.size());
}

INSTANTIATE_TEST_SUITE_P(
    ParallelWriting, SameTreeTest,
    ::testing::Values(TreeCase{"many_small_files_in_nested_directories",
                               [] { return small_tree(400); }},
                      TreeCase{"files_larger_than_a_batch",
                               [] {
                                 Blob blob = small_tree(30);
                                 blob.file(u"d0\\big", noise(WRITE_BATCH_SIZE * 2 + 5, 90))
                                     .file(u"d0\\e0\\after", "after")
                                     .file(u"top", noise(WRITE_BATCH_SIZE - 10, 91))
                                     .file(u"d1\\empty", "");
                                 return blob;
                               }},
                      TreeCase{"a_name_carried_twice",
                               [] {
                                 Blob blob = small_tree(50);
                                 blob.file(u"d0\\e0\\f0", "the later copy");
                                 return blob;
                               }},
                      TreeCase{"a_name_too_long_for_a_piece_of_the_batch",
                               [] {
                                 Blob blob = small_tree(20);
                                 blob.file(fake::utf16("d0\\" + std::string(3000, 'n')),
                                           noise(100000, 92));
                                 return blob;
                               }}),
    [](const auto &info) { return std::string(info.param.name); });

struct FailureCase {
  const char *name;
  std::function<void()> setup;
  std::function<Blob()> blob;
  // The files written before the failure are the same as the main thread alone leaves: a
  // failure the main thread meets in the stream comes after every file it handed over.
  bool every_file;
  bool returned_to_caller;
};

class FailureTest : public ParallelWritingTest,
                    public ::testing::WithParamInterface<FailureCase> {};

// A fault in any thread ends the run with the message of the main thread alone; a cached first
// run gets the failure back instead, with the same path.
TEST_P(FailureTest, EndsTheRunAsTheMainThreadAloneEndsIt) {
  const FailureCase &row = GetParam();
  row.setup();
  Outcome outcome =
      expect_same_as_one_writer(row.blob(), row.every_file, [&row](Unpacking *unpacking) {
        if (row.returned_to_caller) return_write_failures(unpacking);
      });
  if (row.returned_to_caller) {
    ASSERT_TRUE(outcome.returned(0)) << outcome;
    EXPECT_EQ(outcome.note("unpacked"), "0");
  } else {
    EXPECT_TRUE(outcome.exited_with(2)) << outcome;
  }
  for (size_t i = 0; i < outcome.calls.size(); ++i)
    if (outcome.calls[i].op == "exit_process") {
      // Every writer has ended before the process does: nothing is written after the message.
      for (size_t later = i; later < outcome.calls.size(); ++later)
        EXPECT_NE(outcome.calls[later].op, "write_file") << outcome;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ParallelWriting, FailureTest,
    ::testing::Values(FailureCase{"a_directory_stands_where_a_file_belongs",
                                  [] {
                                    fake::add_directory(u"C:\\t");
                                    fake::add_directory(u"C:\\t\\d3");
                                    fake::add_directory(u"C:\\t\\d3\\e1");
                                    fake::add_directory(u"C:\\t\\d3\\e1\\f130");
                                  },
                                  [] { return small_tree(300); }, false, false},
                      FailureCase{"every_write_after_the_main_library_fails",
                                  [] { fake::fail("write_file", 2, 112, true); },
                                  [] { return small_tree(300); }, false, false},
                      FailureCase{"a_cached_run_gets_the_failure_back",
                                  [] {
                                    fake::add_directory(u"C:\\t");
                                    fake::add_directory(u"C:\\t\\d2");
                                    fake::add_directory(u"C:\\t\\d2\\e0");
                                    fake::add_directory(u"C:\\t\\d2\\e0\\f80");
                                  },
                                  [] { return small_tree(300); }, false, true},
                      FailureCase{"the_stream_ends_before_the_entries_do", [] {},
                                  [] {
                                    Blob blob = small_tree(300);
                                    fake::BlobRecord longer;
                                    longer.size = 40000;
                                    longer.name = u"d9\\short";
                                    blob.record(longer);
                                    blob.content += noise(35000, 93);
                                    return blob;
                                  },
                                  true, false},
                      FailureCase{"a_record_further_on_is_a_link", [] {},
                                  [] {
                                    Blob blob = small_tree(300);
                                    blob.mark_last = false;
                                    fake::BlobRecord link;
                                    link.flags = ENTRY_FLAG_LINK | ENTRY_FLAG_LAST;
                                    link.name = u"d9\\link";
                                    link.has_link = true;
                                    link.link_target = u"main.dll";
                                    blob.record(link);
                                    return blob;
                                  },
                                  true, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Where a writer cannot be had, the main thread writes every file: the same tree as ever.
TEST_F(ParallelWritingTest, WithoutItsThreadsOrClaimsTheMainThreadWritesAlone) {
  Blob blob = small_tree(100);
  Outcome alone = walk_with_writers(blob, 1);
  ASSERT_TRUE(alone.returned(0)) << alone;
  for (const char *failing : {"start_thread", "share_run_directory", "create_monitor"}) {
    fake::reset(true);
    reset_process_state();
    // The decoder's thread and monitor come first; the writers' are the ones after them.
    fake::fail(failing, 2, 8);
    Outcome outcome = walk_with_writers(blob, 3);
    EXPECT_EQ(writing_differences(alone, outcome, true), "") << failing;
    // Each claim shared before the failure is given back.
    size_t shared =
        outcome.count("share_run_directory") - (failing == std::string("share_run_directory"));
    EXPECT_EQ(outcome.count("release_run_directory"), shared) << failing;
  }
}

// A console event while the writers run: the handler removes the tree only once every writer has
// stopped, and the run ends as the event ends it.
TEST_F(ParallelWritingTest, AConsoleEventStopsEveryWriterBeforeTheTreeIsRemoved) {
  sys().payload = small_tree(400).bytes();
  Outcome outcome = run_isolated([] {
    if (!register_console_handling(&test_run())) return -1;
    static std::thread handler;
    fire_console_event_at_opening("C:\\t\\d2\\e0\\f80", &handler);
    static PayloadSource source{};
    open_embedded_payload(&source);
    Unpacking *unpacking = create_claimed_unpacking(&source, u"C:\\t");
    unpack_on_writers_beside_handler(unpacking, 4, handler);
    return -2;
  });
  expect_nothing_written_after_the_removal(outcome, "C:\\t");
  EXPECT_LT(outcome.count("open_file_for_writing"), 401u);
}

// The walk hands files over well ahead of their writing: the display follows what the writers
// have written, never what they were handed, and hears of it as often as from the main thread.
TEST_F(ParallelWritingTest, TheProgressDisplayFollowsWhatIsWritten) {
  Blob blob = small_tree(1000);
  Outcome outcome = walk_with_writers(blob, 3, show_unpacking_progress);
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  uint64_t written = 0;
  uint64_t last_report = 0;
  size_t reports = 0;
  for (const fake::Call &call : outcome.calls) {
    if (call.op == "write_file") written += call.number;
    if (call.op != "progress_update") continue;
    ++reports;
    EXPECT_LE(call.number, written) << "reported before it was written";
    EXPECT_GE(call.number, last_report);
    last_report = call.number;
  }
  EXPECT_GE(reports, 1000u / PROGRESS_REPORT_FILES - 3);
  EXPECT_EQ(outcome.count("progress_end"), 1u);
  EXPECT_GT(index_of(outcome, "progress_end"), index_of(outcome, "join_thread"));
}

struct ChoiceCase {
  const char *name;
  unsigned processors;
  int files;
  unsigned writers;
};

class WritersChoiceTest : public ParallelWritingTest,
                          public ::testing::WithParamInterface<ChoiceCase> {};

// Left to the walk, writers start only where a table of many files and a second processor make
// them pay, one per processor up to the most it starts.
TEST_P(WritersChoiceTest, SeveralWritersOnlyWhereTheyPay) {
  const ChoiceCase &row = GetParam();
  sys().processors = row.processors;
  Blob blob = small_tree(row.files);
  Outcome outcome = walk_with_writers(blob, 0);
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  EXPECT_EQ(outcome.count("share_run_directory"), row.writers);
  EXPECT_EQ(outcome.count("open_file_for_writing"), blob.records.size());
  EXPECT_TRUE(outcome.violations.empty()) << outcome;
}

INSTANTIATE_TEST_SUITE_P(ParallelWriting, WritersChoiceTest,
                         ::testing::Values(ChoiceCase{"one_processor", 1, 2000, 0},
                                           ChoiceCase{"two_processors", 2, 2000, 2},
                                           ChoiceCase{"three_processors", 3, 2000, 3},
                                           ChoiceCase{"more_processors_than_writers", 32, 2000,
                                                      MAX_WRITERS},
                                           ChoiceCase{"few_files", 16, 100, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace unit
