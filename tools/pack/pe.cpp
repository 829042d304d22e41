// The PE DLL reader: headers, the export table (is there an ordinal 1, and has it a name) and
// the import table (which DLLs the loader maps with it).
#include "library_format.h"
#include "pe_layout.h"

namespace pack {

namespace {

using namespace pe;

constexpr size_t IMPORT_DESCRIPTOR_SIZE = 20;
// Longer names than these are no names the loader would look up (a DLL's file name is at most a
// path's 260 characters; C++ export names can be long).
constexpr uint64_t MAX_DLL_NAME = 260, MAX_EXPORT_NAME = 4096;
// More DLLs than this in one import table is no table at all.
constexpr size_t MAX_IMPORTS = 4096;

// Filled from one section header. The virtual size is left out because only bytes stored in the
// file can be read here.
struct Section {
  uint32_t vaddr, raw_size, raw_offset;
};

// Translates the addresses the loader uses into file offsets. headers_size and sections must be
// filled in before any lookup, since offset_of depends on both.
struct Reader {
  ByteView file;
  uint32_t headers_size = 0;
  std::vector<Section> sections;

  // The file offset of a relative virtual address that lies in the file.
  bool offset_of(uint32_t rva, uint64_t *offset) const {
    // The headers are mapped at the image's start exactly as they lie in the file, so here the
    // address is already the offset.
    if (rva < headers_size) {
      *offset = rva;
      return file.has(rva, 1);
    }
    // With vaddr 0x1000, raw_size 0x200 and raw_offset 0x400, address 0x1010 gives offset 0x410,
    // while 0x1200 finds no match in that section. Comparing the difference with raw_size avoids a
    // 32-bit sum of vaddr and raw_size that could wrap.
    for (const Section &s : sections)
      if (rva >= s.vaddr && rva - s.vaddr < s.raw_size) {
        *offset = uint64_t{s.raw_offset} + (rva - s.vaddr);
        return file.has(*offset, 1);
      }
    return false;
  }
  bool u32_at(uint32_t rva, uint32_t *v) const {
    uint64_t at;
    return offset_of(rva, &at) && file.u32(at, v);
  }
  bool u16_at(uint32_t rva, uint16_t *v) const {
    uint64_t at;
    return offset_of(rva, &at) && file.u16(at, v);
  }
  bool name_at(uint32_t rva, uint64_t max, std::string *name) const {
    uint64_t at;
    return offset_of(rva, &at) && file.cstring(at, at + max + 1, name);
  }
};

const char *const DAMAGED_EXPORTS = "is a damaged DLL (its export table lies outside the file)";
const char *const DAMAGED_IMPORTS = "is a damaged DLL (its import table lies outside the file)";

void read_exports(const Reader &r, uint32_t rva, PeLibrary *out) {
  uint32_t base, functions, names, functions_rva, names_rva, ordinals_rva;
  if (!r.u32_at(rva + 16, &base) || !r.u32_at(rva + 20, &functions) ||
      !r.u32_at(rva + 24, &names) || !r.u32_at(rva + 28, &functions_rva) ||
      !r.u32_at(rva + 32, &names_rva) || !r.u32_at(rva + 36, &ordinals_rva))
    throw Refusal(DAMAGED_EXPORTS);
  uint32_t ordinal_1_index = 0;
  if (base <= 1 && 1 - base < functions) {
    ordinal_1_index = 1 - base;
    uint32_t address;
    if (!r.u32_at(functions_rva + ordinal_1_index * 4, &address)) throw Refusal(DAMAGED_EXPORTS);
    out->has_ordinal_1 = address != 0;
  }
  // Each name takes at least five bytes of the file: more than that is no table at all.
  if (names > r.file.size / 5) throw Refusal(DAMAGED_EXPORTS);
  // Only the name of ordinal 1 matters: the others are not read.
  for (uint32_t i = 0; i < names && out->has_ordinal_1; ++i) {
    uint32_t name_rva;
    uint16_t index;
    if (!r.u16_at(ordinals_rva + i * 2, &index)) throw Refusal(DAMAGED_EXPORTS);
    if (index != ordinal_1_index) continue;
    if (!r.u32_at(names_rva + i * 4, &name_rva) ||
        !r.name_at(name_rva, MAX_EXPORT_NAME, &out->ordinal_1_name))
      throw Refusal(DAMAGED_EXPORTS);
    break;
  }
}

void read_imports(const Reader &r, uint32_t rva, PeLibrary *out) {
  for (uint64_t at = rva;; at += IMPORT_DESCRIPTOR_SIZE) {
    if (at > UINT32_MAX) throw Refusal(DAMAGED_IMPORTS);
    uint32_t lookup, name_rva, thunks;
    const uint32_t here = static_cast<uint32_t>(at);
    if (!r.u32_at(here, &lookup) || !r.u32_at(here + 12, &name_rva) ||
        !r.u32_at(here + 16, &thunks))
      throw Refusal(DAMAGED_IMPORTS);
    if (lookup == 0 && name_rva == 0 && thunks == 0) return;
    std::string name;
    if (!r.name_at(name_rva, MAX_DLL_NAME, &name) || out->imports.size() == MAX_IMPORTS)
      throw Refusal(DAMAGED_IMPORTS);
    out->imports.push_back(name);
  }
}

}  // namespace

void read_pe_library(ByteView file, PeLibrary *out) {
  *out = PeLibrary{};
  uint32_t pe_at, signature;
  uint16_t machine, section_count, optional_size, characteristics, magic;
  if (!file.u32(DOS_PE_OFFSET, &pe_at) || !file.u32(pe_at, &signature) || signature != PE_SIGNATURE)
    throw Refusal("is an MS-DOS program, not a DLL (no PE header)");
  const uint64_t coff = uint64_t{pe_at} + PE_SIGNATURE_BYTES;
  if (!file.u16(coff + COFF_MACHINE, &machine) ||
      !file.u16(coff + COFF_SECTION_COUNT, &section_count) ||
      !file.u16(coff + COFF_OPTIONAL_SIZE, &optional_size) ||
      !file.u16(coff + COFF_CHARACTERISTICS, &characteristics))
    throw Refusal("is a damaged PE file (shorter than its header)");
  const uint64_t optional = coff + COFF_HEADER_BYTES;
  if (!file.u16(optional + OPT_MAGIC, &magic))
    throw Refusal("is a damaged PE file (shorter than its header)");
  if (machine == MACHINE_I386 || magic == PE32_MAGIC)
    throw Refusal("is a 32-bit DLL; the launcher loads 64-bit (x86-64) DLLs (build it with "
                  "x86_64-w64-mingw32)");
  if (machine != MACHINE_AMD64) {
    const std::string which =
        machine == MACHINE_ARM64 ? "ARM64" : "machine " + std::to_string(machine);
    throw Refusal("is a PE file for " + which + "; the launcher loads x86-64 DLLs");
  }
  if (magic != PE32_PLUS_MAGIC) throw Refusal("is a damaged PE file (unknown optional header)");
  if (!(characteristics & FILE_DLL))
    throw Refusal("is a Windows program, not a DLL (link it with -shared)");

  Reader r{file, 0, {}};
  uint32_t directory_count;
  if (optional_size < OPT_DIRECTORIES || !file.u32(optional + OPT_HEADERS_SIZE, &r.headers_size) ||
      !file.u32(optional + OPT_DIRECTORY_COUNT, &directory_count))
    throw Refusal("is a damaged PE file (shorter than its header)");
  const uint64_t sections = optional + optional_size;
  if (!file.has(sections, uint64_t{section_count} * SECTION_HEADER_BYTES))
    throw Refusal("is a damaged PE file (its section table lies outside the file)");
  for (uint16_t i = 0; i < section_count; ++i) {
    Section s{};
    const uint64_t at = sections + uint64_t{i} * SECTION_HEADER_BYTES;
    file.u32(at + SECTION_VIRTUAL_ADDRESS, &s.vaddr);
    file.u32(at + SECTION_RAW_SIZE, &s.raw_size);
    file.u32(at + SECTION_RAW_OFFSET, &s.raw_offset);
    r.sections.push_back(s);
  }
  const auto directory = [&](uint32_t index, uint32_t *rva) {
    uint32_t size = 0;
    *rva = 0;
    const uint64_t at = OPT_DIRECTORIES + uint64_t{index} * DIRECTORY_BYTES;
    if (index >= directory_count || at + DIRECTORY_BYTES > optional_size) return;
    file.u32(optional + at, rva);
    file.u32(optional + at + DIRECTORY_SIZE, &size);
    if (size == 0) *rva = 0;
  };
  uint32_t exports, imports;
  directory(DIRECTORY_EXPORT, &exports);
  directory(DIRECTORY_IMPORT, &imports);
  if (exports != 0) {
    read_exports(r, exports, out);
  }
  if (imports != 0) read_imports(r, imports, out);
}

}  // namespace pack
