// A reader of PE32+ executables and .ico files for the tests: headers, sections, imports and
// resources. Every read is bounds-checked, so a damaged file fails the test with a message
// instead of crashing it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pe {

using Bytes = std::vector<uint8_t>;

inline Bytes read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Little-endian reads that refuse to leave the file: a broken header must fail the test, not
// crash it.
inline uint64_t read_le(const Bytes &bytes, uint64_t offset, int width) {
  if (offset > bytes.size() || bytes.size() - offset < static_cast<uint64_t>(width))
    throw std::runtime_error("read past the end of the file at offset " + std::to_string(offset));
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[offset + i];
  return value;
}
inline uint16_t u16(const Bytes &b, uint64_t at) {
  return static_cast<uint16_t>(read_le(b, at, 2));
}
inline uint32_t u32(const Bytes &b, uint64_t at) {
  return static_cast<uint32_t>(read_le(b, at, 4));
}
inline uint64_t u64(const Bytes &b, uint64_t at) { return read_le(b, at, 8); }

inline constexpr uint16_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;
inline constexpr uint16_t PE32_PLUS_MAGIC = 0x20b;
inline constexpr uint16_t SUBSYSTEM_WINDOWS_GUI = 2;
inline constexpr int DIRECTORY_IMPORT = 1;
inline constexpr int DIRECTORY_RESOURCE = 2;
inline constexpr int DIRECTORY_DELAY_IMPORT = 13;
inline constexpr uint32_t RT_ICON = 3;
inline constexpr uint32_t RT_GROUP_ICON = 14;
inline constexpr uint32_t RT_MANIFEST = 24;

struct Section {
  uint32_t virtual_address, virtual_size, raw_offset, raw_size;
};

struct Resource {
  uint32_t type;  // numeric type; named types are not used by the launcher
  bool named;     // the resource has a name string instead of an id
  uint32_t id;
  Bytes data;
};

struct PeImage {
  Bytes bytes;
  uint16_t machine = 0;
  uint16_t magic = 0;
  uint16_t subsystem = 0;
  uint64_t stack_reserve = 0;
  uint32_t directory_rva[16] = {};
  uint32_t directory_size[16] = {};
  std::vector<Section> sections;
};

inline PeImage parse_pe(Bytes bytes, const std::string &path) {
  PeImage image;
  image.bytes = std::move(bytes);
  const Bytes &b = image.bytes;
  if (u16(b, 0) != 0x5a4d) throw std::runtime_error(path + ": no MZ header");
  uint32_t pe = u32(b, 0x3c);
  if (u32(b, pe) != 0x00004550) throw std::runtime_error(path + ": no PE signature");
  uint64_t coff = pe + 4;
  image.machine = u16(b, coff);
  uint16_t section_count = u16(b, coff + 2);
  uint16_t optional_size = u16(b, coff + 16);
  uint64_t optional = coff + 20;
  image.magic = u16(b, optional);
  if (image.magic != PE32_PLUS_MAGIC) return image;  // the test reports the magic
  image.subsystem = u16(b, optional + 68);
  image.stack_reserve = u64(b, optional + 72);
  uint32_t directory_count = std::min<uint32_t>(u32(b, optional + 108), 16);
  for (uint32_t i = 0; i < directory_count; ++i) {
    image.directory_rva[i] = u32(b, optional + 112 + 8 * i);
    image.directory_size[i] = u32(b, optional + 116 + 8 * i);
  }
  uint64_t table = optional + optional_size;
  for (uint16_t i = 0; i < section_count; ++i) {
    uint64_t at = table + 40ull * i;
    image.sections.push_back({u32(b, at + 12), u32(b, at + 8), u32(b, at + 20), u32(b, at + 16)});
  }
  return image;
}

inline PeImage load_pe(const std::string &path) { return parse_pe(read_bytes(path), path); }

inline uint64_t file_offset(const PeImage &image, uint32_t rva) {
  for (const Section &s : image.sections) {
    uint32_t extent = std::max(s.virtual_size, s.raw_size);
    if (rva >= s.virtual_address && rva - s.virtual_address < extent &&
        rva - s.virtual_address < s.raw_size)
      return static_cast<uint64_t>(s.raw_offset) + (rva - s.virtual_address);
  }
  throw std::runtime_error("RVA " + std::to_string(rva) + " lies in no section's file data");
}

inline std::string c_string_at(const PeImage &image, uint32_t rva) {
  uint64_t at = file_offset(image, rva);
  std::string text;
  while (at < image.bytes.size() && image.bytes[at] != 0 && text.size() < 4096)
    text.push_back(static_cast<char>(image.bytes[at++]));
  return text;
}

// The DLL names of the import table and of the delay-load table.
inline std::vector<std::string> imported_dlls(const PeImage &image) {
  std::vector<std::string> names;
  struct Table {
    int directory;
    uint32_t descriptor_size;
    uint32_t name_field;
  };
  for (Table table : {Table{DIRECTORY_IMPORT, 20, 12}, Table{DIRECTORY_DELAY_IMPORT, 32, 4}}) {
    uint32_t rva = image.directory_rva[table.directory];
    if (rva == 0) continue;
    uint64_t at = file_offset(image, rva);
    for (int i = 0; i < 4096; ++i, at += table.descriptor_size) {
      uint32_t name = u32(image.bytes, at + table.name_field);
      if (name == 0) break;
      names.push_back(c_string_at(image, name));
    }
  }
  return names;
}

// Walks type / name / language of the resource tree; offsets are relative to its root.
inline std::vector<Resource> resources(const PeImage &image) {
  std::vector<Resource> found;
  uint32_t root_rva = image.directory_rva[DIRECTORY_RESOURCE];
  if (root_rva == 0) return found;
  const Bytes &b = image.bytes;
  uint64_t root = file_offset(image, root_rva);
  auto entries = [&](uint32_t directory, auto &&visit) {
    uint64_t at = root + directory;
    uint32_t count = static_cast<uint32_t>(u16(b, at + 12)) + u16(b, at + 14);
    for (uint32_t i = 0; i < count && i < 65536; ++i) {
      uint32_t name = u32(b, at + 16 + 8 * i);
      uint32_t target = u32(b, at + 20 + 8 * i);
      visit(name, target);
    }
  };
  entries(0, [&](uint32_t type, uint32_t type_target) {
    if (!(type_target & 0x80000000u)) return;
    entries(type_target & 0x7fffffffu, [&](uint32_t name, uint32_t name_target) {
      if (!(name_target & 0x80000000u)) return;
      entries(name_target & 0x7fffffffu, [&](uint32_t, uint32_t leaf) {
        if (leaf & 0x80000000u) return;
        uint64_t data_entry = root + leaf;
        uint32_t data_rva = u32(b, data_entry);
        uint32_t size = u32(b, data_entry + 4);
        uint64_t data = file_offset(image, data_rva);
        if (data > b.size() || b.size() - data < size)
          throw std::runtime_error("resource data past the end of the file");
        Resource resource{type & 0x7fffffffu, (name & 0x80000000u) != 0, name & 0x7fffffffu,
                          Bytes(b.begin() + data, b.begin() + data + size)};
        if (!(type & 0x80000000u)) found.push_back(resource);
      });
    });
  });
  return found;
}

inline const Resource *find_resource(const std::vector<Resource> &all, uint32_t type, uint32_t id) {
  for (const Resource &r : all)
    if (r.type == type && !r.named && r.id == id) return &r;
  return nullptr;
}

// The images of an .ico file, in the order of its directory.
inline std::vector<Bytes> ico_images(const Bytes &ico) {
  if (u16(ico, 0) != 0 || u16(ico, 2) != 1) throw std::runtime_error("not an icon file");
  std::vector<Bytes> images;
  uint16_t count = u16(ico, 4);
  for (uint16_t i = 0; i < count; ++i) {
    uint64_t entry = 6 + 16ull * i;
    uint32_t size = u32(ico, entry + 8);
    uint32_t offset = u32(ico, entry + 12);
    if (offset > ico.size() || ico.size() - offset < size)
      throw std::runtime_error("icon image past the end of the file");
    images.emplace_back(ico.begin() + offset, ico.begin() + offset + size);
  }
  return images;
}

}  // namespace pe
