// The packer's judgement of an ELF shared library, over the shared reader: each step reads one
// part of what the dynamic loader reads, or throws a Refusal that says, as the end of a sentence
// that begins with the file's name, why the launcher could not load it. The dynamic symbol table, sized by the hash
// table as the loader sizes it, tells whether the entry is exported.
#include "library_format.h"
#include "split.h"

#include "platform/elf_reader.h"

#include <algorithm>
#include <cstring>

namespace pack {

namespace {

constexpr uint8_t STB_GLOBAL = 1, STB_WEAK = 2, STB_GNU_UNIQUE = 10;
constexpr uint8_t STT_FUNC = 2, STT_GNU_IFUNC = 10;
constexpr uint8_t STV_DEFAULT = 0, STV_PROTECTED = 3;
// Symbol names are compared up to this length: the entry's names are far shorter.
constexpr uint64_t MAX_SYMBOL_NAME = 1024;

const char *const SHORT_HEADER = "is a damaged ELF file (shorter than its header)";
const char *const BAD_STRING =
    "is a damaged ELF file (a name of its dynamic section lies outside its string table)";

bool read_view(const void *context, uint64_t offset, void *out, size_t count) {
  const ByteView &view = *static_cast<const ByteView *>(context);
  if (!view.has(offset, count)) return false;
  std::memcpy(out, view.data + offset, count);
  return true;
}

// A 64-bit x86-64 shared library, or a Refusal.
void check_identity(const ElfFile &file) {
  ElfIdentity id;
  if (!elf_read_identity(file, &id)) throw Refusal(SHORT_HEADER);
  if (id.elf_class == ELF_CLASS_32)
    throw Refusal("is a 32-bit ELF file; the launcher loads 64-bit (x86-64) libraries");
  if (id.elf_class != ELF_CLASS_64 || id.data_order != ELF_DATA_LITTLE)
    throw Refusal(
        "is an ELF file of another kind than the 64-bit little-endian one the launcher loads");
  if (id.machine != ELF_MACHINE_X86_64) {
    const std::string which = id.machine == ELF_MACHINE_AARCH64 ? "ARM64"
                              : id.machine == ELF_MACHINE_386
                                  ? "x86 (32-bit)"
                                  : "machine " + std::to_string(id.machine);
    throw Refusal("is an ELF file for " + which + "; the launcher loads x86-64 libraries");
  }
  if (id.type == ELF_TYPE_REL)
    throw Refusal("is an object file, not a shared library (link it with -shared)");
  if (id.type == ELF_TYPE_EXEC)
    throw Refusal("is an executable, not a shared library (link it with -shared)");
  if (id.type == ELF_TYPE_CORE) throw Refusal("is a core dump, not a shared library");
  if (id.type != ELF_TYPE_DYN)
    throw Refusal("is an ELF file of unknown type " + std::to_string(id.type));
}

// The program headers read, or a Refusal that says why they cannot be.
void read_segments(const ElfFile &file, ElfSegments *segments) {
  switch (elf_read_segments(file, segments)) {
    case ElfLayout::fine:
      return;
    case ElfLayout::short_header:
      throw Refusal(SHORT_HEADER);
    case ElfLayout::headers_outside:
      throw Refusal("is a damaged ELF file (its program headers lie outside the file)");
    case ElfLayout::load_outside:
      throw Refusal("is a damaged ELF file (a loaded segment lies outside the file)");
    case ElfLayout::dynamic_outside:
      throw Refusal("is a damaged ELF file (its dynamic section lies outside the file)");
    case ElfLayout::no_dynamic:
      break;
  }
  throw Refusal("has no dynamic section, so it cannot be loaded as a shared library");
}

// The needed names, the soname and the run path that applies.
void read_names(const ElfFile &file, const ElfSegments &segments, const ElfDynamic &dynamic,
                ElfLibrary *out) {
  ElfStrings strings;
  elf_string_table(file, segments, dynamic, &strings);
  if (!elf_needed_names(file, strings, dynamic, &out->needed)) throw Refusal(BAD_STRING);
  if (dynamic.has_soname && !elf_dynamic_string(file, strings, dynamic.soname, &out->soname))
    throw Refusal(BAD_STRING);
  std::string run_path;
  bool is_rpath = false;
  if (!elf_run_path(file, strings, dynamic, &run_path, &is_rpath)) throw Refusal(BAD_STRING);
  out->has_runpath = dynamic.has_runpath;
  if (dynamic.has_runpath) out->runpath = split_at(run_path, ':');
  if (is_rpath) out->rpath = split_at(run_path, ':');
}

// The number of dynamic symbols, as the loader knows it: the chain count of DT_HASH, or one past
// the last symbol reached from the buckets of DT_GNU_HASH.
bool symbol_count(const ElfFile &file, const ElfSegments &segments, const ElfDynamic &dynamic,
                  uint64_t *count) {
  uint64_t at;
  if (dynamic.hash != 0 && elf_file_offset(file, segments, dynamic.hash, &at)) {
    uint32_t nchain;
    if (!elf_u32(file, at + 4, &nchain)) return false;
    *count = nchain;
    return true;
  }
  if (dynamic.gnu_hash == 0 || !elf_file_offset(file, segments, dynamic.gnu_hash, &at)) {
    *count = 0;
    return dynamic.gnu_hash == 0;
  }
  uint32_t nbuckets, symoffset, bloom_size;
  if (!elf_u32(file, at, &nbuckets) || !elf_u32(file, at + 4, &symoffset) ||
      !elf_u32(file, at + 8, &bloom_size))
    return false;
  const uint64_t buckets = at + 16 + uint64_t{bloom_size} * 8;
  if (!elf_has(file, buckets, uint64_t{nbuckets} * 4)) return false;
  uint32_t last = 0;
  for (uint32_t i = 0; i < nbuckets; ++i) {
    uint32_t b = 0;
    elf_u32(file, buckets + uint64_t{i} * 4, &b);
    if (b > last) last = b;
  }
  if (last < symoffset) {
    *count = symoffset;
    return true;
  }
  const uint64_t chains = buckets + uint64_t{nbuckets} * 4;
  for (uint64_t index = last;; ++index) {
    uint32_t link;
    if (!elf_u32(file, chains + (index - symoffset) * 4, &link)) return false;
    if (link & 1) {
      *count = index + 1;
      return true;
    }
  }
}

// The 11 is the length of the name that follows, as in _Z11ombrix_mainiPPcPKc. A match only serves
// to explain a missing entry.
bool is_mangled_entry(const std::string &name) {
  // The Itanium C++ name of a function ombrix_main at namespace scope or inside one.
  return name.compare(0, 2, "_Z") == 0 && name.find("11ombrix_main") != std::string::npos;
}

// One exported symbol's name and kind, as far as the entry test needs them.
void look_at_symbol(const ElfFile &file, const ElfStrings &strings, uint64_t at, ElfLibrary *out) {
  uint32_t name_index = 0;
  uint8_t info = 0, other = 0;
  uint16_t section = 0;
  elf_u32(file, at, &name_index);
  elf_u8(file, at + 4, &info);
  elf_u8(file, at + 5, &other);
  elf_u16(file, at + 6, &section);
  const uint8_t bind = info >> 4, type_bits = info & 15, visibility = other & 3;
  if (section == 0 || (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) ||
      (visibility != STV_DEFAULT && visibility != STV_PROTECTED))
    return;
  const uint64_t strings_end = strings.offset + strings.size;
  std::string name;
  if (name_index >= strings.size ||
      !elf_string(file, strings.offset + name_index,
                  std::min(strings_end, strings.offset + name_index + MAX_SYMBOL_NAME), &name))
    return;
  const bool function = type_bits == STT_FUNC || type_bits == STT_GNU_IFUNC;
  if (name == LINUX_ENTRY_SYMBOL) {
    if (function)
      out->exports_entry = true;
    else
      out->entry_not_function = true;
  } else if (function && out->mangled_entry.empty() && is_mangled_entry(name)) {
    out->mangled_entry = name;
  }
}

// Whether the library exports the entry, from its dynamic symbol table.
void find_entry(const ElfFile &file, const ElfSegments &segments, const ElfDynamic &dynamic,
                ElfLibrary *out) {
  if (dynamic.symtab == 0) return;
  uint64_t symbols, count;
  if (dynamic.syment != ELF_SYMBOL_BYTES ||
      !elf_file_offset(file, segments, dynamic.symtab, &symbols))
    throw Refusal("is a damaged ELF file (its symbol table lies outside the file)");
  if (!symbol_count(file, segments, dynamic, &count))
    throw Refusal("is a damaged ELF file (its symbol hash table lies outside the file)");
  if (count > (file.size - symbols) / ELF_SYMBOL_BYTES)
    throw Refusal("is a damaged ELF file (its symbol table runs past the end of the file)");
  ElfStrings strings;
  const bool have_strings = elf_string_table(file, segments, dynamic, &strings);
  for (uint64_t i = 0; i < count && have_strings; ++i)
    look_at_symbol(file, strings, symbols + i * ELF_SYMBOL_BYTES, out);
}

}  // namespace

void read_elf_library(ByteView view, ElfLibrary *out) {
  *out = ElfLibrary{};
  const ElfFile file{view.size, read_view, &view};
  check_identity(file);
  ElfSegments segments;
  read_segments(file, &segments);
  ElfDynamic dynamic;
  if (!elf_read_dynamic(file, segments, &dynamic))
    throw Refusal("is a damaged ELF file (its dynamic section lies outside the file)");
  if (dynamic.flags_1 & ELF_FLAG_1_PIE)
    throw Refusal(
        "is a position-independent executable, not a shared library (link it with -shared)");
  read_names(file, segments, dynamic, out);
  find_entry(file, segments, dynamic, out);
}

}  // namespace pack
