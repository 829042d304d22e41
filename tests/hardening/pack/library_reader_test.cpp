// The packer's ELF and PE readers against damaged libraries: real libraries cut short at every
// length of their headers and at spread-out lengths beyond, and with fields overwritten by
// values that point past the end, wrap around or count absurdly many items. Every read must end
// with a reason or a result, never a read outside the bytes (in the sanitizer tree,
// AddressSanitizer watches every access).
#include <gtest/gtest.h>
#include <link.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/elf_reader.h"
#include "tests/pack/pack_test_util.h"
#include "tools/pack/library_format.h"

namespace {

using pack::ByteView;

// A shared library of this process, to have a real one with a GNU hash table and versions.
std::string loaded_library(const char *part) {
  std::string found;
  struct Search {
    const char *part;
    std::string *found;
  } search{part, &found};
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        auto *s = static_cast<Search *>(data);
        if (info->dlpi_name && std::strstr(info->dlpi_name, s->part)) {
          *s->found = info->dlpi_name;
          return 1;
        }
        return 0;
      },
      &search);
  return found;
}

std::vector<std::string> samples(bool windows) {
  std::vector<std::string> paths;
  const std::vector<std::string> candidates =
      windows ? std::vector<std::string>{OMBRIX_READER_WINDOWS_BIN "/ombrix_fixture.dll",
                                         OMBRIX_READER_WINDOWS_BIN "/ombrix_check_named.dll",
                                         OMBRIX_READER_FALLBACK_WINDOWS_BIN "/ombrix_fixture.dll"}
              : std::vector<std::string>{OMBRIX_READER_LINUX_LIB_DIR "/libombrix_fixture_linked.so",
                                         loaded_library("libzstd")};
  for (const std::string &p : candidates)
    if (!p.empty() && packtest::exists(p)) paths.push_back(p);
  return paths;
}

// Reads the bytes (a heap block of exactly their size, so that a read past the end is caught)
// with the reader of their format; what it returns must lie inside them.
void read_once(const std::vector<uint8_t> &bytes, bool windows) {
  const ByteView view{bytes.data(), bytes.size()};
  try {
    if (windows) {
      pack::PeLibrary lib;
      pack::read_pe_library(view, &lib);
      for (const std::string &name : lib.imports) ASSERT_LT(name.size(), bytes.size());
    } else {
      pack::ElfLibrary lib;
      pack::read_elf_library(view, &lib);
      for (const std::string &name : lib.needed) ASSERT_LT(name.size(), bytes.size());
    }
  } catch (const pack::Refusal &) {
    // A reason is a fine end for a damaged library.
  }
}

std::vector<uint8_t> prefix(const std::string &bytes, size_t length) {
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(length));
}

uint32_t next_random(uint32_t &state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

class LibraryReader : public ::testing::TestWithParam<bool> {};

TEST_P(LibraryReader, CutShortAtAnyLength) {
  const bool windows = GetParam();
  const std::vector<std::string> paths = samples(windows);
  if (paths.empty()) GTEST_SKIP() << "no sample library of this format here";
  for (const std::string &path : paths) {
    SCOPED_TRACE(path);
    const std::string bytes = packtest::read_file(path);
    for (size_t length = 0; length < std::min<size_t>(bytes.size(), 4096); ++length)
      read_once(prefix(bytes, length), windows);
    for (size_t step = 1; step <= 512; ++step)
      read_once(prefix(bytes, bytes.size() * step / 512), windows);
  }
}

TEST_P(LibraryReader, FieldsOverwrittenWithHostileValues) {
  const bool windows = GetParam();
  const std::vector<std::string> paths = samples(windows);
  if (paths.empty()) GTEST_SKIP() << "no sample library of this format here";
  for (const std::string &path : paths) {
    SCOPED_TRACE(path);
    const std::string original = packtest::read_file(path);
    const uint64_t size = original.size();
    const uint64_t values[] = {0xFFFFFFFFFFFFFFFFull,
                               0x7FFFFFFFull,
                               0x80000000ull,
                               0xFFFFFFF0ull,
                               size,
                               size - 1,
                               size / 2,
                               0};
    // Every offset of the headers, then offsets spread over the whole file.
    std::vector<uint64_t> offsets;
    for (uint64_t at = 0; at + 8 <= std::min<uint64_t>(size, 2048); at += 2) offsets.push_back(at);
    uint32_t state = 12345;
    for (int i = 0; i < 2000 && size > 8; ++i) offsets.push_back(next_random(state) % (size - 8));
    std::vector<uint8_t> bytes(original.begin(), original.end());
    for (uint64_t at : offsets)
      for (uint64_t v : values)
        for (int width : {4, 8}) {
          for (int k = 0; k < width; ++k) bytes[at + k] = static_cast<uint8_t>(v >> (8 * k));
          read_once(bytes, windows);
          std::memcpy(&bytes[at], &original[at], width);
        }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, LibraryReader, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "Pe" : "Elf");
                         });

// The shared ELF reader as the POSIX layer uses it, through reads of the file that can fail:
// with each read that the reader makes failing in turn, alone (as one unreadable block of a
// file does), it gives false, never a shortened list of needs; read whole, its needs and run path are those of the
// mapped bytes.
struct RecordedFile {
  const std::string *bytes;
  uint64_t failing_read;  // the number of the read that fails
  uint64_t reads_made = 0;
};

bool read_recorded(const void *context, uint64_t offset, void *out, size_t count) {
  auto &file = *static_cast<RecordedFile *>(const_cast<void *>(context));
  if (file.reads_made++ == file.failing_read) return false;
  std::memcpy(out, file.bytes->data() + offset, count);
  return true;
}

bool read_needs(const ElfFile &file, std::vector<std::string> *needed, std::string *run_path) {
  ElfIdentity identity;
  ElfSegments segments;
  ElfDynamic dynamic;
  ElfStrings strings;
  bool is_rpath = false;
  return elf_read_identity(file, &identity) &&
         elf_read_segments(file, &segments) == ElfLayout::fine &&
         elf_read_dynamic(file, segments, &dynamic) &&
         elf_string_table(file, segments, dynamic, &strings) &&
         elf_needed_names(file, strings, dynamic, needed) &&
         elf_run_path(file, strings, dynamic, run_path, &is_rpath);
}

TEST(ElfReaderThroughReads, EachFailingReadEndsInFalseAndWholeReadsMatchTheMappedBytes) {
  const std::vector<std::string> paths = samples(false);
  if (paths.empty()) GTEST_SKIP() << "no sample library of this format here";
  for (const std::string &path : paths) {
    SCOPED_TRACE(path);
    const std::string bytes = packtest::read_file(path);
    pack::ElfLibrary mapped;
    pack::read_elf_library(ByteView{reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()},
                           &mapped);
    // The run path as the file holds it: the parts joined again.
    const std::vector<std::string> &parts = mapped.has_runpath ? mapped.runpath : mapped.rpath;
    std::string mapped_run_path;
    for (size_t i = 0; i < parts.size(); ++i) mapped_run_path += (i == 0 ? "" : ":") + parts[i];

    RecordedFile whole{&bytes, UINT64_MAX};
    std::vector<std::string> needed;
    std::string run_path;
    ASSERT_TRUE(read_needs(ElfFile{bytes.size(), read_recorded, &whole}, &needed, &run_path));
    EXPECT_EQ(needed, mapped.needed);
    EXPECT_EQ(run_path, mapped_run_path);
    ASSERT_FALSE(mapped.needed.empty()) << "a sample that needs nothing shows no shortened list";

    for (uint64_t failing_read = 0; failing_read < whole.reads_made; ++failing_read) {
      SCOPED_TRACE(failing_read);
      RecordedFile failing{&bytes, failing_read};
      needed.clear();
      EXPECT_FALSE(read_needs(ElfFile{bytes.size(), read_recorded, &failing}, &needed, &run_path))
          << needed.size() << " of " << mapped.needed.size() << " needs";
    }
  }
}

// The packer refuses a damaged main library with a reason and writes nothing.
TEST(LibraryReaderThroughThePacker, DamagedMainLibraryIsRefused) {
  const std::string source = OMBRIX_READER_LINUX_LIB_DIR "/libombrix_fixture_linked.so";
  if (!packtest::exists(source)) GTEST_SKIP() << "fixture libraries not built in this tree";
  const std::string bytes = packtest::read_file(source);
  const std::string root = packtest::make_scratch_dir();
  packtest::make_dirs(root + "/app");
  for (size_t length : {size_t{10}, size_t{20}, size_t{64}, size_t{200}}) {
    SCOPED_TRACE(length);
    packtest::write_file(root + "/app/lib.so", bytes.substr(0, length));
    const packtest::RunResult r =
        packtest::run_pack({"--blob-only", root + "/app", "lib.so", "-o", root + "/out"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(root + "/app/lib.so: main library is a damaged ELF file"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(packtest::exists(root + "/out"));
  }
  packtest::remove_tree(root);
}

}  // namespace
