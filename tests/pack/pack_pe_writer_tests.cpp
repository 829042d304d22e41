// The Windows executable writer: from a launcher image (a small one made here, and the build's
// own images once they exist), the record and the blob land in the record section, the icon,
// manifest and version information in a resource section read back unit for unit, and the
// headers agree with the sections; an image it cannot grow is refused with its reason. The packer
// itself packs for Windows with no compiler or resource compiler on PATH.
#include "pack_test_util.h"
#include "tests/pe/pe_reader.h"
#include "tools/pack/pack.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using namespace packtest;

namespace {

// The icon and the manifest are read from the source tree through this path, both to fill a Prefix
// and to check the output against.
std::string resources_dir() { return OMBRIX_RESOURCES_SOURCE_DIR; }

// Stores the low 16 bits of v, low byte first, over bytes that must already exist, because it
// overwrites and does not grow the string. Higher bits are dropped: 0x12345 leaves the bytes 45
// 23.
void put16(std::string &b, size_t at, uint32_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}
// Low half first, so the whole is little-endian as PE fields are: 0x11223344 becomes 44 33 22 11.
void put32(std::string &b, size_t at, uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
// Rounds v up to a multiple of a, which must not be zero but need not be a power of two.
// align(0x300, 0x200) is 0x400; zero and exact multiples stay as they are.
uint64_t align(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Takes two digits at a time, so "41ff" gives the bytes 0x41 and 0xFF. A single digit left at the
// end is ignored, and std::stoi throws on a pair that does not start as a number.
std::string from_hex(const std::string &hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Section characteristics: executable readable code, readable initialized data, and the same data
// marked discardable. The bit 0x40 in the last two is what fake_image tests when it sums the
// initialized data.
constexpr uint32_t CODE = 0x60000020, DATA = 0x40000040, DISCARDABLE = 0x42000040;
// The PE signature lies at 0x40; its 4 bytes and the 20-byte COFF header put the optional header
// at 0x58. The 240 bytes are the 112 fixed ones of PE32+ and 16 data directories of 8 bytes, so
// the section table starts at 0x148. That holds for images built with the default optional_size,
// not for others.
constexpr size_t OPTIONAL = 0x40 + 24, SECTION_TABLE = OPTIONAL + 240;
constexpr uint32_t FILE_ALIGNMENT = 0x200, SECTION_ALIGNMENT = 0x1000;

// The data is given without padding: fake_image takes its length as the virtual size and pads the
// copy in the file. The name must fit the 8 bytes of the header field, or it would run into the
// virtual size behind it.
struct FakeSection {
  std::string name;
  uint32_t characteristics;
  std::string data;
};

// The 8 magic bytes and 248 zeros make 256, the same size as the head that write_from hands over
// and the distance from the section's start at which the blob is expected.
std::string placeholder_record() { return "OMBRIXR1" + std::string(248, '\0'); }

// A PE32+ image laid out as the linker lays out the launcher: headers of 0x400 bytes, sections
// one after another in the file and in memory, and optionally a symbol table behind them.
std::string fake_image(const std::vector<FakeSection> &sections, const std::string &symbols = "",
                       uint32_t optional_size = 240) {
  // Fields not set below stay zero, among them the time stamp, the checksum and the data
  // directories. The section headers have to end within these 0x400 bytes; four of them with the
  // default optional header end at 0x1E8.
  std::string b(0x400, '\0');
  b[0] = 'M', b[1] = 'Z';
  put32(b, 0x3C, 0x40);
  // The explicit length keeps the two zero bytes of the signature, which would otherwise end the
  // literal.
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  // The COFF header: x86-64 as the machine, the section count, the optional header's size, by
  // which a reader finds the section table, and the flags for an executable that can use large
  // addresses.
  put16(b, 0x44, 0x8664);
  put16(b, 0x46, static_cast<uint32_t>(sections.size()));
  put16(b, 0x54, optional_size);
  put16(b, 0x56, 0x22);
  // The optional header: the PE32+ magic, both alignments, the size of the headers, the GUI
  // subsystem, 8 MiB of stack reserve and the number of data directories. A console build
  // therefore has to change the subsystem for the test to see it.
  put16(b, OPTIONAL, 0x20B);
  put32(b, OPTIONAL + 32, SECTION_ALIGNMENT);
  put32(b, OPTIONAL + 36, FILE_ALIGNMENT);
  put32(b, OPTIONAL + 60, 0x400);
  put16(b, OPTIONAL + 68, 2);
  put32(b, OPTIONAL + 72, 8 << 20);
  put32(b, OPTIONAL + 108, 16);
  uint32_t va = SECTION_ALIGNMENT, initialized = 0;
  for (size_t i = 0; i < sections.size(); ++i) {
    const FakeSection &s = sections[i];
    const size_t at = OPTIONAL + optional_size + 40 * i;
    b.replace(at, s.name.size(), s.name);
    const uint32_t raw = static_cast<uint32_t>(align(s.data.size(), FILE_ALIGNMENT));
    put32(b, at + 8, static_cast<uint32_t>(s.data.size()));
    put32(b, at + 12, va);
    put32(b, at + 16, raw);
    // The current length is this section's file offset, so it must be taken before the data is
    // appended. It is a multiple of 0x200 because the headers fill 0x400 bytes and earlier
    // sections were padded.
    put32(b, at + 20, static_cast<uint32_t>(b.size()));
    put32(b, at + 36, s.characteristics);
    b += s.data + std::string(raw - s.data.size(), '\0');
    initialized += s.characteristics & 0x40 ? raw : 0;
    // Addresses advance by the coarser alignment. The four sections of launcher_like_image land at
    // 0x1000, 0x2000, 0x3000 and 0x4000, while their file data starts at 0x400, 0x800, 0xA00 and
    // 0xC00.
    va += static_cast<uint32_t>(align(s.data.size(), SECTION_ALIGNMENT));
  }
  put32(b, OPTIONAL + 8, initialized);
  // After the loop va is the first free aligned address, which is what SizeOfImage records: 0x5000
  // for launcher_like_image.
  put32(b, OPTIONAL + 56, va);
  if (!symbols.empty()) {
    // The table's file offset, taken before the symbols are appended, and a count of one record.
    // What follows that 18-byte record is the string table, found by the count and not by an
    // offset of its own.
    put32(b, 0x4C, static_cast<uint32_t>(b.size()));
    put32(b, 0x50, 1);
    b += symbols;
  }
  return b;
}

// A larger optional_size pushes the section table towards the end of the headers. With 776, the
// value the refusal test computes, 64 + 24 + 776 + 4 * 40 is exactly 0x400, so a fifth section
// header has no place.
std::string launcher_like_image(uint32_t optional_size = 240) {
  return fake_image({{".text", CODE, std::string(0x300, '\xC3')},
                     {".rdata", DATA, "read-only data"},
                     {".reloc", DISCARDABLE, std::string(12, '\1')},
                     {".ombrix", DATA, placeholder_record()}},
                    "", optional_size);
}

// The same with debug sections behind the record, one with a long name from the string table,
// and the symbol table that names it.
std::string debug_image(std::string *symbols_out) {
  // One symbol record, then the string table: its length, then the name "/4" points to.
  const std::string symbols =
      std::string(18, 'S') + std::string("\x14\0\0\0", 4) + ".debug_line_str" + '\0';
  *symbols_out = symbols;
  // The string table's length counts its own 4 bytes: with the 15 characters of the name and the
  // terminator that is 0x14, and offset 4 is where the name starts. Both debug sections lie behind
  // .ombrix, so a growing record has to move them in the file and in memory.
  return fake_image({{".text", CODE, std::string(0x300, '\xC3')},
                     {".ombrix", DATA, placeholder_record()},
                     {".debug", DISCARDABLE, std::string(0x345, 'D')},
                     {"/4", DISCARDABLE, std::string(0x10, 'L')}},
                    symbols);
}

// A prefix with the resources the packer installs.
struct Prefix {
  // Owned by the object: the constructor creates the directory and the destructor removes it with
  // its contents, so a plan that names it must be used while the Prefix is alive.
  std::string root;
  Prefix() : root(make_scratch_dir()) {
    make_dirs(root + "/share/ombrix/resources");
    for (const char *f : {"ombrix.ico", "ombrix.manifest"})
      write_file(root + "/share/ombrix/resources/" + f, read_file(resources_dir() + "/" + f));
  }
  ~Prefix() { remove_tree(root); }
};

// Writes an executable from `image` with the blob; returns its bytes, or "" with *error set.
std::string write_from(const std::string &dir, const std::string &image, const std::string &blob,
                       const pack::ExecutableOptions &options, std::string *error = nullptr) {
  Prefix prefix;
  write_file(dir + "/image.exe", image);
  pack::BuildPlan plan;
  plan.target = pack::Target::Windows;
  plan.prefix = prefix.root;
  plan.executable = options;
  // Truncating gives repeated calls in one directory a fresh file, and leaves an empty one when
  // the writer refuses the image before writing.
  const int out_fd = open((dir + "/out.exe").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The head carries the magic, the blob's size at offset 8 and filler up to 256 bytes. The filler
  // is 'h' and not zero, so it differs from the placeholder it replaces.
  std::string head = "OMBRIXR1";
  head.append(8, '\0');
  put32(head, 8, static_cast<uint32_t>(blob.size()));
  head.resize(256, 'h');
  std::string written;
  try {
    // The callback runs in the middle of the write. It expects the descriptor to stand at
    // blob_offset already, appends the blob there, and returns the head, which a caller can
    // complete only once the blob's size is known.
    pack::write_windows_executable(
        plan, dir + "/image.exe", out_fd, dir + "/out.exe", [&](uint64_t blob_offset) {
          EXPECT_EQ(lseek(out_fd, 0, SEEK_CUR), static_cast<off_t>(blob_offset));
          pack::write_all(out_fd, blob.data(), blob.size(), "out.exe");
          pack::WrittenRecord record;
          record.blob.size = blob.size();
          record.head = head;
          return record;
        });
    written = read_file(dir + "/out.exe");
  } catch (const pack::PackError &e) {
    // A caller that passes no error string expects success, so a refusal fails the test here;
    // otherwise the text is handed back for comparison. In both cases the returned string stays
    // empty.
    if (error == nullptr)
      ADD_FAILURE() << e.what();
    else
      *error = e.what();
  }
  close(out_fd);
  return written;
}

pe::PeImage parsed(const std::string &bytes, const std::string &label) {
  return pe::parse_pe(pe::Bytes(bytes.begin(), bytes.end()), label);
}

// The result points into image.sections, so the image must outlive it. The first match wins, and
// null means there is none.
const pe::Section *section_named(const pe::PeImage &image, const std::string &name) {
  for (const pe::Section &s : image.sections)
    if (s.name == name) return &s;
  return nullptr;
}

// Headers that agree with the sections, as the loader and signing tools read them.
void expect_consistent_headers(const pe::PeImage &image) {
  EXPECT_EQ(image.time_stamp, 0u);
  EXPECT_EQ(image.checksum, pe::computed_checksum(image));
  // The checksum field lies 64 bytes into the optional header, so stepping back from it gives the
  // header's start without assuming where the PE header is.
  const uint64_t optional = image.checksum_offset - 64;
  const uint32_t section_alignment = pe::u32(image.bytes, optional + 32);
  const uint32_t file_alignment = pe::u32(image.bytes, optional + 36);
  // File data has to begin right where SizeOfHeaders says the headers end.
  uint64_t raw_end = pe::u32(image.bytes, optional + 60), va_end = 0;
  for (const pe::Section &s : image.sections) {
    SCOPED_TRACE(s.name);
    EXPECT_GE(s.virtual_address, align(va_end, section_alignment)) << "sections in order";
    EXPECT_EQ(s.virtual_address % section_alignment, 0u);
    // A section without file data has no meaningful file offset and takes no part in the chain.
    if (s.raw_size != 0) {
      EXPECT_EQ(s.raw_offset, raw_end) << "file data one section after the other";
      EXPECT_EQ(s.raw_size % file_alignment, 0u);
      raw_end = s.raw_offset + s.raw_size;
    }
    // Either size may be the larger: padding makes the file data longer than a short section, and
    // a section can have more memory than file data.
    va_end = s.virtual_address + std::max(s.virtual_size, s.raw_size);
  }
  EXPECT_EQ(pe::u32(image.bytes, optional + 56), align(va_end, section_alignment)) << "SizeOfImage";
  const pe::Section *rsrc = section_named(image, ".rsrc");
  // This leaves the helper and not the calling test; it is needed because the lines below
  // dereference the pointer.
  ASSERT_NE(rsrc, nullptr);
  EXPECT_EQ(image.directory_rva[pe::DIRECTORY_RESOURCE], rsrc->virtual_address);
  EXPECT_EQ(image.directory_size[pe::DIRECTORY_RESOURCE], rsrc->virtual_size);
  EXPECT_EQ(&image.sections.back(), rsrc) << "the resources come last";
}

// The images that the icon group names, in the group's order.
std::vector<pe::Bytes> group_images(const std::vector<pe::Resource> &all) {
  // A group has a 6-byte header with the count at offset 4, then 14-byte entries. Within an entry
  // the image size is at 8 and the RT_ICON number at 12, so for the first entry they are at 14 and
  // 18, and for the second at 28 and 32.
  const pe::Resource *group = pe::find_resource(all, pe::RT_GROUP_ICON, 1);
  if (group == nullptr) throw std::runtime_error("no RT_GROUP_ICON 1");
  std::vector<pe::Bytes> images;
  for (uint16_t i = 0; i < pe::u16(group->data, 4); ++i) {
    const pe::Resource *icon =
        pe::find_resource(all, pe::RT_ICON, pe::u16(group->data, 18 + 14 * i));
    if (icon == nullptr) throw std::runtime_error("the group names a missing RT_ICON");
    EXPECT_EQ(pe::u32(group->data, 14 + 14 * i), icon->data.size());
    images.push_back(icon->data);
  }
  return images;
}

// GoogleTest builds a new fixture for each test, so tests share no files. Within one test,
// repeated write_from calls reuse the same image.exe and out.exe.
class PeWriter : public ::testing::Test {
protected:
  void SetUp() override { dir = make_scratch_dir(); }
  void TearDown() override { remove_tree(dir); }
  std::string dir;
};

// Each resource comes back as the packer was given it: every icon image, the manifest's bytes,
// each version string unit for unit; the record and blob lie at the record section's start.
TEST_F(PeWriter, ResourcesAndRecordReadBackUnitForUnit) {
  struct Image {
    const char *label;
    std::string bytes;
  };
  // The made-up image lets the test run without a Windows build; the real launchers are added when
  // they are there.
  std::vector<Image> images{{"small image", launcher_like_image()}};
  for (const char *name : {"launcher.exe", "launcher-debug.exe"}) {
    const std::string path = std::string(OMBRIX_PACK_WINDOWS_IMAGE_DIR) + "/" + name;
    if (exists(path)) images.push_back({name, read_file(path)});
  }
  struct Case {
    const char *label;
    std::string icon;  // "" for the default
    std::vector<std::string> version;
    bool console;
  };
  // The version strings cover a two-byte character, one that needs a surrogate pair, quotes, a
  // value of 4000 characters and a version number with a suffix.
  const std::vector<Case> cases{
      {"default icon, no version", "", {}, false},
      {"given icon of two images, console", OMBRIX_PACK_GIVEN_ICON, {}, true},
      {"version information",
       "",
       {"CompanyName=Acm\xC3\xA9 \xF0\x9F\x98\x80 \"quoted\"", "FileVersion=1.22.333.4444-beta",
        "ProductName=x", "LegalCopyright=" + std::string(4000, 'c')},
       false},
  };
  const std::string blob = pseudo_random(70001, 18);  // odd: the checksum's last word is half
  for (const Image &image : images)
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(image.label) + ": " + c.label);
      pack::ExecutableOptions options;
      options.icon = c.icon;
      options.console = c.console;
      options.version_info = pack::parse_version_info(c.version);
      const std::string out = write_from(dir, image.bytes, blob, options);
      ASSERT_FALSE(out.empty());
      pe::PeImage written;
      ASSERT_NO_THROW(written = parsed(out, "out.exe"));
      expect_consistent_headers(written);
      EXPECT_EQ(written.subsystem,
                c.console ? pe::SUBSYSTEM_WINDOWS_CUI : pe::SUBSYSTEM_WINDOWS_GUI);

      const pe::Section *record = section_named(written, ".ombrix");
      ASSERT_NE(record, nullptr);
      // The virtual size is the exact length without padding: 256 + 70001 = 70257 bytes.
      EXPECT_EQ(record->virtual_size, 256 + blob.size());
      EXPECT_EQ(out.substr(record->raw_offset, 8), "OMBRIXR1");
      EXPECT_TRUE(out.substr(record->raw_offset + 256, blob.size()) == blob) << "the blob";
      const pe::PeImage original = parsed(image.bytes, image.label);
      EXPECT_EQ(record->virtual_address, section_named(original, ".ombrix")->virtual_address)
          << "the code refers to the record where it was linked";

      std::vector<pe::Resource> all;
      ASSERT_NO_THROW(all = pe::resources(written));
      const std::string icon = c.icon.empty() ? resources_dir() + "/ombrix.ico" : c.icon;
      EXPECT_TRUE(group_images(all) == pe::ico_images(pe::read_bytes(icon))) << "icon images";
      const pe::Resource *manifest = pe::find_resource(all, pe::RT_MANIFEST, 1);
      ASSERT_NE(manifest, nullptr);
      const std::string manifest_file = read_file(resources_dir() + "/ombrix.manifest");
      EXPECT_TRUE(manifest->data == pe::Bytes(manifest_file.begin(), manifest_file.end()));
      const pe::Resource *version = pe::find_resource(all, pe::RT_VERSION, 1);
      ASSERT_EQ(version != nullptr, !c.version.empty());
      // No version strings were given and, as just asserted, no resource was written, so the rest
      // does not apply to this case.
      if (version == nullptr) continue;
      pe::VersionResource info;
      ASSERT_NO_THROW(info = pe::parse_version_resource(version->data));
      // The count catches strings that nobody asked for, which the lookups by key below would not
      // notice.
      EXPECT_EQ(info.strings.size(), c.version.size());
      for (const std::string &assignment : c.version) {
        const std::string key = assignment.substr(0, assignment.find('='));
        EXPECT_TRUE(info.strings[key] == u16(assignment.substr(key.size() + 1))) << key;
      }
      // The numeric fields come from the text "1.22.333.4444-beta" with the suffix left out. No
      // ProductVersion was given, and the product number is expected to follow FileVersion.
      EXPECT_EQ(info.file_version[3], 4444u);
      EXPECT_EQ(info.product_version[1], 22u);
      // US English and code page 1200, which is UTF-16.
      EXPECT_EQ(info.translation, (std::vector<uint16_t>{0x409, 1200}));
    }
}

// The block lengths of the version resource as the resource compilers write them, padding
// between children counted and the padding behind the last one not: readers that walk the
// blocks by length rely on it.
TEST(PeWriterVersion, BlocksAreLaidOutAsTheResourceCompilersWriteThem) {
  // No image is involved: the resource is built directly and compared as one byte string, so a
  // change in any length, padding or order shows up.
  const pack::VersionInfo info =
      pack::parse_version_info({"FileVersion=1.2.3", "CompanyName=Acm\xC3\xA9", "ProductName=xy"});
  const std::string expected =
      from_hex("5c0134000000560053005f00560045005200530049004f004e005f0049004e00"
               "46004f0000000000bd04effe0000010002000100000003000200010000000300"
               "3f000000000000000400040001000000000000000000000000000000ba000000"
               "010053007400720069006e006700460069006c00650049006e0066006f000000"
               "9600000001003000340030003900300034006200300000002a00050001004300"
               "6f006d00700061006e0079004e0061006d00650000000000410063006d00e900"
               "000000002c0006000100460069006c006500560065007200730069006f006e00"
               "0000000031002e0032002e0033000000260003000100500072006f0064007500"
               "630074004e0061006d0065000000000078007900000000004400000001005600"
               "61007200460069006c00650049006e0066006f00000000002400040000005400"
               "720061006e0073006c006100740069006f006e00000000000904b004");
  EXPECT_EQ(pack::version_info_resource(info), expected);
}

// An unstripped image keeps its symbols and DWARF: the debug sections behind the record move
// with it, unchanged, and so does the symbol table with the long section names' strings.
TEST_F(PeWriter, DebugSectionsAndSymbolsMoveBehindTheGrownRecord) {
  std::string symbols;
  const std::string image = debug_image(&symbols);
  // The record grows to 256 + 0x2345 = 0x2445 bytes, or 0x2600 in the file where it had 0x200.
  // From address 0x2000 it reaches past 0x4000, where .debug and "/4" used to be loaded, so their
  // addresses must change too.
  const std::string blob = pseudo_random(0x2345, 3);
  const std::string out = write_from(dir, image, blob, {});
  ASSERT_FALSE(out.empty());
  pe::PeImage written;
  ASSERT_NO_THROW(written = parsed(out, "out.exe"));
  expect_consistent_headers(written);
  const pe::PeImage original = parsed(image, "image");
  for (const char *name : {".debug", "/4"}) {
    SCOPED_TRACE(name);
    const pe::Section *before = section_named(original, name),
                      *after = section_named(written, name);
    ASSERT_NE(after, nullptr);
    EXPECT_GT(after->raw_offset, before->raw_offset);
    EXPECT_EQ(after->virtual_size, before->virtual_size);
    EXPECT_EQ(out.substr(after->raw_offset, after->virtual_size),
              image.substr(before->raw_offset, before->virtual_size));
  }
  // The COFF header's pointer to the symbol table. Taking everything from there to the end of the
  // file also proves that nothing was put behind the tables, the resource section included.
  const uint32_t table = pe::u32(written.bytes, 0x4C);
  EXPECT_EQ(written.symbol_count, 1u);
  EXPECT_EQ(out.substr(table), symbols) << "the symbol and string tables, at the file's end";
}

// Images this writer cannot grow without breaking them are refused with the reason, before
// anything is written.
TEST_F(PeWriter, OddImagesAreRefusedClearly) {
  const std::string good = launcher_like_image();
  // The header of .ombrix, the fourth section. Inside it, offset 12 is the address and 20 the file
  // offset.
  const size_t record_header = SECTION_TABLE + 40 * 3;
  struct Case {
    const char *label;
    std::function<void(std::string &)> damage;
    std::string why;
  };
  const std::vector<Case> cases{
      {"empty file", [](std::string &b) { b.clear(); }, "no MZ header"},
      {"no MZ", [](std::string &b) { b[0] = 'X'; }, "no MZ header"},
      {"header offset past the end", [](std::string &b) { put32(b, 0x3C, 0x7FFFFFF0); },
       "no PE signature"},
      {"cut in the section table", [](std::string &b) { b.resize(SECTION_TABLE + 20); },
       "the optional header or the section table is cut short"},
      {"32-bit machine", [](std::string &b) { put16(b, 0x44, 0x14C); }, "not an x86-64 image"},
      {"PE32", [](std::string &b) { put16(b, OPTIONAL, 0x10B); }, "not PE32+"},
      {"file alignment not a power of two", [](std::string &b) { put32(b, OPTIONAL + 36, 0x300); },
       "odd section or file alignment"},
      {"resources already", [](std::string &b) { put32(b, OPTIONAL + 112 + 16, 0x5000); },
       "it has resources of its own"},
      {"signed", [](std::string &b) { put32(b, OPTIONAL + 112 + 32, 0x5000); }, "it is signed"},
      {"no record section", [=](std::string &b) { b.replace(record_header, 7, ".rdat2\0", 7); },
       "no .ombrix section"},
      {"record without its magic", [](std::string &b) { b[b.size() - FILE_ALIGNMENT] = 'X'; },
       "no embedded record at the start of .ombrix"},
      {"a loaded section behind the record",
       [=](std::string &b) {
         // .reloc takes the record's name and the real record section becomes .late, which has no
         // discardable flag, unlike the debug sections that may follow. The renamed section does
         // not hold the magic, so the expected reason also fixes that the order is checked before
         // the magic.
         b.replace(SECTION_TABLE + 40 * 2, 8, std::string(".ombrix\0", 8));
         b.replace(record_header, 8, std::string(".late\0\0\0", 8));
       },
       "section .late follows .ombrix"},
      {"a data directory behind the record",
       [=](std::string &b) {
         // Entry 5 of the data directories gets the record section's own address. The section
         // would keep its place, but what such an entry points to could not be kept once the
         // record is replaced.
         put32(b, OPTIONAL + 112 + 8 * 5,
               pe::u32(pe::Bytes(b.begin(), b.end()), record_header + 12));
       },
       "data directory 5 lies in or behind .ombrix"},
      {"a gap in the file data", [=](std::string &b) { put32(b, record_header + 20, 0x1200); },
       "section .ombrix does not follow the last"},
      {"data behind the sections", [](std::string &b) { b += "trailing"; },
       "data outside its sections"},
      {"no room for one more section header",
       [](std::string &b) { b = launcher_like_image(0x400 - 0x40 - 24 - 40 * 4); },
       "no room for one more section header"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Each case damages its own copy, so one damage does not hide another.
    std::string image = good;
    c.damage(image);
    std::string error;
    const std::string out = write_from(dir, image, "blob", {}, &error);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(error, dir + "/image.exe: not a launcher image this packer can write from: " + c.why +
                         " (reinstall the packer)");
    // The empty return value proves nothing about the file, since write_from returns "" after any
    // refusal; hence the look at the file itself.
    EXPECT_EQ(read_file(dir + "/out.exe"), "") << "nothing written";
  }
  // The undamaged image must be accepted, which shows that the refusals above come from the
  // damage.
  std::string error;
  EXPECT_FALSE(write_from(dir, good, "blob", {}, &error).empty()) << error;
}

// An icon whose directory names an image beyond its end would put other bytes into the
// resource: refused, naming the icon and the image.
TEST_F(PeWriter, IconImageOutsideItsFileIsRefused) {
  // An icon file has a 6-byte header and 16-byte entries whose last field is the image's offset,
  // so the second one is at 34. Set to the file's length, it leaves no byte inside the file. The
  // message counts images from 1.
  std::string icon = read_file(OMBRIX_PACK_GIVEN_ICON);
  put32(icon, 6 + 16 + 12, static_cast<uint32_t>(icon.size()));  // the second image's offset
  write_file(dir + "/broken.ico", icon);
  pack::ExecutableOptions options;
  options.icon = dir + "/broken.ico";
  std::string error;
  EXPECT_TRUE(write_from(dir, launcher_like_image(), "blob", options, &error).empty());
  EXPECT_EQ(error, dir + "/broken.ico: damaged icon file (image 2 lies outside the file)");
}

// --- the packer itself, with nothing else on PATH ------------------------------------------

// A PATH of one empty directory: no compiler, assembler, linker or resource compiler.
std::map<std::string, std::string> no_tools(const std::string &root) {
  make_dirs(root + "/empty-path");
  return {{"PATH", root + "/empty-path"}};
}

TEST_F(PeWriter, PackerNeedsNoToolForTheWindowsTarget) {
  const std::string app = OMBRIX_PACK_WINDOWS_SAMPLE;
  if (!exists(std::string(OMBRIX_PACK_WINDOWS_IMAGE_DIR) + "/launcher.exe") ||
      !exists(app + "/hello.dll"))
    GTEST_SKIP() << "the Windows tree has not been built";
  write_file(dir + "/custom.ico", read_file(OMBRIX_PACK_GIVEN_ICON));
  struct Case {
    const char *label;
    std::vector<std::string> options;
    uint16_t subsystem;
  };
  const std::vector<Case> cases{
      {"defaults, verbose", {"-v"}, pe::SUBSYSTEM_WINDOWS_GUI},
      {"icon, version information, console, debug information",
       {"--icon", dir + "/custom.ico", "--version-info", "ProductName=Hello", "--console",
        "--keep-debug-info"},
       pe::SUBSYSTEM_WINDOWS_CUI},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Options go before the application directory, the main assembly and the output. Both cases
    // write the same hello.exe, so the second also replaces an existing file.
    std::vector<std::string> args{pack_exe(), "--target", "windows", "--level", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {app, "hello.dll", "-o", dir + "/hello.exe"});
    // Only the packer gets the empty PATH: run sets it in the child, and the test's own
    // environment is untouched.
    const RunResult r = run(args, no_tools(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("(in "), std::string::npos) << "-v names no command: " << r.err;
    pe::PeImage image;
    ASSERT_NO_THROW(image = pe::load_pe(dir + "/hello.exe"));
    EXPECT_EQ(image.subsystem, c.subsystem);
    EXPECT_EQ(image.checksum, pe::computed_checksum(image));

    // Running the result is an extra that needs wine and an existing prefix; without them the case
    // ends with the checks already made.
    const char *wineprefix = std::getenv("WINEPREFIX");
    struct stat st;
    if (!wineprefix || stat(wineprefix, &st) != 0 || find_in_path("wine").empty()) continue;
    // PATH is not overridden here, so wine can be found. The empty DISPLAY makes run unset the
    // variable.
    const RunResult ran =
        run({"wine", dir + "/hello.exe", "one"}, {{"WINEDEBUG", "-all"}, {"DISPLAY", ""}});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find("Hello from a single-file application."), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("argument 1: one"), std::string::npos) << ran.out;
  }
}

}  // namespace
