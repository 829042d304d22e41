// Decoding a stream of several frames on several threads: the writer takes the same bytes in
// stream order whatever the frames and slots, a frame that does not end at the next one's start
// or gives other than its entries' bytes fails at that frame, and fewer than two frames or
// processors leave the decoding to the one-thread paths. Unpacked by writers that each decode
// and write whole frames of their own, the stream leaves the tree and the ending of the walk on
// one thread.
#include <chrono>
#include <thread>

#include "base/messages.h"
#include "base/report.h"
#include "launcher/shutdown.h"
#include "payload/decoding_ring.h"
#include "payload/embedded_record.h"
#include "payload/parallel_writing.h"
#include "tests/unit/walk_support.h"

namespace unit {
namespace {

using fake::le64;

// A blob read in place, its entries' content in frames that start at the given entries, with
// the index behind it.
struct FramedBlob {
  std::string bytes;
  std::string content;
  uint64_t blob_size = 0;
  uint32_t frames = 0;
};

struct FramesCase {
  const char *name;
  std::vector<size_t> sizes;           // of the entries
  std::vector<uint64_t> first_entries;  // of the frames
  // Bytes taken from (negative) or added to (positive) one frame's content when it is
  // compressed, or frames compressed into one frame's span, or a frame boundary moved back.
  int frame_edited = -1;
  int content_change = 0;
  bool joined_with_next = false;
  bool boundary_moved_back = false;
  // The frame whose decoding fails; -1 for none.
  int failing_frame = -1;
};

FramedBlob framed_blob(const FramesCase &row) {
  fake::Blob blob;
  std::vector<uint64_t> entry_start{0};
  for (size_t i = 0; i < row.sizes.size(); ++i) {
    blob.file(u"f" + fake::utf16(std::to_string(i)),
              fake::noise(row.sizes[i], static_cast<uint32_t>(i + 1)).substr(0, row.sizes[i]));
    entry_start.push_back(entry_start.back() + row.sizes[i]);
  }
  FramedBlob framed;
  framed.content = blob.content;
  framed.frames = static_cast<uint32_t>(row.first_entries.size());
  std::string stream, index;
  for (size_t k = 0; k < row.first_entries.size(); ++k) {
    uint64_t first = row.first_entries[k];
    uint64_t end = k + 1 < row.first_entries.size() ? row.first_entries[k + 1] : row.sizes.size();
    std::string content = blob.content.substr(entry_start[first], entry_start[end] - entry_start[first]);
    if (static_cast<int>(k) == row.frame_edited && row.content_change < 0)
      content.resize(content.size() - static_cast<size_t>(-row.content_change));
    if (static_cast<int>(k) == row.frame_edited && row.content_change > 0)
      content += std::string(static_cast<size_t>(row.content_change), 'x');
    uint64_t offset = stream.size();
    if (static_cast<int>(k) == row.frame_edited && row.boundary_moved_back) offset -= 1;
    if (!(k > 0 && static_cast<int>(k - 1) == row.frame_edited && row.joined_with_next))
      index += le64(offset) + le64(first);
    if (static_cast<int>(k) == row.frame_edited && row.joined_with_next) {
      // This frame and the next in one span: the index names one frame fewer.
      stream += fake::compress(content);
      continue;
    }
    stream += fake::compress(content);
  }
  if (row.joined_with_next) framed.frames -= 1;
  std::string table = blob.table();
  std::string body = le64(table.size()) + le64(stream.size()) + table + stream;
  body += std::string(1, '\0') + le64(body.size() + 1);
  framed.blob_size = body.size();
  framed.bytes = body + index;
  return framed;
}

PayloadSource in_place_source(const FramedBlob &framed) {
  PayloadSource source{};
  source.mapped = reinterpret_cast<const uint8_t *>(framed.bytes.data());
  source.size = framed.blob_size;
  source.frame_count = framed.frames;
  source.in_place = true;
  return source;
}

class FrameDecodingTest : public FakeTest, public ::testing::WithParamInterface<FramesCase> {};

// Slots of 1000 bytes: frames span many of them and end inside one.
TEST_P(FrameDecodingTest, WriterTakesTheStreamInOrderUpToTheFailingFrame) {
  const FramesCase &row = GetParam();
  FramedBlob framed = framed_blob(row);
  PayloadSource source = in_place_source(framed);
  for (unsigned processors : {2u, 3u, 8u}) {
    SCOPED_TRACE(processors);
    fake::sys().processors = processors;
    DecodingRing ring{};
    ASSERT_TRUE(start_frame_decoding(&ring, &source, 1000));
    ASSERT_TRUE(decoding_ring_running(&ring));
    std::string taken;
    DecodedSlot slot{};
    for (;;) {
      slot = take_decoded_slot(&ring);
      if (slot.outcome != SlotOutcome::bytes) break;
      ASSERT_LE(slot.fill, 1000u);
      taken.append(reinterpret_cast<const char *>(slot.bytes), slot.fill);
      if (slot.frame_complete) break;
    }
    stop_decoding_ring(&ring);
    EXPECT_FALSE(decoding_ring_running(&ring));
    if (row.failing_frame < 0) {
      EXPECT_EQ(slot.outcome, SlotOutcome::bytes);
      EXPECT_TRUE(slot.frame_complete);
      EXPECT_TRUE(taken == framed.content) << taken.size() << " of " << framed.content.size();
      continue;
    }
    EXPECT_EQ(slot.outcome, SlotOutcome::decoding_failed);
    // The frames before the failing one, whole.
    size_t before = 0;
    for (uint64_t i = 0; i < row.first_entries[static_cast<size_t>(row.failing_frame)]; ++i)
      before += row.sizes[i];
    EXPECT_TRUE(taken == framed.content.substr(0, before)) << taken.size() << " of " << before;
  }
  EXPECT_TRUE(fake::sys().violations.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameDecodingTest,
    ::testing::Values(
        FramesCase{"three_frames", {5000, 300, 20000, 0, 7000}, {0, 2, 4}},
        FramesCase{"a_frame_per_entry_with_empty_ones", {4000, 0, 2500, 0}, {0, 1, 2, 3}},
        FramesCase{"frames_ending_at_slot_boundaries", {1000, 2000, 3000}, {0, 1, 2}},
        FramesCase{"frame_short_of_its_entries", {5000, 3000, 6000}, {0, 1, 2}, 1, -1, false,
                   false, 1},
        FramesCase{"frame_beyond_its_entries", {5000, 3000, 6000}, {0, 1, 2}, 1, 1, false, false,
                   1},
        FramesCase{"boundary_inside_a_frame", {5000, 3000, 6000}, {0, 1, 2}, 1, 0, false, true,
                   0},
        FramesCase{"two_frames_in_one_span", {5000, 3000, 6000}, {0, 1, 2}, 0, 0, true, false,
                   0},
        FramesCase{"last_frame_damaged", {5000, 3000, 6000}, {0, 1, 2}, 2, -10, false, false,
                   2}),
    [](const auto &info) { return std::string(info.param.name); });

// One frame, or one processor: the one-thread paths decode, with nothing started.
TEST_F(FakeTest, FrameDecodingNeedsTwoFramesAndTwoProcessors) {
  struct Case {
    unsigned processors;
    std::vector<uint64_t> first_entries;
  };
  for (const Case &c : {Case{1, {0, 1, 2}}, Case{4, {0}}}) {
    FramedBlob framed = framed_blob(FramesCase{"", {5000, 3000, 6000}, c.first_entries});
    PayloadSource source = in_place_source(framed);
    fake::sys().processors = c.processors;
    DecodingRing ring{};
    EXPECT_FALSE(start_frame_decoding(&ring, &source, 1000));
    EXPECT_FALSE(decoding_ring_running(&ring));
  }
  EXPECT_TRUE(fake::sys().violations.empty());
}

// The walk of the framed blob into C:\t: with writers 1, the main thread alone decodes and writes
// as for a stream without an index; setup runs on the unpacking before the walk. Notes
// "unpacked".
Outcome walk_framed(const FramedBlob &framed, unsigned writers,
                    const std::function<void(Unpacking *)> &setup = {}) {
  Unpacking *unpacking = nullptr;
  PayloadSource source = in_place_source(framed);
  return fake::run_here(
      [&] {
        unpacking = create_claimed_unpacking(&source, u"C:\\t");
        choose_writers(unpacking, writers);
        if (writers == 1) choose_decoding_threads(unpacking, DecodingThreads::writing_thread_only);
        if (setup) setup(unpacking);
        fake::note("unpacked", unpack_payload(unpacking) ? 1 : 0);
        return 0;
      },
      [&] { free_unpacking(unpacking); });
}

// The files of the entries before entry `end`, as one outcome holds them.
std::string files_before(const Outcome &outcome, size_t end) {
  std::string listed;
  for (size_t i = 0; i < end; ++i) {
    auto found = outcome.files.find("C:\\t\\f" + std::to_string(i));
    listed += "f" + std::to_string(i) + "=" +
              (found == outcome.files.end() ? "missing" : found->second.content) + ";";
  }
  return listed;
}

class FrameWritersTest : public FakeTest, public ::testing::WithParamInterface<FramesCase> {};

// The first `end` entries' files as the blob holds them.
std::string entries_before(const FramesCase &row, const FramedBlob &framed, size_t end) {
  std::string listed;
  size_t at = 0;
  for (size_t i = 0; i < end; ++i) {
    listed += "f" + std::to_string(i) + "=" + framed.content.substr(at, row.sizes[i]) + ";";
    at += row.sizes[i];
  }
  return listed;
}

// Whatever the writers, the tree of the walk on one thread; where a frame fails, the decoding
// message and status, as the ring of frames ends, with every file before that frame whole. Each
// writer works through its own claim.
TEST_P(FrameWritersTest, LeaveTheTreeAndEndingOfTheWalkOnOneThread) {
  const FramesCase &row = GetParam();
  FramedBlob framed = framed_blob(row);
  fake::System before;
  {
    std::lock_guard<std::mutex> guard(fake::lock());
    before = sys();
  }
  Outcome alone = walk_framed(framed, 1);
  for (unsigned writers : {2u, 3u, MAX_WRITERS}) {
    SCOPED_TRACE(writers);
    {
      std::lock_guard<std::mutex> guard(fake::lock());
      sys() = before;
    }
    reset_process_state();
    Outcome several = walk_framed(framed, writers);
    EXPECT_TRUE(several.violations.empty()) << several;
    EXPECT_EQ(several.err, "");
    size_t started = std::min<size_t>(writers, framed.frames);
    EXPECT_EQ(several.count("share_run_directory"), started) << several;
    EXPECT_EQ(several.count("release_run_directory"), started) << several;
    if (row.failing_frame < 0) {
      ASSERT_TRUE(several.returned(0)) << several;
      EXPECT_EQ(several.note("unpacked"), "1");
      EXPECT_EQ(files_before(several, row.sizes.size()), files_before(alone, row.sizes.size()));
      EXPECT_EQ(files_before(several, row.sizes.size()),
                entries_before(row, framed, row.sizes.size()));
      EXPECT_EQ(several.files.size(), alone.files.size());
      continue;
    }
    EXPECT_TRUE(several.exited_with(2)) << several;
    EXPECT_EQ(several.out, std::string(DECODE_MESSAGE));
    size_t before_failing = row.first_entries[static_cast<size_t>(row.failing_frame)];
    EXPECT_EQ(files_before(several, before_failing), entries_before(row, framed, before_failing));
    // Every writer has ended before the process does.
    for (size_t i = index_of(several, "exit_process"); i < several.calls.size(); ++i)
      EXPECT_NE(several.calls[i].op, "write_file") << several;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameWritersTest,
    ::testing::Values(
        FramesCase{"three_frames", {5000, 300, 200000, 0, 7000}, {0, 2, 4}},
        FramesCase{"a_frame_per_entry_with_empty_ones", {4000, 0, 2500, 0}, {0, 1, 2, 3}},
        FramesCase{"more_frames_than_writers", {9000, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        FramesCase{"early_frame_short_of_its_entries", {5000, 3000, 6000, 100, 200},
                   {0, 1, 2, 3, 4}, 1, -1, false, false, 1},
        FramesCase{"frame_beyond_its_entries", {5000, 3000, 6000}, {0, 1, 2}, 1, 1, false, false,
                   1},
        FramesCase{"boundary_inside_the_first_frame", {5000, 3000, 6000}, {0, 1, 2}, 1, 0, false,
                   true, 0},
        FramesCase{"last_frame_damaged", {5000, 3000, 6000, 2000, 300000}, {0, 1, 2, 3, 4}, 4,
                   -10, false, false, 4}),
    [](const auto &info) { return std::string(info.param.name); });

// A file that cannot be made in a late frame, with an early frame damaged: the walk alone meets
// the damage first, and so the writers report it, whichever of them fails first.
TEST_F(FakeTest, TheEarliestFailureOfTheFramesIsReported) {
  FramesCase row{"", {5000, 3000, 6000, 100, 200, 900}, {0, 1, 2, 3, 4, 5}, 1, -1, false, false,
                 1};
  FramedBlob framed = framed_blob(row);
  for (int run = 0; run < 5; ++run) {
    fake::reset(true);
    reset_process_state();
    fake::add_directory(u"C:\\t");
    fake::add_directory(u"C:\\t\\f5");
    Outcome outcome = walk_framed(framed, 4);
    EXPECT_TRUE(outcome.exited_with(2)) << outcome;
    EXPECT_EQ(outcome.out, std::string(DECODE_MESSAGE));
  }
}

// One writer per processor up to the frames; none with one processor or one frame, where the
// walk decodes and writes as it does without an index.
TEST_F(FakeTest, FrameWritersStartOnlyWithTwoFramesAndTwoProcessors) {
  struct Case {
    unsigned processors;
    std::vector<uint64_t> first_entries;
    size_t writers;
  };
  for (const Case &c : {Case{1, {0, 1, 2}, 0}, Case{4, {0}, 0}, Case{2, {0, 1, 2}, 2},
                        Case{16, {0, 1, 2}, 3}}) {
    fake::reset(true);
    reset_process_state();
    fake::sys().processors = c.processors;
    FramedBlob framed = framed_blob(FramesCase{"", {5000, 3000, 6000}, c.first_entries});
    Outcome outcome = walk_framed(framed, 0);
    ASSERT_TRUE(outcome.returned(0)) << outcome;
    EXPECT_EQ(outcome.count("share_run_directory"), c.writers) << c.processors;
    EXPECT_EQ(files_before(outcome, 3), "f0=" + framed.content.substr(0, 5000) + ";f1=" +
                                            framed.content.substr(5000, 3000) + ";f2=" +
                                            framed.content.substr(8000) + ";");
  }
}

// Where a writer, its claim or the pool's monitor cannot be had, the walk unpacks the stream
// itself: the same tree, each claim shared before the failure given back.
TEST_F(FakeTest, WithoutItsFrameWritersTheWalkUnpacksAlone) {
  FramedBlob framed =
      framed_blob(FramesCase{"", {5000, 3000, 6000, 40000, 10}, {0, 1, 2, 3, 4}});
  Outcome alone = walk_framed(framed, 1);
  ASSERT_TRUE(alone.returned(0)) << alone;
  for (const char *failing : {"start_thread", "share_run_directory", "create_monitor"}) {
    fake::reset(true);
    reset_process_state();
    fake::fail(failing, 2, 8);
    Outcome outcome = walk_framed(framed, 3);
    ASSERT_TRUE(outcome.returned(0)) << failing << outcome;
    EXPECT_EQ(files_before(outcome, 5), files_before(alone, 5)) << failing;
    size_t shared =
        outcome.count("share_run_directory") - (failing == std::string("share_run_directory"));
    EXPECT_EQ(outcome.count("release_run_directory"), shared) << failing;
  }
}

// A console event while the frames' writers write: the tree is removed only once every writer
// has stopped, and the run ends as the event ends it.
TEST_F(FakeTest, AConsoleEventStopsEveryFrameWriterBeforeTheTreeIsRemoved) {
  std::vector<size_t> sizes(40, 30000);
  std::vector<uint64_t> firsts;
  for (uint64_t i = 0; i < sizes.size(); i += 2) firsts.push_back(i);
  static FramedBlob framed;
  framed = framed_blob(FramesCase{"", sizes, firsts});
  Outcome outcome = run_isolated([] {
    if (!register_console_handling(&test_run())) return -1;
    static std::thread handler;
    fire_console_event_at_opening("C:\\t\\f9", &handler);
    static PayloadSource source;
    source = in_place_source(framed);
    Unpacking *unpacking = create_claimed_unpacking(&source, u"C:\\t");
    unpack_on_writers_beside_handler(unpacking, 4, handler);
    return -2;
  });
  expect_nothing_written_after_the_removal(outcome, "C:\\t");
}

// The display follows what the frames' writers have written and ends once, after they have.
TEST_F(FakeTest, TheProgressDisplayFollowsWhatTheFrameWritersWrite) {
  std::vector<size_t> sizes(300, 5000);
  std::vector<uint64_t> firsts;
  for (uint64_t i = 0; i < sizes.size(); i += 30) firsts.push_back(i);
  FramedBlob framed = framed_blob(FramesCase{"", sizes, firsts});
  Outcome outcome = walk_framed(framed, 3, show_unpacking_progress);
  ASSERT_TRUE(outcome.returned(0)) << outcome;
  uint64_t written = 0;
  size_t reports = 0;
  for (const fake::Call &call : outcome.calls) {
    if (call.op == "write_file") written += call.number;
    if (call.op != "progress_update") continue;
    ++reports;
    EXPECT_LE(call.number, written) << "reported before it was written";
  }
  EXPECT_GE(reports, 300u / PROGRESS_REPORT_FILES - 3);
  EXPECT_EQ(outcome.count("progress_end"), 1u);
  EXPECT_GT(index_of(outcome, "progress_end"), index_of(outcome, "join_thread"));
}

// ---- A source that is read from the own file, not in place ---------------------------------

// Where a part of the blob lies in the fake's own file, as read_own_image logs it.
std::string file_offset_text(uint64_t blob_offset) {
  return std::to_string(fake::OWN_IMAGE_PREFIX + EMBEDDED_RECORD_BLOB_OFFSET + blob_offset);
}

// The blob offsets of frame k's first record and of its compressed bytes.
uint64_t frame_record_offset(const FramesCase &row, size_t frame) {
  uint64_t offset = PAYLOAD_HEADER_SIZE;
  for (uint64_t i = 0; i < row.first_entries[frame]; ++i)
    offset += ENTRY_NAME_OFFSET + 2 * (fake::utf16("f" + std::to_string(i)).size() + 1);
  return offset;
}
uint64_t frame_stream_offset(const FramedBlob &framed, size_t frame) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(framed.bytes.data());
  uint64_t table_size = read_le64(bytes + HEADER_TABLE_SIZE_OFFSET);
  return PAYLOAD_HEADER_SIZE + table_size +
         read_le64(bytes + framed.blob_size + FRAME_RECORD_SIZE * frame +
                   FRAME_RECORD_STREAM_OFFSET_OFFSET);
}

// The walk of the framed blob into C:\t as the launcher reads it from its own file (an
// executable it may read), with the failure cleanup of a run in place, in a process of its own.
Outcome walk_framed_from_file(const FramedBlob &framed, unsigned writers) {
  sys().payload = framed.bytes;
  return run_isolated([&framed, writers] {
    install_failure_cleanup(&test_run());
    test_run().failure_cleanup = clean_up_after_failure;
    static PayloadSource source;
    source = PayloadSource{};
    source.mapped = reinterpret_cast<const uint8_t *>(framed.bytes.data());
    source.size = framed.blob_size;
    source.frame_count = framed.frames;
    source.file_offset = fake::OWN_IMAGE_PREFIX + EMBEDDED_RECORD_BLOB_OFFSET;
    source.file = open_own_image();
    Unpacking *unpacking = create_claimed_unpacking(&source, u"C:\\t");
    choose_writers(unpacking, writers);
    if (writers == 1) choose_decoding_threads(unpacking, DecodingThreads::writing_thread_only);
    unpack_payload(unpacking);
    return 0;
  });
}

struct ReadFailureCase {
  const char *name;
  size_t frame;
  bool table;  // the frame's records, else its compressed bytes
};

class FrameWriterReadFailureTest : public FakeTest,
                                   public ::testing::WithParamInterface<ReadFailureCase> {};

// A read of the own file that fails on a frame's writer fails that frame's first entry: the
// main thread reports it, once every writer has ended, with the message and status of the walk
// on one thread for a failing read of the same part, after the files before it are whole, and
// the failure's cleanup removes the tree with nothing written into it after.
TEST_P(FrameWriterReadFailureTest, EndsTheRunAsTheWalkOnOneThreadEndsIt) {
  const ReadFailureCase &c = GetParam();
  FramesCase row{"", {5000, 300, 20000, 7000, 100}, {0, 2, 4}};
  FramedBlob framed = framed_blob(row);
  uint64_t failing =
      c.table ? frame_record_offset(row, c.frame) : frame_stream_offset(framed, c.frame);
  std::string failing_text = file_offset_text(failing);
  fake::System start = sys();

  // The walk on one thread, with the first read of the same part failing.
  fake::fail_with_text(
      "read_own_image",
      file_offset_text(c.table ? PAYLOAD_HEADER_SIZE : frame_stream_offset(framed, 0)), 1, 23);
  Outcome alone = walk_framed_from_file(framed, 1);
  ASSERT_TRUE(alone.exited_with(2)) << alone;
  EXPECT_EQ(alone.out, c.table ? HEADER_MESSAGE : DECODE_MESSAGE);

  // The writers: the main thread reads the whole table first; the frame's writer reads it last.
  sys() = start;
  reset_process_state();
  Outcome clean = walk_framed_from_file(framed, 3);
  ASSERT_TRUE(clean.returned(0)) << clean;
  int reads = 0;
  for (const fake::Call &call : clean.calls)
    reads += call.op == "read_own_image" && call.text == failing_text;
  ASSERT_GT(reads, 0) << failing_text << clean;
  sys() = start;
  reset_process_state();
  fake::fail_with_text("read_own_image", failing_text, reads, 23);
  Outcome several = walk_framed_from_file(framed, 3);
  ASSERT_TRUE(several.exited_with(alone.status)) << several;
  EXPECT_EQ(several.out, alone.out);
  EXPECT_EQ(several.err, alone.err);
  EXPECT_TRUE(several.violations.empty()) << several;
  // Every writer has ended before the message.
  EXPECT_EQ(several.count("join_thread"), several.count("start_thread")) << several;
  EXPECT_LT(index_of(several, "join_thread"), index_of(several, "remove_directory")) << several;
  size_t removal =
      std::min({index_of(several, "open_directory_listing"), index_of(several, "delete_file"),
                index_of(several, "remove_directory")});
  ASSERT_LT(removal, several.calls.size()) << several;
  for (size_t i = removal; i < several.calls.size(); ++i)
    for (const char *op : {"open_file_for_writing", "write_file", "create_directory"})
      EXPECT_NE(several.calls[i].op, op) << "after the removal began: " << several.calls[i].text;
  EXPECT_FALSE(several.has("C:\\t")) << several;
  // What the writers wrote before the failing frame was whole, as the walk alone writes it.
  size_t before = row.first_entries[c.frame];
  std::string written;
  for (size_t i = 0; i < before; ++i) {
    std::string path = "C:\\t\\f" + std::to_string(i);
    for (const fake::Call &call : several.calls)
      if (call.op == "open_file_for_writing" && call.text == path) written += path + ";";
  }
  std::string expected;
  for (size_t i = 0; i < before; ++i) expected += "C:\\t\\f" + std::to_string(i) + ";";
  EXPECT_EQ(written, expected) << several;
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameWriterReadFailureTest,
                         ::testing::Values(ReadFailureCase{"first_frame_records", 0, true},
                                           ReadFailureCase{"middle_frame_records", 1, true},
                                           ReadFailureCase{"last_frame_records", 2, true},
                                           ReadFailureCase{"middle_frame_stream", 1, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace unit
