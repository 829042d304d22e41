// Payloads the packer never makes, in real executables of both targets: a blob is assembled here
// (entry table and a frame of raw blocks, made by hand so that every byte is known) and written
// over the blob of a copy of a packed fixture application. The launcher knows only the length of
// the blob it was linked with, so the new blob must be no longer; the rest is filled with zeros.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "payload/table_check.h"

namespace it {
namespace crafted {

inline std::string le(uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

inline uint64_t read_le(const std::string &bytes, size_t at, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// A stored name: UTF-16LE units and their terminator (the names here are ASCII).
inline std::string name_units(const std::string &name) {
  std::string out;
  for (char c : name) out += std::string{c, '\0'};
  return out + std::string(2, '\0');
}

// XXH64 with seed 0, whose low 32 bits a standard frame carries as its content checksum.
inline uint64_t xxh64(const std::string &data) {
  const uint64_t p1 = 0x9E3779B185EBCA87ull, p2 = 0xC2B2AE3D27D4EB4Full, p3 = 0x165667B19E3779F9ull,
                 p4 = 0x85EBCA77C2B2AE63ull, p5 = 0x27D4EB2F165667C5ull;
  const auto rotl = [](uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
  const auto round = [&](uint64_t acc, uint64_t input) { return rotl(acc + input * p2, 31) * p1; };
  const auto merge = [&](uint64_t acc, uint64_t value) {
    return (acc ^ round(0, value)) * p1 + p4;
  };
  size_t at = 0, size = data.size();
  uint64_t hash;
  if (size >= 32) {
    uint64_t v[4] = {p1 + p2, p2, 0, 0 - p1};
    for (; at + 32 <= size; at += 32)
      for (int lane = 0; lane < 4; ++lane)
        v[lane] = round(v[lane], read_le(data, at + 8 * lane, 8));
    hash = rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18);
    for (uint64_t lane : v) hash = merge(hash, lane);
  } else {
    hash = p5;
  }
  hash += size;
  for (; at + 8 <= size; at += 8) hash = rotl(hash ^ round(0, read_le(data, at, 8)), 27) * p1 + p4;
  if (at + 4 <= size) {
    hash = rotl(hash ^ (read_le(data, at, 4) * p1), 23) * p2 + p3;
    at += 4;
  }
  for (; at < size; ++at) hash = rotl(hash ^ (static_cast<unsigned char>(data[at]) * p5), 11) * p1;
  hash ^= hash >> 33;
  hash *= p2;
  hash ^= hash >> 29;
  hash *= p3;
  return hash ^ (hash >> 32);
}

// A standard frame (magic 0xFD2FB528) holding content in raw blocks of at most 128 KiB: one
// segment of known size (descriptor 0xE0, 8-byte content size), a checksum when asked for
// (descriptor bit 2, four bytes after the last block).
inline std::string raw_frame(const std::string &content, bool checksum = true) {
  std::string frame = std::string("\x28\xB5\x2F\xFD", 4) +
                      static_cast<char>(checksum ? 0xE4 : 0xE0) + le(content.size(), 8);
  const size_t block = 128 * 1024;
  size_t at = 0;
  do {
    size_t size = std::min(block, content.size() - at);
    bool last = at + size == content.size();
    frame += le((size << 3) | (last ? 1 : 0), 3) + content.substr(at, size);  // block type 0: raw
    at += size;
  } while (at < content.size());
  if (checksum) frame += le(xxh64(content) & 0xFFFFFFFFu, 4);
  return frame;
}

struct Entry {
  std::string name;  // as stored, "\" between directories
  uint64_t size;
};

// Header, table (the final entry marked last), stream, zero byte and trailer.
inline std::string blob(const std::vector<Entry> &entries, const std::string &stream) {
  std::string table;
  for (size_t i = 0; i < entries.size(); ++i)
    table += le(i + 1 == entries.size() ? 4 : 0, 4) + le(entries[i].size, 8) +
             name_units(entries[i].name);
  std::string bytes = le(table.size(), 8) + le(stream.size(), 8) + table + stream + '\0';
  return bytes + le(bytes.size(), 8);
}

// The fixture's main library of the target, as the packed applications carry it.
inline std::string main_library(const Target &target) {
  return read_text(payload_source(target, "basic") + "/" + main_library_name(target, ""));
}

// A copy of the packed application `carrier` at destination, with its blob replaced by blob.
// The blob is found by its first record: flags 0, the main library's size and name.
// The digest of a payload header and the entry table it announces, as the packer links it in.
inline std::string table_digest(const std::string &header_and_table) {
  uint8_t digest[TABLE_DIGEST_BYTES];
  payload_table_digest(reinterpret_cast<const uint8_t *>(header_and_table.data()),
                       header_and_table.size() - 16, digest);
  return std::string(reinterpret_cast<const char *>(digest), sizeof digest);
}

inline void install_blob(const Target &target, const std::string &carrier, const std::string &blob,
                         const std::string &destination) {
  std::string executable = read_text(app_path(target, carrier));
  std::string library_name = main_library_name(target, "");
  uint64_t library_size = read_text(payload_source(target, carrier) + "/" + library_name).size();
  size_t record = executable.find(le(0, 4) + le(library_size, 8) + name_units(library_name));
  if (record == std::string::npos || record < 16)
    throw std::runtime_error("no blob found in " + carrier);
  size_t start = record - 16;
  uint64_t length = 25 + read_le(executable, start, 8) + read_le(executable, start + 8, 8);
  if (blob.size() > length)
    throw std::runtime_error("the crafted blob does not fit into " + carrier);
  // The table digest linked in beside the payload follows the crafted table, so that the launcher
  // goes on to the walk whose behaviour the crafted blob tests.
  std::string old_digest =
      table_digest(executable.substr(start, 16 + read_le(executable, start, 8)));
  size_t digest_at = executable.find(old_digest);
  if (digest_at == std::string::npos)
    throw std::runtime_error("no table digest found in " + carrier);
  executable.replace(digest_at, old_digest.size(),
                     table_digest(blob.substr(0, 16 + read_le(blob, 0, 8))));
  executable.replace(start, blob.size(), blob);
  executable.replace(start + blob.size(), length - blob.size(),
                     std::string(length - blob.size(), '\0'));
  write_text(destination, executable);
  chmod(destination.c_str(), 0755);
}

}  // namespace crafted
}  // namespace it
