#include "tests/fake/blob_builder.h"

#include <zstd.h>

#include <stdexcept>

namespace fake {

std::string le32(uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

std::string le64(uint64_t value) {
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

std::string units(const std::u16string &text, bool terminate) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  if (terminate) bytes += std::string(2, '\0');
  return bytes;
}

std::string encode_record(const BlobRecord &record) {
  std::string bytes =
      le32(record.flags) + le64(record.size) + units(record.name, record.terminate_name);
  if (record.has_link) bytes += units(record.link_target, record.terminate_link);
  return bytes;
}

std::string noise(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed == 0 ? 1 : seed;
  for (char &byte : bytes) {
    // Unsigned arithmetic wraps modulo 2^32, the same everywhere. The top byte is taken because
    // the low bits of such a generator repeat quickly: seed 1 gives x = 1015568748 and a first
    // byte of 0x3C.
    x = x * 1664525u + 1013904223u;
    byte = static_cast<char>(x >> 24);
  }
  return bytes;
}

std::string compress(const std::string &bytes, bool checksum) {
  ZSTD_CCtx *context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  std::string frame(ZSTD_compressBound(bytes.size()), '\0');
  size_t size = ZSTD_compress2(context, &frame[0], frame.size(), bytes.data(), bytes.size());
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  frame.resize(size);
  return frame;
}

Blob &Blob::file(const std::u16string &name, const std::string &bytes, uint32_t flags) {
  BlobRecord entry;
  entry.flags = flags;
  entry.size = bytes.size();
  entry.name = name;
  records.push_back(entry);
  content += bytes;
  return *this;
}

Blob &Blob::record(const BlobRecord &entry) {
  records.push_back(entry);
  return *this;
}

std::string Blob::table() const {
  std::string bytes;
  for (size_t i = 0; i < records.size(); ++i) {
    BlobRecord entry = records[i];
    // Set on the copy, so a record added later does not leave an earlier one marked as last.
    if (mark_last && i + 1 == records.size()) entry.flags |= 4;
    bytes += encode_record(entry);
  }
  bytes += table_suffix;
  if (edit_table) edit_table(bytes);
  return bytes;
}

std::string Blob::frame() const {
  // The checksum is computed before edit_frame runs, so an edit does not update it.
  std::string bytes = compress(content + content_suffix, checksum);
  if (edit_frame) edit_frame(bytes);
  return bytes;
}

// The frames of frames_from one after the other, with their index records.
static std::string indexed_frames(const Blob &blob, std::string *index) {
  std::vector<uint64_t> entry_start{0};
  for (const BlobRecord &record : blob.records)
    entry_start.push_back(entry_start.back() + record.size);
  std::string stream;
  for (size_t k = 0; k < blob.frames_from.size(); ++k) {
    uint64_t first = blob.frames_from[k];
    uint64_t end = k + 1 < blob.frames_from.size() ? blob.frames_from[k + 1] : blob.records.size();
    *index += le64(stream.size()) + le64(first);
    stream +=
        compress(blob.content.substr(entry_start[first], entry_start[end] - entry_start[first]),
                 blob.checksum);
  }
  return stream;
}

std::string Blob::bytes() const {
  std::string entry_table = table();
  std::string index;
  std::string stream = frames_from.empty() ? frame() : indexed_frames(*this, &index);
  std::string blob = le64(table_size.value_or(entry_table.size())) +
                     le64(stream_size.value_or(stream.size())) + entry_table + stream;
  if (tail) {
    blob += '\0';
    blob += le64(blob.size());
  }
  return blob + index;
}

}  // namespace fake
