// The packed Windows executable, read from its file: PE32+ GUI program with an 8 MiB main-thread
// stack, the icon and application manifest as resources, and imports from system DLLs only, so
// that it runs on a bare Windows installation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Little-endian reads that refuse to leave the file: a broken header must fail the test, not
// crash it.
uint64_t read_le(const Bytes &bytes, uint64_t offset, int width) {
  if (offset > bytes.size() || bytes.size() - offset < static_cast<uint64_t>(width))
    throw std::runtime_error("read past the end of the file at offset " + std::to_string(offset));
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[offset + i];
  return value;
}
uint16_t u16(const Bytes &b, uint64_t at) { return static_cast<uint16_t>(read_le(b, at, 2)); }
uint32_t u32(const Bytes &b, uint64_t at) { return static_cast<uint32_t>(read_le(b, at, 4)); }
uint64_t u64(const Bytes &b, uint64_t at) { return read_le(b, at, 8); }

constexpr uint16_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;
constexpr uint16_t PE32_PLUS_MAGIC = 0x20b;
constexpr uint16_t SUBSYSTEM_WINDOWS_GUI = 2;
constexpr int DIRECTORY_IMPORT = 1;
constexpr int DIRECTORY_RESOURCE = 2;
constexpr int DIRECTORY_DELAY_IMPORT = 13;
constexpr uint32_t RT_ICON = 3;
constexpr uint32_t RT_GROUP_ICON = 14;
constexpr uint32_t RT_MANIFEST = 24;

struct Section {
  uint32_t virtual_address, virtual_size, raw_offset, raw_size;
};

struct Resource {
  uint32_t type;   // numeric type; named types are not used by the launcher
  bool named;      // the resource has a name string instead of an id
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

PeImage load_pe(const std::string &path) {
  PeImage image;
  image.bytes = read_file(path);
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

uint64_t file_offset(const PeImage &image, uint32_t rva) {
  for (const Section &s : image.sections) {
    uint32_t extent = std::max(s.virtual_size, s.raw_size);
    if (rva >= s.virtual_address && rva - s.virtual_address < extent &&
        rva - s.virtual_address < s.raw_size)
      return static_cast<uint64_t>(s.raw_offset) + (rva - s.virtual_address);
  }
  throw std::runtime_error("RVA " + std::to_string(rva) + " lies in no section's file data");
}

std::string c_string_at(const PeImage &image, uint32_t rva) {
  uint64_t at = file_offset(image, rva);
  std::string text;
  while (at < image.bytes.size() && image.bytes[at] != 0 && text.size() < 4096)
    text.push_back(static_cast<char>(image.bytes[at++]));
  return text;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The DLL names of the import table and of the delay-load table.
std::vector<std::string> imported_dlls(const PeImage &image) {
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
std::vector<Resource> resources(const PeImage &image) {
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

const Resource *find_resource(const std::vector<Resource> &all, uint32_t type, uint32_t id) {
  for (const Resource &r : all)
    if (r.type == type && !r.named && r.id == id) return &r;
  return nullptr;
}

// The images of an .ico file, in the order of its directory.
std::vector<Bytes> ico_images(const Bytes &ico) {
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

// The images that the executable's first icon group names, in the group's order.
std::vector<Bytes> group_icon_images(const std::vector<Resource> &all) {
  const Resource *group = nullptr;
  for (const Resource &r : all)
    if (r.type == RT_GROUP_ICON) {
      group = &r;
      break;
    }
  if (group == nullptr) throw std::runtime_error("no RT_GROUP_ICON resource");
  std::vector<Bytes> images;
  uint16_t count = u16(group->data, 4);
  for (uint16_t i = 0; i < count; ++i) {
    uint64_t entry = 6 + 14ull * i;
    uint32_t size = u32(group->data, entry + 8);
    uint16_t id = u16(group->data, entry + 12);
    const Resource *icon = find_resource(all, RT_ICON, id);
    if (icon == nullptr) throw std::runtime_error("group names RT_ICON " + std::to_string(id) +
                                                  ", which is missing");
    EXPECT_EQ(icon->data.size(), size) << "group entry " << i << " gives another size";
    images.push_back(icon->data);
  }
  return images;
}

// A packed sample and the icon file it must carry.
struct Sample {
  const char *name;
  const char *executable;
  const char *icon;
};

std::ostream &operator<<(std::ostream &out, const Sample &sample) { return out << sample.name; }

const Sample SAMPLES[] = {
    {"default_icon", OMBRIX_PE_DEFAULT_SAMPLE, OMBRIX_PE_DEFAULT_ICON},
    {"given_icon", OMBRIX_PE_ICON_SAMPLE, OMBRIX_PE_GIVEN_ICON},
};

class PackedExecutable : public ::testing::TestWithParam<Sample> {
 protected:
  void SetUp() override {
    image_ = load_pe(GetParam().executable);
    resources_ = resources(image_);
  }
  std::string manifest() const {
    const Resource *manifest = find_resource(resources_, RT_MANIFEST, 1);
    if (manifest == nullptr) throw std::runtime_error("no RT_MANIFEST resource with id 1");
    return std::string(manifest->data.begin(), manifest->data.end());
  }
  PeImage image_;
  std::vector<Resource> resources_;
};

TEST_P(PackedExecutable, IsA64BitGuiProgramWithAnEightMebibyteStack) {
  EXPECT_EQ(image_.machine, IMAGE_FILE_MACHINE_AMD64);
  ASSERT_EQ(image_.magic, PE32_PLUS_MAGIC) << "not PE32+";
  EXPECT_EQ(image_.subsystem, SUBSYSTEM_WINDOWS_GUI);
  EXPECT_EQ(image_.stack_reserve, 8u * 1024 * 1024);
}

TEST_P(PackedExecutable, ImportsOnlySystemLibraries) {
  ASSERT_EQ(image_.magic, PE32_PLUS_MAGIC);
  // Present on every Windows installation; anything else (the compiler's runtime DLLs, a zstd
  // DLL) would have to travel beside the executable.
  static const char *const SYSTEM[] = {
      "kernel32.dll", "msvcrt.dll", "shell32.dll", "advapi32.dll", "user32.dll",
      "ntdll.dll",    "gdi32.dll",  "ole32.dll",   "oleaut32.dll", "comctl32.dll",
      "shlwapi.dll",  "bcrypt.dll", "ws2_32.dll",  "version.dll"};
  std::vector<std::string> dlls = imported_dlls(image_);
  EXPECT_FALSE(dlls.empty()) << "no import table";
  bool kernel32 = false;
  for (const std::string &dll : dlls) {
    std::string name = lower(dll);
    kernel32 = kernel32 || name == "kernel32.dll";
    bool system = std::find(std::begin(SYSTEM), std::end(SYSTEM), name) != std::end(SYSTEM) ||
                  name.rfind("api-ms-win-", 0) == 0;
    EXPECT_TRUE(system) << "imports " << dll << ", which is not a system DLL";
  }
  EXPECT_TRUE(kernel32) << "KERNEL32 is not among the imports";
}

TEST_P(PackedExecutable, ManifestMakesTheFourDeclarations) {
  ASSERT_EQ(image_.magic, PE32_PLUS_MAGIC);
  const std::string xml = manifest();
  struct Declaration {
    const char *what;
    const char *pattern;
  };
  static const Declaration DECLARATIONS[] = {
      {"runs at the invoker's level",
       R"(<(\w+:)?requestedExecutionLevel\b[^>]*\blevel\s*=\s*["']asInvoker["'])"},
      {"long-path aware", R"(<(\w+:)?longPathAware\b[^>]*>\s*true\s*</)"},
      {"Common-Controls 6 dependency",
       R"(<(\w+:)?dependentAssembly\b[^>]*>\s*<(\w+:)?assemblyIdentity\b[^>]*\bname\s*=\s*["']Microsoft\.Windows\.Common-Controls["'][^>]*>)"},
      {"Common-Controls version 6",
       R"(<(\w+:)?assemblyIdentity\b[^>]*\bversion\s*=\s*["']6\.0\.0\.0["'][^>]*>)"},
      {"supports Windows Vista", R"(<(\w+:)?supportedOS\s+Id\s*=\s*["']\{e2011457-1546-43c5-a5fe-008deee3d3f0\}["'])"},
      {"supports Windows 7", R"(<(\w+:)?supportedOS\s+Id\s*=\s*["']\{35138b9a-5d96-4fbd-8e2d-a2440225f93a\}["'])"},
      {"supports Windows 8", R"(<(\w+:)?supportedOS\s+Id\s*=\s*["']\{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38\}["'])"},
      {"supports Windows 8.1", R"(<(\w+:)?supportedOS\s+Id\s*=\s*["']\{1f676c76-80e1-4239-95bb-83d0f6d0da78\}["'])"},
      {"supports Windows 10", R"(<(\w+:)?supportedOS\s+Id\s*=\s*["']\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}["'])"},
  };
  for (const Declaration &d : DECLARATIONS)
    EXPECT_TRUE(std::regex_search(xml, std::regex(d.pattern, std::regex::icase)))
        << "the manifest does not declare: " << d.what << "\n" << xml;
  // The Common-Controls name and version 6 belong to the same identity element.
  std::smatch identity;
  ASSERT_TRUE(std::regex_search(
      xml, identity,
      std::regex(R"(<(\w+:)?assemblyIdentity\b[^>]*Microsoft\.Windows\.Common-Controls[^>]*>)")));
  EXPECT_NE(identity.str().find("6.0.0.0"), std::string::npos) << identity.str();
}

TEST_P(PackedExecutable, CarriesItsIconImageForImage) {
  ASSERT_EQ(image_.magic, PE32_PLUS_MAGIC);
  std::vector<Bytes> expected = ico_images(read_file(GetParam().icon));
  std::vector<Bytes> carried = group_icon_images(resources_);
  ASSERT_EQ(carried.size(), expected.size()) << "number of icon images";
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(carried[i] == expected[i]) << "icon image " << i << " differs from the file";
}

INSTANTIATE_TEST_SUITE_P(Pe, PackedExecutable, ::testing::ValuesIn(SAMPLES),
                         [](const ::testing::TestParamInfo<Sample> &info) {
                           return std::string(info.param.name);
                         });

// The given icon must replace the default, not merely sit beside it: were both the same file,
// the icon test above could not tell.
TEST(PackedIcon, GivenIconDiffersFromTheDefault) {
  EXPECT_NE(ico_images(read_file(OMBRIX_PE_GIVEN_ICON)),
            ico_images(read_file(OMBRIX_PE_DEFAULT_ICON)));
  std::vector<Resource> given = resources(load_pe(OMBRIX_PE_ICON_SAMPLE));
  int groups = 0;
  for (const Resource &r : given) groups += r.type == RT_GROUP_ICON;
  EXPECT_EQ(groups, 1) << "one icon group: the given icon instead of the default";
}

}  // namespace
