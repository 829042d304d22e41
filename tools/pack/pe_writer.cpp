// The Windows executable, written without a linker: the prebuilt launcher image with its
// embedded-record section grown to hold the record and the blob, and a resource section (icon,
// manifest, version information) added behind everything the loader maps.
#include "pack.h"
#include "byte_fields.h"
#include "host.h"
#include "pe_layout.h"

#include "payload/embedded_record.h"

#include <algorithm>
#include <cerrno>

namespace pack {

namespace {

using namespace pe;

constexpr uint32_t RT_ICON = 3;
constexpr uint32_t RT_GROUP_ICON = 14;
constexpr uint32_t RT_VERSION = 16;
constexpr uint32_t RT_MANIFEST = 24;
constexpr uint32_t LANGUAGE_EN_US = 0x409;  // what the launcher's resources always carried

uint32_t get16(std::string_view b, size_t at) { return static_cast<uint32_t>(get_field(b, at, 2)); }
uint32_t get32(std::string_view b, size_t at) { return static_cast<uint32_t>(get_field(b, at, 4)); }
void put16(std::string &b, size_t at, uint32_t v) { put_field(b, at, v & 0xFFFF, 2); }
void put32(std::string &b, size_t at, uint32_t v) { put_field(b, at, v, 4); }
void append16(std::string &b, uint32_t v) {
  b.append(2, '\0');
  put16(b, b.size() - 2, v);
}
void append32(std::string &b, uint32_t v) {
  b.append(4, '\0');
  put32(b, b.size() - 4, v);
}
void pad_to(std::string &b, size_t alignment) {
  b.append((alignment - b.size() % alignment) % alignment, '\0');
}

// --- Resources ---------------------------------------------------------------------------

struct ResourceItem {
  uint32_t type, id;
  std::string data;
};

// The icon images become RT_ICON 1..n; the group names them by id in the file's order.
void add_icon(const std::string &path, std::vector<ResourceItem> &items) {
  const std::string ico = read_file(path);
  const uint32_t count = icon_image_count(ico, path);
  std::string group = ico.substr(0, 6);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t entry = 6 + 16 * static_cast<size_t>(i);
    const uint32_t size = get32(ico, entry + 8), offset = get32(ico, entry + 12);
    if (size == 0 || offset > ico.size() || ico.size() - offset < size)
      throw PackError(display(path) + ": damaged icon file (image " + std::to_string(i + 1) +
                      " lies outside the file)");
    items.push_back({RT_ICON, i + 1, ico.substr(offset, size)});
    group += ico.substr(entry, 12);  // size, colours, planes, bit count, bytes in the image
    append16(group, i + 1);
  }
  items.push_back({RT_GROUP_ICON, 1, group});
}

// One block of the version resource: length, value length, type (1 text, 0 binary), key, the
// value and the children, each part starting 32-bit aligned. The length leaves out the
// padding behind the block.
std::string version_block(const std::u16string &key, uint16_t type, const std::string &value,
                          uint16_t value_length, const std::string &children) {
  std::string block(6, '\0');
  for (char16_t unit : key) append16(block, unit);
  append16(block, 0);
  pad_to(block, 4);
  block += value;
  if (!children.empty()) {
    pad_to(block, 4);
    block += children;
  }
  put16(block, 0, static_cast<uint32_t>(block.size()));
  put16(block, 2, value_length);
  put16(block, 4, type);
  return block;
}

// Children follow one another 32-bit aligned; the padding behind the last one is not counted
// in the parent's length (as the resource compilers write it).
std::string joined(const std::vector<std::string> &children) {
  std::string all;
  for (const std::string &child : children) {
    pad_to(all, 4);
    all += child;
  }
  return all;
}

uint32_t version_high(const uint16_t numbers[4]) {
  return static_cast<uint32_t>(numbers[0]) << 16 | numbers[1];
}
uint32_t version_low(const uint16_t numbers[4]) {
  return static_cast<uint32_t>(numbers[2]) << 16 | numbers[3];
}

}  // namespace

// VS_VERSIONINFO: the fixed file information, one string table for US English in UTF-16 (the
// block every reader of version resources looks for first), and its translation.
std::string version_info_resource(const VersionInfo &info) {
  std::string fixed;
  append32(fixed, 0xFEEF04BD);  // signature
  append32(fixed, 0x00010000);  // structure version 1.0
  append32(fixed, version_high(info.file_version));
  append32(fixed, version_low(info.file_version));
  append32(fixed, version_high(info.product_version));
  append32(fixed, version_low(info.product_version));
  append32(fixed, 0x3F);     // flags mask
  append32(fixed, 0);        // flags
  append32(fixed, 0x40004);  // VOS_NT_WINDOWS32
  append32(fixed, 1);        // VFT_APP
  append32(fixed, 0);        // subtype
  append32(fixed, 0);        // date, high
  append32(fixed, 0);        // date, low

  std::vector<std::string> strings;
  for (const auto &[key, value] : info.strings) {
    std::string text;
    for (char16_t unit : value) append16(text, unit);
    append16(text, 0);
    strings.push_back(version_block(std::u16string(key.begin(), key.end()), 1, text,
                                    static_cast<uint16_t>(value.size() + 1), ""));
  }
  const std::string table = version_block(u"040904b0", 1, "", 0, joined(strings));
  const std::string string_info = version_block(u"StringFileInfo", 1, "", 0, table);
  std::string translation;
  append16(translation, LANGUAGE_EN_US);
  append16(translation, 1200);  // UTF-16
  const std::string var = version_block(u"Translation", 0, translation, 4, "");
  const std::string var_info = version_block(u"VarFileInfo", 1, "", 0, var);
  return version_block(u"VS_VERSION_INFO", 0, fixed, static_cast<uint16_t>(fixed.size()),
                       joined({string_info, var_info}));
}

namespace {

// The resource section as the loader finds it at `section_rva`: a directory of types, each
// with a directory of ids, each with one language; then the data entries, then the data.
// Items are sorted by type and id, as the loader's binary search expects.
std::string resource_section(std::vector<ResourceItem> items, uint32_t section_rva) {
  std::sort(items.begin(), items.end(), [](const ResourceItem &a, const ResourceItem &b) {
    return a.type != b.type ? a.type < b.type : a.id < b.id;
  });
  std::vector<uint32_t> types;
  for (const ResourceItem &item : items)
    if (types.empty() || types.back() != item.type) types.push_back(item.type);
  const auto directory_bytes = [](size_t entries) { return 16 + 8 * entries; };

  // Offsets first: the root, the type directories, the language directories.
  std::vector<uint32_t> type_dir(types.size()), language_dir(items.size());
  size_t at = directory_bytes(types.size());
  for (size_t t = 0, i = 0; t < types.size(); ++t) {
    type_dir[t] = static_cast<uint32_t>(at);
    size_t ids = 0;
    while (i < items.size() && items[i].type == types[t]) ++ids, ++i;
    at += directory_bytes(ids);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    language_dir[i] = static_cast<uint32_t>(at);
    at += directory_bytes(1);
  }
  const size_t data_entries = at;
  at += 16 * items.size();
  std::vector<uint32_t> data_at(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    at = round_up(at, 8);
    data_at[i] = static_cast<uint32_t>(at);
    at += items[i].data.size();
  }

  std::string section;
  const auto directory = [&](size_t entries) {
    section.append(12, '\0');  // characteristics, time stamp, version: all 0
    append16(section, 0);      // named entries
    append16(section, static_cast<uint32_t>(entries));
  };
  const auto entry = [&](uint32_t id, uint32_t offset, bool subdirectory) {
    append32(section, id);
    append32(section, offset | (subdirectory ? 0x80000000u : 0));
  };
  directory(types.size());
  for (size_t t = 0; t < types.size(); ++t) entry(types[t], type_dir[t], true);
  for (size_t t = 0, i = 0; t < types.size(); ++t) {
    size_t first = i;
    while (i < items.size() && items[i].type == types[t]) ++i;
    directory(i - first);
    for (size_t k = first; k < i; ++k) entry(items[k].id, language_dir[k], true);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    directory(1);
    entry(LANGUAGE_EN_US, static_cast<uint32_t>(data_entries + 16 * i), false);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    append32(section, section_rva + data_at[i]);
    append32(section, static_cast<uint32_t>(items[i].data.size()));
    append32(section, 0);  // code page
    append32(section, 0);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    pad_to(section, 8);
    section += items[i].data;
  }
  return section;
}

// --- The image ---------------------------------------------------------------------------

struct SectionHeader {
  size_t at;  // of the header in the file
  std::string name;
  uint32_t virtual_size, virtual_address, raw_size, raw_offset, characteristics;
};

// The headers that locate everything else, and the section table.
struct Headers {
  size_t optional = 0;  // offset of the optional header
  size_t section_table = 0;
  uint32_t symbol_table = 0;  // 0 for a stripped image
  std::vector<SectionHeader> sections;
};

struct Image : Headers {
  std::string bytes;
  uint32_t file_alignment = 0, section_alignment = 0, size_of_headers = 0;
  size_t record = 0;  // index of the embedded-record section
};

bool power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The headers of an x86-64 PE32+ image and its section table, or a Refusal that says why they
// cannot be read.
void read_headers(std::string_view b, Headers *headers) {
  if (b.size() < DOS_HEADER_BYTES || get16(b, 0) != DOS_MAGIC) throw Refusal("no MZ header");
  const size_t pe = get32(b, DOS_PE_OFFSET);
  if (pe > b.size() - (PE_SIGNATURE_BYTES + COFF_HEADER_BYTES) || get32(b, pe) != PE_SIGNATURE)
    throw Refusal("no PE signature");
  const size_t coff = pe + PE_SIGNATURE_BYTES;
  if (get16(b, coff + COFF_MACHINE) != MACHINE_AMD64) throw Refusal("not an x86-64 image");
  const uint32_t section_count = get16(b, coff + COFF_SECTION_COUNT);
  const uint32_t optional_size = get16(b, coff + COFF_OPTIONAL_SIZE);
  headers->symbol_table = get32(b, coff + COFF_SYMBOL_TABLE);
  headers->optional = coff + COFF_HEADER_BYTES;
  headers->section_table = headers->optional + optional_size;
  if (optional_size < OPT_FULL_BYTES ||
      headers->section_table + SECTION_HEADER_BYTES * section_count > b.size())
    throw Refusal("the optional header or the section table is cut short");
  if (get16(b, headers->optional + OPT_MAGIC) != PE32_PLUS_MAGIC) throw Refusal("not PE32+");
  for (uint32_t i = 0; i < section_count; ++i) {
    const size_t at = headers->section_table + SECTION_HEADER_BYTES * i;
    SectionHeader s{at,
                    "",
                    get32(b, at + SECTION_VIRTUAL_SIZE),
                    get32(b, at + SECTION_VIRTUAL_ADDRESS),
                    get32(b, at + SECTION_RAW_SIZE),
                    get32(b, at + SECTION_RAW_OFFSET),
                    get32(b, at + SECTION_CHARACTERISTICS)};
    for (size_t c = 0; c < SECTION_NAME_BYTES && b[at + c] != '\0'; ++c)
      s.name.push_back(b[at + c]);
    headers->sections.push_back(s);
  }
}

// Reads the launcher image and checks that it can be grown as this writer does: the record
// section lies behind every section the loader needs (only discardable debug sections may
// follow it), there is room for one more section header, and no resource section or signature
// is there yet.
Image read_image(const std::string &path) {
  Image image;
  image.bytes = read_file(path);
  const std::string &b = image.bytes;
  const auto refuse = [&](const std::string &why) -> PackError {
    return PackError(display(path) + ": not a launcher image this packer can write from: " + why +
                     " (reinstall the packer)");
  };
  try {
    read_headers(b, &image);
  } catch (const Refusal &unreadable) {
    throw refuse(unreadable.what());
  }
  if (get32(b, image.optional + OPT_DIRECTORY_COUNT) < DIRECTORY_COUNT)
    throw refuse("fewer than 16 data directories");
  image.section_alignment = get32(b, image.optional + OPT_SECTION_ALIGNMENT);
  image.file_alignment = get32(b, image.optional + OPT_FILE_ALIGNMENT);
  image.size_of_headers = get32(b, image.optional + OPT_HEADERS_SIZE);
  if (!power_of_two(image.file_alignment) || image.file_alignment < 512 ||
      !power_of_two(image.section_alignment) || image.section_alignment < image.file_alignment)
    throw refuse("odd section or file alignment");
  const auto directory_rva = [&](uint32_t i) {
    return get32(b, image.optional + OPT_DIRECTORIES + DIRECTORY_BYTES * i);
  };
  if (directory_rva(DIRECTORY_RESOURCE) != 0) throw refuse("it has resources of its own");
  if (directory_rva(DIRECTORY_SECURITY) != 0) throw refuse("it is signed");

  bool found = false;
  uint64_t raw_end = image.size_of_headers;
  for (size_t i = 0; i < image.sections.size(); ++i) {
    const SectionHeader &s = image.sections[i];
    if (s.name == ".rsrc") throw refuse("it has a resource section");
    if (s.raw_size != 0) {
      if (s.raw_offset != raw_end) throw refuse("section " + s.name + " does not follow the last");
      raw_end = static_cast<uint64_t>(s.raw_offset) + s.raw_size;
    }
    if (s.name == EMBEDDED_SECTION_NAME) {
      if (found) throw refuse("two .ombrix sections");
      found = true;
      image.record = i;
    } else if (found && !(s.characteristics & SCN_MEM_DISCARDABLE)) {
      throw refuse("section " + s.name + " follows .ombrix");
    }
  }
  if (!found) throw refuse("no .ombrix section");
  // Behind the sections' data only the symbol table of an unstripped image may follow.
  if (raw_end > b.size() ||
      (image.symbol_table != 0 ? image.symbol_table < raw_end : raw_end != b.size()))
    throw refuse("data outside its sections");
  const SectionHeader &record = image.sections[image.record];
  // Nothing the loader looks up may lie where the record grows or behind it.
  for (uint32_t i = 0; i < DIRECTORY_COUNT; ++i)
    if (directory_rva(i) != 0 && directory_rva(i) >= record.virtual_address)
      throw refuse("data directory " + std::to_string(i) + " lies in or behind .ombrix");
  if (record.raw_size < EMBEDDED_RECORD_BLOB_OFFSET ||
      record.virtual_size < EMBEDDED_RECORD_BLOB_OFFSET ||
      b.compare(record.raw_offset, EMBEDDED_RECORD_MAGIC_BYTES,
                reinterpret_cast<const char *>(EMBEDDED_RECORD_MAGIC),
                EMBEDDED_RECORD_MAGIC_BYTES) != 0)
    throw refuse("no embedded record at the start of .ombrix");
  const uint64_t headers_end =
      image.section_table + SECTION_HEADER_BYTES * (image.sections.size() + 1);
  if (headers_end > image.size_of_headers) throw refuse("no room for one more section header");
  for (size_t i = 0; i + 1 < image.sections.size(); ++i)
    if (image.sections[i + 1].virtual_address <
        image.sections[i].virtual_address + image.sections[i].virtual_size)
      throw refuse("sections out of order");
  return image;
}

// The checksum of the optional header as the system's loader computes it: the file's 16-bit
// words summed with the carries folded back in, then the file's length added. Computed as the
// pieces are written, with the checksum field still 0.
struct Checksum {
  uint64_t sum = 0, length = 0;
  // A 64-bit sum of 16-bit words cannot overflow for any file an image can be.
  void add(const char *data, size_t size) {
    const auto byte = [&](size_t i) {
      return static_cast<uint64_t>(static_cast<uint8_t>(data[i]));
    };
    size_t i = 0;
    if (size > 0 && length % 2 == 1) sum += byte(i++) << 8;
    for (; i + 1 < size; i += 2) sum += byte(i) | byte(i + 1) << 8;
    if (i < size) sum += byte(i);
    length += size;
  }
  uint32_t value() const {
    uint64_t s = sum;
    while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint32_t>(s + length);
  }
};

struct Output {
  int fd;
  std::string display_name;
  void write(const std::string &bytes) { write(bytes.data(), bytes.size()); }
  void write(const char *data, size_t size) { write_all(fd, data, size, display_name); }
  void zeros(uint64_t count) {
    static const char nothing[4096] = {};
    while (count > 0) {
      const size_t n = count < sizeof nothing ? static_cast<size_t>(count) : sizeof nothing;
      write(nothing, n);
      count -= n;
    }
  }
};

// The PE checksum of the whole file as it now lies on disk, its own field still zero.
uint32_t file_checksum(int out_fd, const std::string &out_display) {
  static char buffer[1 << 16];
  Checksum checksum;
  for (uint64_t offset = 0;;) {
    const int64_t n = host_pread(out_fd, buffer, sizeof buffer, offset);
    if (n < 0) throw PackError(display(out_display) + ": cannot read back: " + errno_text(errno));
    if (n == 0) return checksum.value();
    checksum.add(buffer, static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
}

std::vector<ResourceItem> resource_items(const BuildPlan &plan) {
  const std::string resources = plan.prefix + "/share/ombrix/resources";
  const ExecutableOptions &options = plan.executable;
  std::vector<ResourceItem> items;
  add_icon(options.icon.empty() ? resources + "/ombrix.ico" : options.icon, items);
  items.push_back({RT_MANIFEST, 1, read_file(resources + "/ombrix.manifest")});
  if (!options.version_info.empty())
    items.push_back({RT_VERSION, 1, version_info_resource(options.version_info)});
  return items;
}

[[noreturn]] void too_large(uint64_t blob_size) {
  throw PackError("the payload is too large for a Windows executable (" +
                  std::to_string(blob_size) + " bytes; an image is limited to 4 GiB)");
}

// Where the sections go once the record holds record_bytes: the record section grows, what
// follows it moves by whole alignment units. Writes the new section headers into image.bytes.
struct Layout {
  uint64_t record_bytes, record_raw;  // the record and its room in the file
  uint64_t raw_shift;                 // of the file data behind the record
  uint64_t virtual_end, raw_end;      // of the last section, in memory and in the file
};

Layout move_sections(Image &image, uint64_t record_bytes, uint64_t blob_size) {
  const SectionHeader &record = image.sections[image.record];
  const uint64_t sa = image.section_alignment;
  Layout layout{record_bytes, round_up(record_bytes, image.file_alignment), 0, 0, 0};
  layout.raw_shift = layout.record_raw - record.raw_size;
  const uint64_t old_virtual_end =
      round_up(static_cast<uint64_t>(record.virtual_address) + record.virtual_size, sa);
  const uint64_t virtual_shift =
      round_up(record.virtual_address + record_bytes, sa) - old_virtual_end;
  for (size_t i = 0; i < image.sections.size(); ++i) {
    const SectionHeader &s = image.sections[i];
    const bool behind = i > image.record;
    const uint64_t va = behind ? s.virtual_address + virtual_shift : s.virtual_address;
    const uint64_t raw = behind && s.raw_size != 0 ? s.raw_offset + layout.raw_shift : s.raw_offset;
    const uint64_t vsize = i == image.record ? record_bytes : s.virtual_size;
    const uint64_t rsize = i == image.record ? layout.record_raw : s.raw_size;
    if (va + vsize > 0xFFFFFFFFull || raw + rsize > 0xFFFFFFFFull) too_large(blob_size);
    layout.virtual_end = std::max(layout.virtual_end, va + vsize);
    if (rsize != 0) layout.raw_end = std::max(layout.raw_end, raw + rsize);
    put32(image.bytes, s.at + SECTION_VIRTUAL_SIZE, static_cast<uint32_t>(vsize));
    put32(image.bytes, s.at + SECTION_VIRTUAL_ADDRESS, static_cast<uint32_t>(va));
    put32(image.bytes, s.at + SECTION_RAW_SIZE, static_cast<uint32_t>(rsize));
    put32(image.bytes, s.at + SECTION_RAW_OFFSET, static_cast<uint32_t>(raw));
  }
  return layout;
}

// The resource section's header behind the last one, and the header fields that change with
// the new layout. The checksum stays 0 until the whole file is written.
void finish_headers(Image &image, const Layout &layout, const std::string &rsrc, uint64_t rsrc_rva,
                    bool console, uint64_t blob_size) {
  std::string &b = image.bytes;
  const uint64_t rsrc_raw_size = round_up(rsrc.size(), image.file_alignment);
  const uint64_t file_end = layout.raw_end + rsrc_raw_size;
  const uint64_t image_size = round_up(rsrc_rva + rsrc.size(), image.section_alignment);
  const uint64_t symbols_size = image.symbol_table ? b.size() - image.symbol_table : 0;
  if (image_size > 0xFFFFFFFFull || file_end + symbols_size > 0xFFFFFFFFull) too_large(blob_size);

  const size_t header = image.section_table + SECTION_HEADER_BYTES * image.sections.size();
  b.replace(header, SECTION_HEADER_BYTES, std::string(SECTION_HEADER_BYTES, '\0'));
  b.replace(header, 5, ".rsrc");
  put32(b, header + SECTION_VIRTUAL_SIZE, static_cast<uint32_t>(rsrc.size()));
  put32(b, header + SECTION_VIRTUAL_ADDRESS, static_cast<uint32_t>(rsrc_rva));
  put32(b, header + SECTION_RAW_SIZE, static_cast<uint32_t>(rsrc_raw_size));
  put32(b, header + SECTION_RAW_OFFSET, static_cast<uint32_t>(layout.raw_end));
  put32(b, header + SECTION_CHARACTERISTICS, SCN_INITIALIZED_DATA | SCN_MEM_READ);

  const size_t coff = image.optional - COFF_HEADER_BYTES;
  put16(b, coff + COFF_SECTION_COUNT, static_cast<uint32_t>(image.sections.size() + 1));
  put32(b, coff + COFF_TIME_STAMP, 0);  // no time stamp: the same input gives the same bytes
  if (image.symbol_table != 0) put32(b, coff + COFF_SYMBOL_TABLE, static_cast<uint32_t>(file_end));
  const size_t initialized_at = image.optional + OPT_INITIALIZED_DATA_SIZE;
  put32(b, initialized_at,
        static_cast<uint32_t>(get32(b, initialized_at) + layout.raw_shift + rsrc_raw_size));
  put32(b, image.optional + OPT_IMAGE_SIZE, static_cast<uint32_t>(image_size));
  put32(b, image.optional + OPT_CHECKSUM, 0);
  put16(b, image.optional + OPT_SUBSYSTEM, console ? SUBSYSTEM_CONSOLE : SUBSYSTEM_GUI);
  const size_t resources = image.optional + OPT_DIRECTORIES + DIRECTORY_BYTES * DIRECTORY_RESOURCE;
  put32(b, resources, static_cast<uint32_t>(rsrc_rva));
  put32(b, resources + DIRECTORY_SIZE, static_cast<uint32_t>(rsrc.size()));
}

// Writes `bytes` at `at`, or a PackError naming the file.
void write_at(int out_fd, const std::string &out_display, const std::string &bytes, uint64_t at) {
  const int64_t n = host_pwrite(out_fd, bytes.data(), bytes.size(), at);
  if (n != static_cast<int64_t>(bytes.size()))
    throw PackError(display(out_display) + ": cannot write: " + errno_text(n < 0 ? errno : EIO));
}

}  // namespace

void find_windows_record_section(std::string_view image, RecordSection *section) {
  Headers headers;
  read_headers(image, &headers);
  bool found = false;
  for (size_t i = 0; i < headers.sections.size(); ++i) {
    const SectionHeader &s = headers.sections[i];
    if (s.name != EMBEDDED_SECTION_NAME) continue;
    if (found) throw Refusal("two " EMBEDDED_SECTION_NAME " sections");
    found = true;
    // The record fills the section's memory; its file data is rounded up to the file alignment.
    *section = RecordSection{i, s.raw_offset, std::min(s.virtual_size, s.raw_size)};
  }
  if (!found) throw Refusal("no " EMBEDDED_SECTION_NAME " section");
}

uint32_t icon_image_count(const std::string &ico, const std::string &path) {
  if (ico.size() < 6 || get16(ico, 0) != 0 || get16(ico, 2) != 1)
    throw PackError(display(path) + ": not an icon file (.ico)");
  const uint32_t count = get16(ico, 4);
  if (count == 0 || ico.size() < 6 + 16 * static_cast<size_t>(count))
    throw PackError(display(path) + ": damaged icon file");
  return count;
}

BlobResult write_windows_executable(const BuildPlan &plan, const std::string &image_path,
                                    int out_fd, const std::string &out_display,
                                    const std::function<WrittenRecord(uint64_t)> &write_record) {
  Image image = read_image(image_path);
  const std::vector<ResourceItem> items = resource_items(plan);
  // The image's own bytes, read before its headers change.
  const SectionHeader record = image.sections[image.record];
  const uint64_t old_record_end = static_cast<uint64_t>(record.raw_offset) + record.raw_size;
  const uint64_t old_raw_end = image.symbol_table ? image.symbol_table : image.bytes.size();

  // The blob is compressed straight into its place: the headers in front of it and the record's
  // head are written again once its size is known.
  Output out{out_fd, out_display};
  out.write(image.bytes.data(), record.raw_offset);
  out.zeros(EMBEDDED_RECORD_BLOB_OFFSET);
  const WrittenRecord written =
      write_record(static_cast<uint64_t>(record.raw_offset) + EMBEDDED_RECORD_BLOB_OFFSET);
  const uint64_t blob_size = written.blob.size;

  const Layout layout =
      move_sections(image, written.head.size() + record_body_size(written.blob), blob_size);
  const uint64_t rsrc_rva = round_up(layout.virtual_end, image.section_alignment);
  const std::string rsrc = resource_section(items, static_cast<uint32_t>(rsrc_rva));
  finish_headers(image, layout, rsrc, rsrc_rva, plan.executable.console, blob_size);

  const std::string &b = image.bytes;
  out.zeros(layout.record_raw - layout.record_bytes);
  out.write(b.data() + old_record_end, old_raw_end - old_record_end);  // debug sections
  out.write(rsrc);
  out.zeros(round_up(rsrc.size(), image.file_alignment) - rsrc.size());
  if (image.symbol_table != 0)
    out.write(b.data() + image.symbol_table, b.size() - image.symbol_table);
  const size_t headers_end =
      image.section_table + SECTION_HEADER_BYTES * (image.sections.size() + 1);
  write_at(out_fd, out_display, b.substr(0, headers_end), 0);
  write_at(out_fd, out_display, written.head, record.raw_offset);

  std::string checksum(4, '\0');
  put32(checksum, 0, file_checksum(out_fd, out_display));
  write_at(out_fd, out_display, checksum, image.optional + OPT_CHECKSUM);
  return written.blob;
}

}  // namespace pack
