// Decoding a stream of several frames on several threads: the writer takes the same bytes in
// stream order whatever the frames and slots, a frame that does not end at the next one's start
// or gives other than its entries' bytes fails at that frame, and fewer than two frames or
// processors leave the decoding to the one-thread paths.
#include "payload/decoding_ring.h"
#include "payload/embedded_record.h"
#include "tests/unit/unit_support.h"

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

}  // namespace
}  // namespace unit
