// Readers of the two library formats the launcher loads: just enough of an ELF shared object
// and of a PE DLL to tell whether the launcher can call it and what else the loader will need.
// Both read over a bounds-checked view of the file, so a damaged or hostile file gives a Refusal
// with the reason, never a read outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "errors.h"

namespace pack {

// Read-only bytes with checked little-endian access: each read fails, rather than reaching past
// the end, when the field does not lie wholly inside.
struct ByteView {
  const uint8_t *data = nullptr;
  size_t size = 0;

  bool has(uint64_t at, uint64_t length) const { return at <= size && length <= size - at; }
  bool u8(uint64_t at, uint8_t *v) const;
  bool u16(uint64_t at, uint16_t *v) const;
  bool u32(uint64_t at, uint32_t *v) const;
  bool u64(uint64_t at, uint64_t *v) const;
  // The NUL-terminated string at `at` that ends before `limit` (an offset into the view).
  bool cstring(uint64_t at, uint64_t limit, std::string *out) const;
};

// What a file is, from its first bytes.
enum class FileKind { Elf, Pe, Script, Empty, Other };
FileKind file_kind(ByteView file);

// The symbol the Linux launcher calls.
constexpr const char *LINUX_ENTRY_SYMBOL = "ombrix_main";

struct ElfLibrary {
  std::vector<std::string> needed;  // DT_NEEDED, in order
  std::string soname;
  std::vector<std::string> rpath;    // DT_RPATH, split at ':'
  std::vector<std::string> runpath;  // DT_RUNPATH, split at ':'
  bool has_runpath = false;          // the loader then ignores DT_RPATH
  bool exports_entry = false;        // ombrix_main: a defined, visible, global function
  bool entry_not_function = false;   // ombrix_main is exported, but as data
  std::string mangled_entry;         // a C++ name of an ombrix_main function, if any
};

// Reads a 64-bit x86-64 ELF shared library's dynamic section; a Refusal says what the file is
// instead.
void read_elf_library(ByteView file, ElfLibrary *out);

struct PeLibrary {
  std::vector<std::string> imports;  // DLL names of the import table, in order
  bool has_ordinal_1 = false;
  std::string ordinal_1_name;  // empty when ordinal 1 has no name
};

// Reads a 64-bit x86-64 DLL's export and import tables; a Refusal says what the file is instead.
void read_pe_library(ByteView file, PeLibrary *out);

}  // namespace pack
