// The packed Windows executable, read from its file: PE32+ GUI program with an 8 MiB main-thread
// stack, the icon and application manifest as resources, and imports from system DLLs only, so
// that it runs on a bare Windows installation.
#include <gtest/gtest.h>

#include "tests/pe/pe_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace pe;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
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
    if (icon == nullptr)
      throw std::runtime_error("group names RT_ICON " + std::to_string(id) + ", which is missing");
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

// Nothing in the header depends on when it was packed, and the checksum fits the bytes, so
// that two packs of the same input are the same file.
TEST_P(PackedExecutable, HeaderHasNoTimeStampAndAChecksumThatFits) {
  ASSERT_EQ(image_.magic, PE32_PLUS_MAGIC);
  EXPECT_EQ(image_.time_stamp, 0u);
  EXPECT_EQ(image_.checksum, computed_checksum(image_));
}

// The launcher is linked stripped: no symbol table, no DWARF sections.
TEST_P(PackedExecutable, CarriesNoSymbolsOrDebugSections) {
  ASSERT_EQ(image_.magic, PE32_PLUS_MAGIC);
  EXPECT_EQ(image_.symbol_count, 0u);
  for (const Section &section : image_.sections)
    EXPECT_NE(section.name.rfind(".debug", 0), 0u) << section.name;
  // Long section names ("/4" and so on) point into the symbol table's strings.
  for (const Section &section : image_.sections) EXPECT_NE(section.name.rfind("/", 0), 0u);
}

// The payload lies in the record section, which the loader maps as initialized read-only data
// from the file: read in place, never written, never left out. The resources come behind it.
TEST_P(PackedExecutable, PayloadLiesInAReadOnlySectionTheLoaderMaps) {
  ASSERT_EQ(image_.magic, PE32_PLUS_MAGIC);
  constexpr uint32_t INITIALIZED_DATA = 0x40, DISCARDABLE = 0x02000000, READ = 0x40000000,
                     WRITE = 0x80000000;
  const auto record = std::find_if(image_.sections.begin(), image_.sections.end(),
                                   [](const Section &s) { return s.name == ".ombrix"; });
  ASSERT_NE(record, image_.sections.end()) << "no .ombrix section";
  EXPECT_EQ(record->characteristics & (INITIALIZED_DATA | READ | WRITE | DISCARDABLE),
            INITIALIZED_DATA | READ);
  EXPECT_GE(record->raw_size, record->virtual_size) << "every byte of it comes from the file";
  EXPECT_EQ(std::string(image_.bytes.begin() + record->raw_offset,
                        image_.bytes.begin() + record->raw_offset + 8),
            "OMBRIXR1");
  ASSERT_FALSE(image_.sections.empty());
  EXPECT_EQ(image_.sections.back().name, ".rsrc");
  EXPECT_EQ(image_.sections[image_.sections.size() - 2].name, ".ombrix");
}

// The record names the file's size up to its own end, which the launcher compares with its
// file: whatever follows the record (the resources, a signature) is not counted.
TEST_P(PackedExecutable, RecordNamesTheFileSizeUpToItsEnd) {
  const auto record = std::find_if(image_.sections.begin(), image_.sections.end(),
                                   [](const Section &s) { return s.name == ".ombrix"; });
  ASSERT_NE(record, image_.sections.end()) << "no .ombrix section";
  const auto field = [this, &record](size_t at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | image_.bytes[record->raw_offset + at + i];
    return value;
  };
  const uint64_t payload_size = field(8);
  EXPECT_EQ(field(216), record->raw_offset + 256 + payload_size);
  EXPECT_EQ(record->virtual_size, 256 + payload_size);
  EXPECT_LE(field(216), image_.bytes.size());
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
      {"supports Windows Vista",
       R"(<(\w+:)?supportedOS\s+Id\s*=\s*["']\{e2011457-1546-43c5-a5fe-008deee3d3f0\}["'])"},
      {"supports Windows 7",
       R"(<(\w+:)?supportedOS\s+Id\s*=\s*["']\{35138b9a-5d96-4fbd-8e2d-a2440225f93a\}["'])"},
      {"supports Windows 8",
       R"(<(\w+:)?supportedOS\s+Id\s*=\s*["']\{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38\}["'])"},
      {"supports Windows 8.1",
       R"(<(\w+:)?supportedOS\s+Id\s*=\s*["']\{1f676c76-80e1-4239-95bb-83d0f6d0da78\}["'])"},
      {"supports Windows 10",
       R"(<(\w+:)?supportedOS\s+Id\s*=\s*["']\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}["'])"},
  };
  for (const Declaration &d : DECLARATIONS)
    EXPECT_TRUE(std::regex_search(xml, std::regex(d.pattern, std::regex::icase)))
        << "the manifest does not declare: " << d.what << "\n"
        << xml;
  // The Common-Controls name and version 6 belong to the same identity element.
  std::smatch identity;
  ASSERT_TRUE(std::regex_search(
      xml, identity,
      std::regex(R"(<(\w+:)?assemblyIdentity\b[^>]*Microsoft\.Windows\.Common-Controls[^>]*>)")));
  EXPECT_NE(identity.str().find("6.0.0.0"), std::string::npos) << identity.str();
}

TEST_P(PackedExecutable, CarriesItsIconImageForImage) {
  ASSERT_EQ(image_.magic, PE32_PLUS_MAGIC);
  std::vector<Bytes> expected = ico_images(read_bytes(GetParam().icon));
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
  EXPECT_NE(ico_images(read_bytes(OMBRIX_PE_GIVEN_ICON)),
            ico_images(read_bytes(OMBRIX_PE_DEFAULT_ICON)));
  std::vector<Resource> given = resources(load_pe(OMBRIX_PE_ICON_SAMPLE));
  int groups = 0;
  for (const Resource &r : given) groups += r.type == RT_GROUP_ICON;
  EXPECT_EQ(groups, 1) << "one icon group: the given icon instead of the default";
}

}  // namespace
