// The one reader of ELF shared objects: what the dynamic loader reads of a 64-bit little-endian
// file, through its program headers (section headers may be stripped). The packer checks the
// libraries it packs with it, and the POSIX layer finds the payload's dependencies of a library
// before it loads it. The bytes come through the caller's function (a file mapped in memory, or
// read with the system's calls), so that this portable code needs no operating-system header.
// Every read is checked against the file's size: a damaged or hostile file gives false, never a
// read outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ElfFile {
  uint64_t size = 0;  // the file's length: nothing at or past it is read
  // Copies count bytes at offset, which lie inside the file, into out; false when that fails.
  bool (*read)(const void *context, uint64_t offset, void *out, size_t count) = nullptr;
  const void *context = nullptr;
};

// Field offsets of the file header and of a program header.
constexpr size_t ELF_HEADER_BYTES = 64;
constexpr size_t ELF_AT_CLASS = 4, ELF_AT_DATA = 5, ELF_AT_TYPE = 16, ELF_AT_MACHINE = 18,
                 ELF_AT_PHOFF = 32, ELF_AT_SHOFF = 40, ELF_AT_PHENTSIZE = 54, ELF_AT_PHNUM = 56,
                 ELF_AT_SHENTSIZE = 58, ELF_AT_SHNUM = 60, ELF_AT_SHSTRNDX = 62;
constexpr size_t ELF_PROGRAM_HEADER_BYTES = 56;
constexpr size_t ELF_PH_TYPE = 0, ELF_PH_FLAGS = 4, ELF_PH_OFFSET = 8, ELF_PH_VADDR = 16,
                 ELF_PH_FILESZ = 32, ELF_PH_MEMSZ = 40;
constexpr uint32_t ELF_SEGMENT_LOAD = 1, ELF_SEGMENT_DYNAMIC = 2;
constexpr uint8_t ELF_CLASS_32 = 1, ELF_CLASS_64 = 2, ELF_DATA_LITTLE = 1;
constexpr uint16_t ELF_TYPE_REL = 1, ELF_TYPE_EXEC = 2, ELF_TYPE_DYN = 3, ELF_TYPE_CORE = 4;
constexpr uint16_t ELF_MACHINE_386 = 3, ELF_MACHINE_X86_64 = 62, ELF_MACHINE_AARCH64 = 183;
// A dynamic symbol's size in a 64-bit file.
constexpr uint64_t ELF_SYMBOL_BYTES = 24;
// DT_FLAGS_1: the object is a position-independent executable.
constexpr uint64_t ELF_FLAG_1_PIE = 0x08000000;

// Little-endian fields, each read only when it lies wholly inside the file.
bool elf_has(const ElfFile &file, uint64_t at, uint64_t length);
bool elf_u8(const ElfFile &file, uint64_t at, uint8_t *value);
bool elf_u16(const ElfFile &file, uint64_t at, uint16_t *value);
bool elf_u32(const ElfFile &file, uint64_t at, uint32_t *value);
bool elf_u64(const ElfFile &file, uint64_t at, uint64_t *value);
// The NUL-terminated string at `at` that ends before limit (an offset into the file).
bool elf_string(const ElfFile &file, uint64_t at, uint64_t limit, std::string *out);

// Step 1: what kind of ELF file it is; false when the file is shorter than these fields.
struct ElfIdentity {
  uint8_t elf_class = 0, data_order = 0;
  uint16_t type = 0, machine = 0;
};
bool elf_read_identity(const ElfFile &file, ElfIdentity *identity);

// Step 2: where the program headers lie. The result says what keeps them from being read.
enum class ElfLayout {
  fine,
  short_header,
  headers_outside,
  load_outside,
  dynamic_outside,
  no_dynamic
};
struct ElfSegment {
  uint64_t offset = 0, vaddr = 0, filesz = 0;
};
struct ElfSegments {
  std::vector<ElfSegment> loads;  // PT_LOAD, in order
  uint64_t dynamic_offset = 0, dynamic_size = 0;
};
ElfLayout elf_read_segments(const ElfFile &file, ElfSegments *segments);
// The file offset of a virtual address inside a loaded segment's file bytes.
bool elf_file_offset(const ElfFile &file, const ElfSegments &segments, uint64_t vaddr,
                     uint64_t *offset);

// Step 3: the dynamic section's entries up to DT_NULL; false when a read of them fails. Addresses
// are virtual, names are indices into the string table.
struct ElfDynamic {
  std::vector<uint64_t> needed;  // DT_NEEDED, in order
  uint64_t strtab = 0, strsz = 0, symtab = 0, hash = 0, gnu_hash = 0, flags_1 = 0;
  uint64_t syment = ELF_SYMBOL_BYTES;  // unless DT_SYMENT says otherwise
  uint64_t soname = 0, rpath = 0, runpath = 0;
  bool has_soname = false, has_rpath = false, has_runpath = false;
};
bool elf_read_dynamic(const ElfFile &file, const ElfSegments &segments, ElfDynamic *dynamic);

// Step 4: the dynamic string table, where it lies wholly inside the file, and its names.
struct ElfStrings {
  uint64_t offset = 0, size = 0;
};
bool elf_string_table(const ElfFile &file, const ElfSegments &segments, const ElfDynamic &dynamic,
                      ElfStrings *strings);
bool elf_dynamic_string(const ElfFile &file, const ElfStrings &strings, uint64_t index,
                        std::string *out);
// The DT_NEEDED names in order; false when one lies outside the string table.
bool elf_needed_names(const ElfFile &file, const ElfStrings &strings, const ElfDynamic &dynamic,
                      std::vector<std::string> *names);
// The run path the loader applies: DT_RUNPATH, else DT_RPATH (*is_rpath then set), else ""; false
// when it lies outside the string table.
bool elf_run_path(const ElfFile &file, const ElfStrings &strings, const ElfDynamic &dynamic,
                  std::string *run_path, bool *is_rpath);
