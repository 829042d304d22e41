// The ELF shared library reader: what the dynamic loader reads, through the program headers
// (section headers may be stripped): the dynamic section, its strings and the dynamic symbol
// table, sized by the hash table as the loader sizes it.
#include "library_format.h"
#include "split.h"

namespace pack {

namespace {

constexpr uint16_t ET_REL = 1, ET_EXEC = 2, ET_DYN = 3, ET_CORE = 4;
constexpr uint16_t EM_386 = 3, EM_X86_64 = 62, EM_AARCH64 = 183;
constexpr uint32_t PT_LOAD = 1, PT_DYNAMIC = 2;
constexpr int64_t DT_NULL = 0, DT_NEEDED = 1, DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6,
                  DT_STRSZ = 10, DT_SYMENT = 11, DT_SONAME = 14, DT_RPATH = 15, DT_RUNPATH = 29,
                  DT_GNU_HASH = 0x6ffffef5, DT_FLAGS_1 = 0x6ffffffb;
constexpr uint64_t DF_1_PIE = 0x08000000;
// Record sizes of the 64-bit layout. The loops below step by these constants, so a file that
// declares another program header or symbol size is refused first.
constexpr size_t PHDR_SIZE = 56, DYN_SIZE = 16, SYM_SIZE = 24;
constexpr uint8_t STB_GLOBAL = 1, STB_WEAK = 2, STB_GNU_UNIQUE = 10;
constexpr uint8_t STT_FUNC = 2, STT_GNU_IFUNC = 10;
constexpr uint8_t STV_DEFAULT = 0, STV_PROTECTED = 3;
// Symbol names are compared up to this length: the entry's names are far shorter.
constexpr uint64_t MAX_SYMBOL_NAME = 1024;

// One PT_LOAD entry. It keeps the size in the file, not the size in memory, because only bytes
// stored in the file can be read here.
struct Segment {
  uint64_t offset, vaddr, filesz;
};

// Translates the addresses found in the dynamic section into file offsets. `loads` must be filled
// from the program headers before offset_of is called.
struct Reader {
  ByteView file;
  std::vector<Segment> loads;

  // The file offset of a virtual address inside a loaded segment's file bytes.
  bool offset_of(uint64_t vaddr, uint64_t *offset) const {
    // Subtracting after the lower bound test avoids overflow in vaddr + filesz. With offset
    // 0x1000, vaddr 0x2000 and filesz 0x500, address 0x2100 becomes offset 0x1100, while 0x2500
    // belongs to no file bytes and is not found.
    for (const Segment &s : loads)
      if (vaddr >= s.vaddr && vaddr - s.vaddr < s.filesz) {
        *offset = s.offset + (vaddr - s.vaddr);
        return file.has(*offset, 1);
      }
    return false;
  }
};

// The number of dynamic symbols, as the loader knows it: the chain count of DT_HASH, or one past
// the last symbol reached from the buckets of DT_GNU_HASH.
bool symbol_count(const Reader &r, uint64_t hash, uint64_t gnu_hash, uint64_t *count) {
  uint64_t at;
  // DT_HASH is preferred since it states the count outright: its second word, nchain, equals the
  // number of symbols. If its address maps to no segment, the GNU table is tried.
  if (hash != 0 && r.offset_of(hash, &at)) {
    uint32_t nchain;
    if (!r.file.u32(at + 4, &nchain)) return false;
    *count = nchain;
    return true;
  }
  // Having no hash table at all is accepted as zero symbols; a GNU table whose address cannot be
  // mapped is a failure.
  if (gnu_hash == 0 || !r.offset_of(gnu_hash, &at)) {
    *count = 0;
    return gnu_hash == 0;
  }
  uint32_t nbuckets, symoffset, bloom_size;
  if (!r.file.u32(at, &nbuckets) || !r.file.u32(at + 4, &symoffset) ||
      !r.file.u32(at + 8, &bloom_size))
    return false;
  // The header is 16 bytes and each bloom filter word is 8 in a 64-bit file. With the table at
  // 0x200, two bloom words and three buckets, the buckets start at 0x220 and the chains at 0x22c.
  const uint64_t buckets = at + 16 + uint64_t{bloom_size} * 8;
  if (!r.file.has(buckets, uint64_t{nbuckets} * 4)) return false;
  uint32_t last = 0;
  // Each bucket holds the index of its first symbol, and symbols are sorted by bucket, so the
  // highest value starts the chain that ends the table. The range was tested above, so the result
  // of the read needs no check.
  for (uint32_t i = 0; i < nbuckets; ++i) {
    uint32_t b;
    r.file.u32(buckets + uint64_t{i} * 4, &b);
    if (b > last) last = b;
  }
  // Every bucket is empty, so the table holds only the symbols below symoffset, which are not
  // hashed.
  if (last < symoffset) {
    *count = symoffset;
    return true;
  }
  const uint64_t chains = buckets + uint64_t{nbuckets} * 4;
  // The low bit of a chain word marks the end of its chain. With symoffset 5 and last 9, reading
  // starts at chain word 4; if the bit is first set for symbol 10, the count is 11. A chain
  // without an end stops when a read leaves the file.
  for (uint64_t index = last;; ++index) {
    uint32_t link;
    if (!r.file.u32(chains + (index - symoffset) * 4, &link)) return false;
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

}  // namespace

// Returns an empty string on success, otherwise a phrase that the caller puts after the path and
// "library". A missing entry is no error here: it is left in the fields of `out` for Checker::read
// to judge, since only the main library needs one.
std::string read_elf_library(ByteView file, ElfLibrary *out) {
  *out = ElfLibrary{};
  uint8_t elf_class, data_order;
  uint16_t type, machine, phentsize, phnum;
  uint64_t phoff;
  if (!file.u8(4, &elf_class) || !file.u8(5, &data_order) || !file.u16(16, &type) ||
      !file.u16(18, &machine))
    return "is a damaged ELF file (shorter than its header)";
  // The class comes first because the offsets read further down hold only for the 64-bit header.
  if (elf_class == 1) return "is a 32-bit ELF file; the launcher loads 64-bit (x86-64) libraries";
  if (elf_class != 2 || data_order != 1)
    return "is an ELF file of another kind than the 64-bit little-endian one the launcher loads";
  if (machine != EM_X86_64) {
    const std::string which = machine == EM_AARCH64 ? "ARM64"
                              : machine == EM_386   ? "x86 (32-bit)"
                                                    : "machine " + std::to_string(machine);
    return "is an ELF file for " + which + "; the launcher loads x86-64 libraries";
  }
  if (type == ET_REL) return "is an object file, not a shared library (link it with -shared)";
  if (type == ET_EXEC) return "is an executable, not a shared library (link it with -shared)";
  if (type == ET_CORE) return "is a core dump, not a shared library";
  // ET_DYN is shared by libraries and position-independent executables; the two are told apart
  // later by DF_1_PIE.
  if (type != ET_DYN) return "is an ELF file of unknown type " + std::to_string(type);
  if (!file.u64(32, &phoff) || !file.u16(54, &phentsize) || !file.u16(56, &phnum))
    return "is a damaged ELF file (shorter than its header)";
  // With the whole table known to lie in the file, the loop below can ignore the results of its
  // reads.
  if (phentsize != PHDR_SIZE || !file.has(phoff, uint64_t{phnum} * PHDR_SIZE))
    return "is a damaged ELF file (its program headers lie outside the file)";

  Reader r{file, {}};
  uint64_t dynamic = 0, dynamic_size = 0;
  bool have_dynamic = false;
  for (uint16_t i = 0; i < phnum; ++i) {
    const uint64_t at = phoff + uint64_t{i} * PHDR_SIZE;
    uint32_t p_type;
    uint64_t offset, vaddr, filesz;
    file.u32(at, &p_type);
    file.u64(at + 8, &offset);
    file.u64(at + 16, &vaddr);
    file.u64(at + 32, &filesz);
    if (p_type == PT_LOAD) {
      if (!file.has(offset, filesz))
        return "is a damaged ELF file (a loaded segment lies outside the file)";
      r.loads.push_back({offset, vaddr, filesz});
    } else if (p_type == PT_DYNAMIC) {
      if (!file.has(offset, filesz))
        return "is a damaged ELF file (its dynamic section lies outside the file)";
      dynamic = offset;
      dynamic_size = filesz;
      have_dynamic = true;
    }
  }
  if (!have_dynamic) return "has no dynamic section, so it cannot be loaded as a shared library";

  // Names are kept as string table offsets until the loop ends, because DT_STRTAB may come after
  // the entries that refer to it.
  std::vector<uint64_t> needed_at;
  uint64_t strtab = 0, strsz = 0, symtab = 0, syment = SYM_SIZE, hash = 0, gnu_hash = 0,
           flags_1 = 0;
  uint64_t soname_at = 0, rpath_at = 0, runpath_at = 0;
  // Separate flags record presence, since an offset of 0 is a possible value.
  bool have_soname = false, have_rpath = false;
  for (uint64_t at = dynamic; at + DYN_SIZE <= dynamic + dynamic_size; at += DYN_SIZE) {
    uint64_t tag, value;
    file.u64(at, &tag);
    file.u64(at + 8, &value);
    const int64_t t = static_cast<int64_t>(tag);
    if (t == DT_NULL) break;
    if (t == DT_NEEDED) needed_at.push_back(value);
    if (t == DT_STRTAB) strtab = value;
    if (t == DT_STRSZ) strsz = value;
    if (t == DT_SYMTAB) symtab = value;
    if (t == DT_SYMENT) syment = value;
    if (t == DT_HASH) hash = value;
    if (t == DT_GNU_HASH) gnu_hash = value;
    if (t == DT_FLAGS_1) flags_1 = value;
    if (t == DT_SONAME) soname_at = value, have_soname = true;
    if (t == DT_RPATH) rpath_at = value, have_rpath = true;
    if (t == DT_RUNPATH) runpath_at = value, out->has_runpath = true;
  }
  if (flags_1 & DF_1_PIE)
    return "is a position-independent executable, not a shared library (link it with -shared)";

  uint64_t strings = 0;
  // DT_STRTAB is a virtual address and must be mapped, unlike `dynamic`, which came from the
  // program header as a file offset. A missing table becomes an error only when a dynamic entry
  // needs a name from it.
  const bool have_strings =
      strtab != 0 && r.offset_of(strtab, &strings) && file.has(strings, strsz);
  const uint64_t strings_end = strings + strsz;
  const auto string_at = [&](uint64_t index, std::string *s) {
    return have_strings && index < strsz && file.cstring(strings + index, strings_end, s);
  };
  const char *const bad_string =
      "is a damaged ELF file (a name of its dynamic section lies outside its string table)";
  for (uint64_t index : needed_at) {
    std::string name;
    if (!string_at(index, &name)) return bad_string;
    out->needed.push_back(name);
  }
  std::string text;
  if (have_soname) {
    if (!string_at(soname_at, &text)) return bad_string;
    out->soname = text;
  }
  // RUNPATH makes the loader ignore the same library's RPATH, so `rpath` then stays empty.
  // has_runpath stays set even for an empty path, and Checker::search_path relies on it.
  if (out->has_runpath) {
    if (!string_at(runpath_at, &text)) return bad_string;
    out->runpath = split_at(text, ':');
  } else if (have_rpath) {
    if (!string_at(rpath_at, &text)) return bad_string;
    out->rpath = split_at(text, ':');
  }

  if (symtab == 0) return "";
  uint64_t symbols, count;
  if (syment != SYM_SIZE || !r.offset_of(symtab, &symbols))
    return "is a damaged ELF file (its symbol table lies outside the file)";
  if (!symbol_count(r, hash, gnu_hash, &count))
    return "is a damaged ELF file (its symbol hash table lies outside the file)";
  // Dividing avoids overflow in count * SYM_SIZE. With 6000 bytes left after the table's start, at
  // most 250 symbols fit.
  if (count > (file.size - symbols) / SYM_SIZE)
    return "is a damaged ELF file (its symbol table runs past the end of the file)";
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = symbols + i * SYM_SIZE;
    uint32_t name_index;
    uint8_t info, other;
    uint16_t section;
    file.u32(at, &name_index);
    file.u8(at + 4, &info);
    file.u8(at + 5, &other);
    file.u16(at + 6, &section);
    // Binding and type share a byte: 0x12 is binding 1 (global) and type 2 (function).
    const uint8_t bind = info >> 4, type_bits = info & 15, visibility = other & 3;
    // Section 0 marks a symbol the library imports. Those, local symbols and hidden ones cannot be
    // looked up from outside, so they do not count as exports.
    if (section == 0 || (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) ||
        (visibility != STV_DEFAULT && visibility != STV_PROTECTED))
      continue;
    std::string name;
    // An unreadable name skips that symbol instead of refusing the library.
    if (!have_strings || name_index >= strsz ||
        !file.cstring(strings + name_index,
                      std::min(strings_end, strings + name_index + MAX_SYMBOL_NAME), &name))
      continue;
    const bool function = type_bits == STT_FUNC || type_bits == STT_GNU_IFUNC;
    if (name == LINUX_ENTRY_SYMBOL) {
      if (function)
        out->exports_entry = true;
      else
        out->entry_not_function = true;
    } else if (function && out->mangled_entry.empty() && is_mangled_entry(name)) {
      // Only the first mangled candidate is kept, for the message.
      out->mangled_entry = name;
    }
  }
  return "";
}

}  // namespace pack
