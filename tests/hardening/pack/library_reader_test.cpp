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
