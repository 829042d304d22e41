// The ELF shared object reader.
#include "platform/elf_reader.h"

namespace {

constexpr size_t DYNAMIC_ENTRY_BYTES = 16;
constexpr int64_t TAG_NULL = 0, TAG_NEEDED = 1, TAG_HASH = 4, TAG_STRTAB = 5, TAG_SYMTAB = 6,
                  TAG_STRSZ = 10, TAG_SYMENT = 11, TAG_SONAME = 14, TAG_RPATH = 15,
                  TAG_RUNPATH = 29, TAG_GNU_HASH = 0x6ffffef5, TAG_FLAGS_1 = 0x6ffffffb;

template <typename T>
bool little_endian(const ElfFile &file, uint64_t at, T *value) {
  uint8_t bytes[sizeof(T)];
  if (!elf_has(file, at, sizeof bytes) || !file.read(file.context, at, bytes, sizeof bytes))
    return false;
  T result = 0;
  for (size_t i = sizeof bytes; i > 0; --i) result = static_cast<T>(result << 8 | bytes[i - 1]);
  *value = result;
  return true;
}

}  // namespace

bool elf_has(const ElfFile &file, uint64_t at, uint64_t length) {
  return at <= file.size && length <= file.size - at;
}

bool elf_u8(const ElfFile &file, uint64_t at, uint8_t *value) {
  return little_endian(file, at, value);
}
bool elf_u16(const ElfFile &file, uint64_t at, uint16_t *value) {
  return little_endian(file, at, value);
}
bool elf_u32(const ElfFile &file, uint64_t at, uint32_t *value) {
  return little_endian(file, at, value);
}
bool elf_u64(const ElfFile &file, uint64_t at, uint64_t *value) {
  return little_endian(file, at, value);
}

bool elf_string(const ElfFile &file, uint64_t at, uint64_t limit, std::string *out) {
  if (limit > file.size) limit = file.size;
  if (at >= limit) return false;
  std::string text;
  char piece[256];
  while (at < limit) {
    const size_t count = limit - at < sizeof piece ? static_cast<size_t>(limit - at) : sizeof piece;
    if (!file.read(file.context, at, piece, count)) return false;
    for (size_t i = 0; i < count; ++i) {
      if (piece[i] == 0) {
        *out = text;
        return true;
      }
      text.push_back(piece[i]);
    }
    at += count;
  }
  return false;
}

bool elf_read_identity(const ElfFile &file, ElfIdentity *identity) {
  return elf_u8(file, ELF_AT_CLASS, &identity->elf_class) &&
         elf_u8(file, ELF_AT_DATA, &identity->data_order) &&
         elf_u16(file, ELF_AT_TYPE, &identity->type) &&
         elf_u16(file, ELF_AT_MACHINE, &identity->machine);
}

ElfLayout elf_read_segments(const ElfFile &file, ElfSegments *segments) {
  *segments = ElfSegments{};
  uint64_t phoff;
  uint16_t phentsize, phnum;
  if (!elf_u64(file, ELF_AT_PHOFF, &phoff) || !elf_u16(file, ELF_AT_PHENTSIZE, &phentsize) ||
      !elf_u16(file, ELF_AT_PHNUM, &phnum))
    return ElfLayout::short_header;
  if (phentsize != ELF_PROGRAM_HEADER_BYTES ||
      !elf_has(file, phoff, uint64_t{phnum} * ELF_PROGRAM_HEADER_BYTES))
    return ElfLayout::headers_outside;
  bool have_dynamic = false;
  for (uint16_t i = 0; i < phnum; ++i) {
    const uint64_t at = phoff + uint64_t{i} * ELF_PROGRAM_HEADER_BYTES;
    uint32_t type;
    ElfSegment segment;
    if (!elf_u32(file, at + ELF_PH_TYPE, &type) ||
        !elf_u64(file, at + ELF_PH_OFFSET, &segment.offset) ||
        !elf_u64(file, at + ELF_PH_VADDR, &segment.vaddr) ||
        !elf_u64(file, at + ELF_PH_FILESZ, &segment.filesz))
      return ElfLayout::headers_outside;
    if (type == ELF_SEGMENT_LOAD) {
      if (!elf_has(file, segment.offset, segment.filesz)) return ElfLayout::load_outside;
      segments->loads.push_back(segment);
    } else if (type == ELF_SEGMENT_DYNAMIC) {
      if (!elf_has(file, segment.offset, segment.filesz)) return ElfLayout::dynamic_outside;
      segments->dynamic_offset = segment.offset;
      segments->dynamic_size = segment.filesz;
      have_dynamic = true;
    }
  }
  return have_dynamic ? ElfLayout::fine : ElfLayout::no_dynamic;
}

bool elf_file_offset(const ElfFile &file, const ElfSegments &segments, uint64_t vaddr,
                     uint64_t *offset) {
  for (const ElfSegment &s : segments.loads)
    if (vaddr >= s.vaddr && vaddr - s.vaddr < s.filesz) {
      *offset = s.offset + (vaddr - s.vaddr);
      return elf_has(file, *offset, 1);
    }
  return false;
}

bool elf_read_dynamic(const ElfFile &file, const ElfSegments &segments, ElfDynamic *dynamic) {
  *dynamic = ElfDynamic{};
  const uint64_t end = segments.dynamic_offset + segments.dynamic_size;
  for (uint64_t at = segments.dynamic_offset; at + DYNAMIC_ENTRY_BYTES <= end;
       at += DYNAMIC_ENTRY_BYTES) {
    uint64_t tag, value;
    if (!elf_u64(file, at, &tag) || !elf_u64(file, at + 8, &value)) return false;
    switch (static_cast<int64_t>(tag)) {
      case TAG_NULL:
        return true;
      case TAG_NEEDED:
        dynamic->needed.push_back(value);
        break;
      case TAG_STRTAB:
        dynamic->strtab = value;
        break;
      case TAG_STRSZ:
        dynamic->strsz = value;
        break;
      case TAG_SYMTAB:
        dynamic->symtab = value;
        break;
      case TAG_SYMENT:
        dynamic->syment = value;
        break;
      case TAG_HASH:
        dynamic->hash = value;
        break;
      case TAG_GNU_HASH:
        dynamic->gnu_hash = value;
        break;
      case TAG_FLAGS_1:
        dynamic->flags_1 = value;
        break;
      case TAG_SONAME:
        dynamic->soname = value;
        dynamic->has_soname = true;
        break;
      case TAG_RPATH:
        dynamic->rpath = value;
        dynamic->has_rpath = true;
        break;
      case TAG_RUNPATH:
        dynamic->runpath = value;
        dynamic->has_runpath = true;
        break;
      default:
        break;
    }
  }
  return true;
}

bool elf_string_table(const ElfFile &file, const ElfSegments &segments, const ElfDynamic &dynamic,
                      ElfStrings *strings) {
  *strings = ElfStrings{};
  if (dynamic.strtab == 0 || !elf_file_offset(file, segments, dynamic.strtab, &strings->offset) ||
      !elf_has(file, strings->offset, dynamic.strsz))
    return false;
  strings->size = dynamic.strsz;
  return true;
}

bool elf_dynamic_string(const ElfFile &file, const ElfStrings &strings, uint64_t index,
                        std::string *out) {
  return index < strings.size &&
         elf_string(file, strings.offset + index, strings.offset + strings.size, out);
}

bool elf_needed_names(const ElfFile &file, const ElfStrings &strings, const ElfDynamic &dynamic,
                      std::vector<std::string> *names) {
  for (uint64_t index : dynamic.needed) {
    std::string name;
    if (!elf_dynamic_string(file, strings, index, &name)) return false;
    names->push_back(name);
  }
  return true;
}

bool elf_run_path(const ElfFile &file, const ElfStrings &strings, const ElfDynamic &dynamic,
                  std::string *run_path, bool *is_rpath) {
  run_path->clear();
  *is_rpath = !dynamic.has_runpath && dynamic.has_rpath;
  if (dynamic.has_runpath) return elf_dynamic_string(file, strings, dynamic.runpath, run_path);
  if (dynamic.has_rpath) return elf_dynamic_string(file, strings, dynamic.rpath, run_path);
  return true;
}
