#include "payload/table_check.h"

#include <cstdlib>
#include <cstring>

#include "base/messages.h"
#include "base/report.h"
#include "payload/embedded_record.h"
#include "payload/payload_reader.h"

// The digested bytes are read from the own file in pieces of at most this size. Each read costs
// a system call of its own, which on Windows (under Wine most of all) outweighs the copy: 64 KiB
// pieces of a 5 MB table took 2 to 3 ms more there. Larger pieces than this gain nothing more and
// fall out of the processor's cache before they are digested.
constexpr size_t DIGEST_PIECE_SIZE = size_t{1} << 18;

using SourceBytes = const uint8_t *(*)(const PayloadSource *source, uint64_t offset, size_t count,
                                       uint8_t *buffer);

// Adds the first `size` bytes that read gives to the hash, through piece (piece_size bytes) or,
// where it is null, at once from the mapping; a failed read is a damaged header.
static void digest_in_pieces(Sha256 *hash, const PayloadSource *source, SourceBytes read,
                             uint64_t size, uint8_t *piece, size_t piece_size) {
  for (uint64_t done = 0; done < size;) {
    uint64_t left = size - done;
    size_t count = piece == nullptr || left < piece_size ? static_cast<size_t>(left) : piece_size;
    const uint8_t *bytes = read(source, done, count, piece);
    if (bytes == nullptr) report_error(PAYLOAD_HEADER_MESSAGE);
    sha256_add(hash, bytes, count);
    done += count;
  }
}

void check_payload_table(const PayloadSource *source, const uint8_t *expected_digest) {
  uint8_t header_buffer[PAYLOAD_HEADER_SIZE];
  const uint8_t *header = payload_bytes(source, 0, PAYLOAD_HEADER_SIZE, header_buffer);
  if (header == nullptr) report_error(PAYLOAD_HEADER_MESSAGE);
  uint64_t table_size = read_le64(header + HEADER_TABLE_SIZE_OFFSET);
  if (table_size > source->size - PAYLOAD_HEADER_SIZE) report_error(PAYLOAD_HEADER_MESSAGE);
  uint64_t covered = PAYLOAD_HEADER_SIZE + table_size;
  uint64_t index_size = uint64_t{FRAME_RECORD_SIZE} * source->frame_count;
  // Held for the check only, and no larger than what it covers.
  uint8_t *piece = nullptr;
  size_t piece_size = 0;
  if (!reads_in_place(source)) {
    uint64_t largest = covered > index_size ? covered : index_size;
    piece_size = largest < DIGEST_PIECE_SIZE ? static_cast<size_t>(largest) : DIGEST_PIECE_SIZE;
    piece = static_cast<uint8_t *>(std::malloc(piece_size));
    if (piece == nullptr) report_error(ALLOCATION_MESSAGE);
  }
  Sha256 hash;
  sha256_begin(&hash);
  digest_in_pieces(&hash, source, payload_bytes, covered, piece, piece_size);
  digest_in_pieces(&hash, source, frame_index_bytes, index_size, piece, piece_size);
  std::free(piece);
  uint8_t digest[TABLE_DIGEST_BYTES];
  sha256_finish(&hash, digest);
  if (std::memcmp(digest, expected_digest, TABLE_DIGEST_BYTES) != 0)
    report_error(PAYLOAD_HEADER_MESSAGE);
  if (source->frame_count > 0) read_frame_spans(source, nullptr);
}

namespace {

// The index read front to back, a piece of records at a time.
struct IndexReader {
  const PayloadSource *source;
  uint32_t next;  // the record that next_frame_record reads
  uint32_t piece_first;
  uint32_t piece_count;
  const uint8_t *piece;
  uint8_t buffer[256 * FRAME_RECORD_SIZE];
};

void next_frame_record(IndexReader *reader, uint64_t *stream_offset, uint64_t *first_entry) {
  uint32_t in_piece = reader->next - reader->piece_first;
  if (reader->piece == nullptr || in_piece == reader->piece_count) {
    uint32_t left = reader->source->frame_count - reader->next;
    uint32_t count = left < 256 ? left : 256;
    reader->piece = frame_index_bytes(reader->source, uint64_t{FRAME_RECORD_SIZE} * reader->next,
                                      FRAME_RECORD_SIZE * count, reader->buffer);
    if (reader->piece == nullptr) report_error(PAYLOAD_HEADER_MESSAGE);
    reader->piece_first = reader->next;
    reader->piece_count = count;
    in_piece = 0;
  }
  const uint8_t *record = reader->piece + FRAME_RECORD_SIZE * in_piece;
  *stream_offset = read_le64(record + FRAME_RECORD_STREAM_OFFSET_OFFSET);
  *first_entry = read_le64(record + FRAME_RECORD_FIRST_ENTRY_OFFSET);
  ++reader->next;
}

}  // namespace

void read_frame_spans(const PayloadSource *source, FrameSpan *spans) {
  PayloadRanges ranges;
  read_source_header(source, &ranges);
  uint32_t count = source->frame_count;
  // Main thread only, before the walk: the table's reader holds a window of it.
  static TableReader table;
  static IndexReader index;
  begin_table_reading(&table, source, &ranges);
  index.source = source;
  index.next = 0;
  index.piece = nullptr;
  // The frame whose entries are being added up, and where the one after it begins.
  uint64_t frame = 0;
  uint64_t offset = 0, first_entry = 0, next_offset = 0, next_first = 0;
  next_frame_record(&index, &offset, &first_entry);
  if (offset != 0 || first_entry != 0 || ranges.stream_size == 0)
    report_error(PAYLOAD_HEADER_MESSAGE);
  bool more_frames = count > 1;
  if (more_frames) next_frame_record(&index, &next_offset, &next_first);
  if (more_frames && next_first == 0) report_error(PAYLOAD_HEADER_MESSAGE);
  uint64_t content = 0;
  // Where the frame's first record lies in the blob.
  uint64_t frame_record = ranges.table;
  for (uint64_t entry_index = 0;; ++entry_index) {
    uint64_t record = entry_index == 0 ? ranges.table : table_position(&table);
    PayloadEntry entry;
    read_next_entry(&table, &entry);
    // The next frame starts here: this frame is complete.
    while (more_frames && next_first == entry_index) {
      if (next_offset <= offset || next_offset >= ranges.stream_size)
        report_error(PAYLOAD_HEADER_MESSAGE);
      if (spans != nullptr)
        spans[frame] = {offset, next_offset - offset, content, first_entry, frame_record};
      ++frame;
      frame_record = record;
      offset = next_offset;
      first_entry = next_first;
      content = 0;
      more_frames = frame + 1 < count;
      if (more_frames) next_frame_record(&index, &next_offset, &next_first);
      // First entries rise: a frame that starts where the one before it starts is refused.
      if (more_frames && next_first <= first_entry) report_error(PAYLOAD_HEADER_MESSAGE);
    }
    if (entry.size > UINT64_MAX - content) report_error(PAYLOAD_HEADER_MESSAGE);
    content += entry.size;
    if (entry.flags & ENTRY_FLAG_LAST) break;
  }
  // A frame whose first entry lies behind the table's last.
  if (more_frames) report_error(PAYLOAD_HEADER_MESSAGE);
  if (spans != nullptr)
    spans[frame] = {offset, ranges.stream_size - offset, content, first_entry, frame_record};
}
