// A reader of PE32+ executables and .ico files for the tests: headers, sections, imports,
// resources and the version resource. Every read is bounds-checked, so a damaged file fails the test with a message
// instead of crashing it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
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
inline constexpr uint16_t SUBSYSTEM_WINDOWS_CUI = 3;
inline constexpr int DIRECTORY_IMPORT = 1;
inline constexpr int DIRECTORY_RESOURCE = 2;
inline constexpr int DIRECTORY_DELAY_IMPORT = 13;
inline constexpr uint32_t RT_ICON = 3;
inline constexpr uint32_t RT_VERSION = 16;
inline constexpr uint32_t RT_GROUP_ICON = 14;
inline constexpr uint32_t RT_MANIFEST = 24;

struct Section {
  std::string name;  // as in the section table, up to 8 bytes
  uint32_t virtual_address, virtual_size, raw_offset, raw_size;
  uint32_t characteristics;  // IMAGE_SCN_* flags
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
  uint32_t time_stamp = 0;
  uint32_t checksum = 0;
  uint64_t checksum_offset = 0;  // of the checksum field in the file
  uint16_t subsystem = 0;
  uint32_t symbol_count = 0;  // of the COFF symbol table, which stripping removes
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
  image.time_stamp = u32(b, coff + 4);
  image.symbol_count = u32(b, coff + 12);
  uint16_t section_count = u16(b, coff + 2);
  uint16_t optional_size = u16(b, coff + 16);
  uint64_t optional = coff + 20;
  image.magic = u16(b, optional);
  if (image.magic != PE32_PLUS_MAGIC) return image;  // the test reports the magic
  image.checksum_offset = optional + 64;
  image.checksum = u32(b, image.checksum_offset);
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
    std::string name;
    for (int c = 0; c < 8 && b.at(at + c) != 0; ++c) name.push_back(static_cast<char>(b[at + c]));
    image.sections.push_back(
        {name, u32(b, at + 12), u32(b, at + 8), u32(b, at + 20), u32(b, at + 16), u32(b, at + 36)});
  }
  return image;
}

inline PeImage load_pe(const std::string &path) { return parse_pe(read_bytes(path), path); }

// The header checksum as the system's image loader computes it: 16-bit words summed with the
// carries folded back, the checksum field itself left out, plus the file's length.
inline uint32_t computed_checksum(const PeImage &image) {
  const Bytes &b = image.bytes;
  uint64_t sum = 0;
  for (uint64_t at = 0; at < b.size(); at += 2) {
    if (at >= image.checksum_offset && at < image.checksum_offset + 4) continue;
    sum += b[at] | (at + 1 < b.size() ? b[at + 1] << 8 : 0);
    sum = (sum & 0xffff) + (sum >> 16);
  }
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint32_t>((sum & 0xffff) + b.size());
}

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

// A version resource (VS_VERSIONINFO): the fixed part and the strings of its string tables.
struct VersionResource {
  uint16_t file_version[4] = {};
  uint16_t product_version[4] = {};
  uint32_t file_os = 0, file_type = 0;
  std::vector<std::string> tables;                // the string tables' language keys
  std::map<std::string, std::u16string> strings;  // key (ASCII) -> value without its NUL
  std::vector<uint16_t> translation;              // VarFileInfo's language and code page pairs
};

// One block of the version resource: length, value length, type, key, value, children; each
// part 32-bit aligned from the resource's start.
struct VersionBlock {
  uint64_t start = 0, end = 0, value = 0, children = 0;
  uint16_t value_length = 0, type = 0;
  std::u16string key;
};

inline VersionBlock version_block(const Bytes &b, uint64_t at, uint64_t limit) {
  const auto align = [](uint64_t x) { return (x + 3) & ~uint64_t(3); };
  VersionBlock block;
  block.start = at;
  uint16_t length = u16(b, at);
  block.value_length = u16(b, at + 2);
  block.type = u16(b, at + 4);
  if (length < 6 || at + length > limit)
    throw std::runtime_error("version block at " + std::to_string(at) + " has a bad length");
  block.end = at + length;
  uint64_t key = at + 6;
  for (; key + 2 <= block.end && u16(b, key) != 0; key += 2) block.key.push_back(u16(b, key));
  block.value = align(key + 2);
  // Text values count UTF-16 units, binary ones bytes.
  uint64_t value_bytes = block.type == 1 ? 2ull * block.value_length : block.value_length;
  if (block.value + value_bytes > block.end && value_bytes != 0)
    throw std::runtime_error("version block value past its end");
  block.children = align(block.value + value_bytes);
  return block;
}

inline std::vector<VersionBlock> version_children(const Bytes &b, const VersionBlock &parent) {
  std::vector<VersionBlock> children;
  const auto align = [](uint64_t x) { return (x + 3) & ~uint64_t(3); };
  for (uint64_t at = parent.children; at + 6 <= parent.end; at = align(children.back().end))
    children.push_back(version_block(b, at, parent.end));
  return children;
}

inline std::string ascii(const std::u16string &text) {
  return std::string(text.begin(), text.end());
}

inline VersionResource parse_version_resource(const Bytes &b) {
  VersionResource version;
  VersionBlock root = version_block(b, 0, b.size());
  if (ascii(root.key) != "VS_VERSION_INFO") throw std::runtime_error("no VS_VERSION_INFO key");
  if (root.value_length < 52 || u32(b, root.value) != 0xfeef04bdu)
    throw std::runtime_error("no VS_FIXEDFILEINFO");
  const auto split = [&](uint64_t at, uint16_t out[4]) {
    uint32_t high = u32(b, at), low = u32(b, at + 4);
    out[0] = static_cast<uint16_t>(high >> 16), out[1] = static_cast<uint16_t>(high);
    out[2] = static_cast<uint16_t>(low >> 16), out[3] = static_cast<uint16_t>(low);
  };
  split(root.value + 8, version.file_version);
  split(root.value + 16, version.product_version);
  version.file_os = u32(b, root.value + 32);
  version.file_type = u32(b, root.value + 36);
  for (const VersionBlock &info : version_children(b, root)) {
    if (ascii(info.key) == "StringFileInfo") {
      for (const VersionBlock &table : version_children(b, info)) {
        version.tables.push_back(ascii(table.key));
        for (const VersionBlock &entry : version_children(b, table)) {
          std::u16string value;
          for (uint16_t i = 0; i < entry.value_length; ++i)
            value.push_back(u16(b, entry.value + 2 * i));
          while (!value.empty() && value.back() == 0) value.pop_back();
          version.strings[ascii(entry.key)] = value;
        }
      }
    } else if (ascii(info.key) == "VarFileInfo") {
      for (const VersionBlock &var : version_children(b, info))
        for (uint16_t i = 0; i + 1 < var.value_length; i += 2)
          version.translation.push_back(u16(b, var.value + i));
    }
  }
  return version;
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
