// The Linux executable, written from the prebuilt launcher image: the image's bytes up to its
// record section, the embedded record with the blob in the section's place, then the rest of the
// image (the sections that are not mapped and the section header table) moved behind it. The
// record section is the last thing the image maps, in a read-only PT_LOAD of its own, so growing
// it moves nothing that the loader or the launcher's code addresses.
#include "pack.h"
#include "byte_fields.h"
#include "host.h"

#include "payload/embedded_record.h"
#include "platform/elf_reader.h"

#include <algorithm>
#include <cerrno>

namespace pack {

namespace {

constexpr size_t SHDR_SIZE = 64;
constexpr uint32_t PF_W = 2, PF_X = 1;
constexpr uint32_t SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_NOBITS = 8;
constexpr uint64_t SHF_WRITE = 1, SHF_ALLOC = 2, SHF_EXECINSTR = 4;
constexpr size_t SH_NAME = 0, SH_TYPE = 4, SH_FLAGS = 8, SH_ADDR = 16, SH_OFFSET = 24, SH_SIZE = 32,
                 SH_LINK = 40, SH_ADDRALIGN = 48;
constexpr size_t ST_NAME = 0, ST_SHNDX = 6, ST_SIZE = 16;
// The furthest any section behind the record is aligned (a larger one would be no image of ours).
constexpr uint64_t MAX_TAIL_ALIGNMENT = 4096;

bool fits(std::string_view b, uint64_t at, uint64_t size) {
  return at <= b.size() && size <= b.size() - at;
}

std::string section_name(std::string_view b, uint64_t names_offset, uint64_t names_size,
                         uint64_t name) {
  if (name >= names_size) return "";
  const size_t end = b.find('\0', names_offset + name);
  if (end == std::string::npos || end >= names_offset + names_size) return "";
  return std::string(b.substr(names_offset + name, end - names_offset - name));
}

// The headers of an x86-64 position-independent ELF image and its one record section, or a
// Refusal that says why they cannot be read.
void find_record_section(std::string_view b, RecordSection *record) {
  if (b.size() < ELF_HEADER_BYTES || b.compare(0, 4,
                                               "\x7f"
                                               "ELF") != 0)
    throw Refusal("not an ELF file");
  if (b[ELF_AT_CLASS] != ELF_CLASS_64 || b[ELF_AT_DATA] != ELF_DATA_LITTLE)
    throw Refusal("not a 64-bit little-endian ELF file");
  if (get_field(b, ELF_AT_MACHINE, 2) != ELF_MACHINE_X86_64) throw Refusal("not an x86-64 image");
  if (get_field(b, ELF_AT_TYPE, 2) != ELF_TYPE_DYN)
    throw Refusal("not a position-independent executable");
  const uint64_t phoff = get_field(b, ELF_AT_PHOFF, 8), shoff = get_field(b, ELF_AT_SHOFF, 8);
  const uint64_t phnum = get_field(b, ELF_AT_PHNUM, 2), shnum = get_field(b, ELF_AT_SHNUM, 2);
  const uint64_t shstrndx = get_field(b, ELF_AT_SHSTRNDX, 2);
  if (get_field(b, ELF_AT_PHENTSIZE, 2) != ELF_PROGRAM_HEADER_BYTES ||
      get_field(b, ELF_AT_SHENTSIZE, 2) != SHDR_SIZE ||
      !fits(b, phoff, phnum * ELF_PROGRAM_HEADER_BYTES))
    throw Refusal("damaged program headers");
  if (shoff == 0 || shnum == 0 || shstrndx >= shnum || !fits(b, shoff, shnum * SHDR_SIZE))
    throw Refusal("no section header table");
  const auto sh = [&](uint64_t i) { return shoff + i * SHDR_SIZE; };
  const uint64_t names = get_field(b, sh(shstrndx) + SH_OFFSET, 8);
  const uint64_t names_size = get_field(b, sh(shstrndx) + SH_SIZE, 8);
  if (!fits(b, names, names_size)) throw Refusal("damaged section names");

  uint64_t found = 0;
  for (uint64_t i = 1; i < shnum; ++i)
    if (section_name(b, names, names_size, get_field(b, sh(i) + SH_NAME, 4)) ==
        EMBEDDED_SECTION_NAME) {
      if (found != 0) throw Refusal("two " EMBEDDED_SECTION_NAME " sections");
      found = i;
    }
  if (found == 0) throw Refusal("no " EMBEDDED_SECTION_NAME " section");
  *record = RecordSection{found, get_field(b, sh(found) + SH_OFFSET, 8),
                          get_field(b, sh(found) + SH_SIZE, 8)};
}

// *image filled in, or a Refusal that says why the image cannot take a payload.
void examine(LinuxImage *image) {
  const std::string &b = image->bytes;
  RecordSection record;
  find_record_section(b, &record);
  const uint64_t phoff = get_field(b, ELF_AT_PHOFF, 8), shoff = get_field(b, ELF_AT_SHOFF, 8);
  const uint64_t phnum = get_field(b, ELF_AT_PHNUM, 2), shnum = get_field(b, ELF_AT_SHNUM, 2);
  const auto sh = [&](uint64_t i) { return shoff + i * SHDR_SIZE; };
  const uint64_t found = record.index;
  const uint64_t offset = record.offset, size = record.size;
  const uint64_t flags = get_field(b, sh(found) + SH_FLAGS, 8),
                 addr = get_field(b, sh(found) + SH_ADDR, 8);
  if (get_field(b, sh(found) + SH_TYPE, 4) != SHT_PROGBITS || (flags & SHF_ALLOC) == 0 ||
      (flags & (SHF_WRITE | SHF_EXECINSTR)) != 0)
    throw Refusal(EMBEDDED_SECTION_NAME " is no read-only data");
  if (size != EMBEDDED_RECORD_BLOB_OFFSET || !fits(b, offset, size) ||
      b.compare(offset, EMBEDDED_RECORD_MAGIC_BYTES,
                reinterpret_cast<const char *>(EMBEDDED_RECORD_MAGIC),
                EMBEDDED_RECORD_MAGIC_BYTES) != 0 ||
      b.find_first_not_of('\0', offset + EMBEDDED_RECORD_MAGIC_BYTES) < offset + size)
    throw Refusal(EMBEDDED_SECTION_NAME " holds no empty record");
  const uint64_t end = offset + size;

  // Nothing the system maps may lie behind the record, in the file or in memory.
  for (uint64_t i = 1; i < shnum; ++i) {
    if (i == found) continue;
    const uint64_t f = get_field(b, sh(i) + SH_FLAGS, 8), o = get_field(b, sh(i) + SH_OFFSET, 8);
    const uint64_t a = get_field(b, sh(i) + SH_ADDR, 8), s = get_field(b, sh(i) + SH_SIZE, 8);
    const uint32_t type = static_cast<uint32_t>(get_field(b, sh(i) + SH_TYPE, 4));
    if ((f & SHF_ALLOC) != 0 && (a + s > addr || (type != SHT_NOBITS && o + s > offset)))
      throw Refusal("a mapped section lies behind " EMBEDDED_SECTION_NAME);
    if ((f & SHF_ALLOC) == 0 && type != SHT_NOBITS && o < end && o + s > offset)
      throw Refusal("a section overlaps " EMBEDDED_SECTION_NAME);
    if (o >= end && get_field(b, sh(i) + SH_ADDRALIGN, 8) > MAX_TAIL_ALIGNMENT)
      throw Refusal("a section behind " EMBEDDED_SECTION_NAME " is aligned too far");
  }
  if (shoff < end)
    throw Refusal("the section header table lies in front of " EMBEDDED_SECTION_NAME);

  uint64_t segment = phnum;
  for (uint64_t i = 0; i < phnum; ++i) {
    const uint64_t ph = phoff + i * ELF_PROGRAM_HEADER_BYTES;
    const uint64_t o = get_field(b, ph + ELF_PH_OFFSET, 8),
                   fs = get_field(b, ph + ELF_PH_FILESZ, 8);
    const uint64_t v = get_field(b, ph + ELF_PH_VADDR, 8), ms = get_field(b, ph + ELF_PH_MEMSZ, 8);
    if (get_field(b, ph + ELF_PH_TYPE, 4) == ELF_SEGMENT_LOAD && o <= offset && o + fs == end) {
      if ((get_field(b, ph + ELF_PH_FLAGS, 4) & (PF_W | PF_X)) != 0 || fs != ms ||
          v + (offset - o) != addr)
        throw Refusal(EMBEDDED_SECTION_NAME " is not in a read-only segment of its own");
      segment = i;
    } else if (fs != 0 && o + fs > offset) {
      throw Refusal("a segment reaches into " EMBEDDED_SECTION_NAME);
    } else if (get_field(b, ph + ELF_PH_TYPE, 4) == ELF_SEGMENT_LOAD && v + ms > addr) {
      throw Refusal("a segment is mapped behind " EMBEDDED_SECTION_NAME);
    }
  }
  if (segment == phnum) throw Refusal(EMBEDDED_SECTION_NAME " ends no segment");
  if (phoff + phnum * ELF_PROGRAM_HEADER_BYTES > offset)
    throw Refusal("the program headers lie behind the record");

  image->record_offset = offset;
  image->record_section = found;
  image->record_segment = segment;
}

// The symbol of the record, when the image kept its symbol table, covers the whole record.
void resize_record_symbol(std::string &tail, uint64_t tail_offset, const std::string &image,
                          const LinuxImage &layout, uint64_t record_size) {
  const std::string &b = image;
  const uint64_t shoff = get_field(b, ELF_AT_SHOFF, 8), shnum = get_field(b, ELF_AT_SHNUM, 2);
  for (uint64_t i = 1; i < shnum; ++i) {
    const uint64_t sh = shoff + i * SHDR_SIZE;
    if (get_field(b, sh + SH_TYPE, 4) != SHT_SYMTAB) continue;
    const uint64_t at = get_field(b, sh + SH_OFFSET, 8), size = get_field(b, sh + SH_SIZE, 8);
    const uint64_t link = get_field(b, sh + SH_LINK, 4);
    if (link >= shnum || at < tail_offset || !fits(b, at, size)) continue;
    const uint64_t strings = get_field(b, shoff + link * SHDR_SIZE + SH_OFFSET, 8);
    const uint64_t strings_size = get_field(b, shoff + link * SHDR_SIZE + SH_SIZE, 8);
    if (!fits(b, strings, strings_size)) continue;
    for (uint64_t s = at; s + ELF_SYMBOL_BYTES <= at + size; s += ELF_SYMBOL_BYTES)
      if (get_field(b, s + ST_SHNDX, 2) == layout.record_section &&
          section_name(b, strings, strings_size, get_field(b, s + ST_NAME, 4)) ==
              "ombrix_embedded_record")
        put_field(tail, s - tail_offset + ST_SIZE, record_size, 8);
  }
}

void pwrite_all(int fd, const std::string &bytes, uint64_t at, const std::string &shown) {
  size_t done = 0;
  // A write may take fewer bytes than asked, so the rest follows at the advanced offset. A count
  // of 0 is an error here, as the loop would otherwise never end.
  while (done < bytes.size()) {
    const int64_t n = host_pwrite(fd, bytes.data() + done, bytes.size() - done, at + done);
    if (n <= 0) throw PackError(display(shown) + ": cannot write: " + errno_text(errno));
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void find_linux_record_section(std::string_view image, RecordSection *section) {
  find_record_section(image, section);
}

LinuxImage read_linux_image(const std::string &path) {
  LinuxImage image;
  image.path = path;
  image.bytes = read_file(path);
  try {
    examine(&image);
  } catch (const Refusal &problem) {
    throw PackError(display(path) + ": not a launcher image (" + problem.what() +
                    "): build the launcher again");
  }
  return image;
}

// Comes first on an empty file. It leaves the file position just behind the zeroed head, where the
// blob's first byte belongs; finish_linux_executable fills in the head once the blob's size is
// known.
void begin_linux_executable(const LinuxImage &image, int fd, const std::string &shown) {
  write_all(fd, image.bytes.data(), image.record_offset, shown);
  const std::string room(EMBEDDED_RECORD_BLOB_OFFSET, '\0');
  write_all(fd, room.data(), room.size(), shown);
}

void finish_linux_executable(const LinuxImage &image, const std::string &record_head,
                             uint64_t body_size, int fd, const std::string &shown) {
  const std::string &b = image.bytes;
  const uint64_t old_end = image.record_offset + EMBEDDED_RECORD_BLOB_OFFSET;
  const uint64_t record_size = EMBEDDED_RECORD_BLOB_OFFSET + body_size;
  const uint64_t new_end = image.record_offset + record_size;
  const uint64_t shoff = get_field(b, ELF_AT_SHOFF, 8), shnum = get_field(b, ELF_AT_SHNUM, 2);

  // The tail keeps the alignment of every section in it, and of the section header table.
  uint64_t alignment = 8;
  for (uint64_t i = 1; i < shnum; ++i) {
    const uint64_t sh = shoff + i * SHDR_SIZE;
    if (get_field(b, sh + SH_OFFSET, 8) >= old_end)
      alignment = std::max(alignment, get_field(b, sh + SH_ADDRALIGN, 8));
  }
  const uint64_t shift = round_up(new_end - old_end, alignment);

  std::string tail = b.substr(old_end);
  for (uint64_t i = 0; i < shnum; ++i) {
    const uint64_t sh = shoff + i * SHDR_SIZE, in_tail = sh - old_end;
    const uint64_t offset = get_field(b, sh + SH_OFFSET, 8);
    if (i == image.record_section)
      put_field(tail, in_tail + SH_SIZE, record_size, 8);
    else if (i != 0 && offset >= old_end)
      put_field(tail, in_tail + SH_OFFSET, offset + shift, 8);
  }
  resize_record_symbol(tail, old_end, b, image, record_size);

  pwrite_all(fd, record_head, image.record_offset, shown);
  const std::string padding(old_end + shift - new_end, '\0');
  pwrite_all(fd, padding + tail, new_end, shown);

  std::string headers = b.substr(0, get_field(b, ELF_AT_PHOFF, 8) +
                                        get_field(b, ELF_AT_PHNUM, 2) * ELF_PROGRAM_HEADER_BYTES);
  put_field(headers, ELF_AT_SHOFF, shoff + shift, 8);
  const uint64_t ph =
      get_field(b, ELF_AT_PHOFF, 8) + image.record_segment * ELF_PROGRAM_HEADER_BYTES;
  const uint64_t segment_size = new_end - get_field(b, ph + ELF_PH_OFFSET, 8);
  put_field(headers, ph + ELF_PH_FILESZ, segment_size, 8);
  put_field(headers, ph + ELF_PH_MEMSZ, segment_size, 8);
  pwrite_all(fd, headers, 0, shown);
}

}  // namespace pack
