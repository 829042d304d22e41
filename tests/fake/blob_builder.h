// Payload blobs for the tests: header, entry table, one real zstd frame, zero byte and trailer,
// with a way to damage each part.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fake {

struct BlobRecord {
  uint32_t flags = 0;
  uint64_t size = 0;
  std::u16string name;
  bool terminate_name = true;
  bool has_link = false;
  std::u16string link_target;
  bool terminate_link = true;
};

struct Blob {
  std::vector<BlobRecord> records;
  std::string content;  // the decompressed stream: the files' bytes back to back

  bool mark_last = true;                // give the final record ENTRY_FLAG_LAST
  std::string table_suffix;             // bytes after the final record
  std::string content_suffix;           // decompressed bytes beyond what the records need
  bool checksum = true;                 // content checksum in the frame
  bool tail = true;                     // the zero byte and the trailer
  std::optional<uint64_t> table_size;   // the header's table size instead of the real one
  std::optional<uint64_t> stream_size;  // the header's stream size instead of the real one
  std::function<void(std::string &)> edit_frame;  // damage the compressed frame
  std::function<void(std::string &)> edit_table;  // damage the encoded table
  // The entries at which the stream's frames start, 0 first, each frame compressed on its own
  // (--parallel-decode); bytes() then ends with their index, which follows the blob. Empty: one
  // frame and no index.
  std::vector<uint64_t> frames_from;

  // A file entry whose content follows the earlier ones in the stream.
  Blob &file(const std::u16string &name, const std::string &bytes, uint32_t flags = 0);
  // A record as it stands (content not added).
  Blob &record(const BlobRecord &record);

  std::string table() const;
  std::string frame() const;
  // The blob, and the frame index behind it where frames_from names frames.
  std::string bytes() const;
  uint32_t frame_count() const { return static_cast<uint32_t>(frames_from.size()); }
};

// Little-endian pieces for hand-made tables.
std::string le32(uint32_t value);
std::string le64(uint64_t value);
std::string units(const std::u16string &text, bool terminate = true);
std::string encode_record(const BlobRecord &record);

// Bytes that compress poorly, reproducibly.
std::string noise(size_t size, uint32_t seed = 1);
// A zstd frame of bytes.
std::string compress(const std::string &bytes, bool checksum = true);

}  // namespace fake
