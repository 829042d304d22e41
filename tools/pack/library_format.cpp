// The checked byte view under the ELF and PE readers, and the first look at a file.
#include "library_format.h"

namespace pack {

bool ByteView::u8(uint64_t at, uint8_t *v) const {
  if (!has(at, 1)) return false;
  *v = data[at];
  return true;
}

// The second byte is the high one, so the bytes 34 12 read as 0x1234 whatever the host's byte
// order. A failed read leaves *v as it was.
bool ByteView::u16(uint64_t at, uint16_t *v) const {
  if (!has(at, 2)) return false;
  *v = static_cast<uint16_t>(data[at] | data[at + 1] << 8);
  return true;
}

bool ByteView::u32(uint64_t at, uint32_t *v) const {
  if (!has(at, 4)) return false;
  uint32_t r = 0;
  // Starts at the highest byte and shifts, so the bytes 78 56 34 12 grow from 0x12 through 0x1234
  // to 0x12345678.
  for (int i = 3; i >= 0; --i) r = r << 8 | data[at + i];
  *v = r;
  return true;
}

bool ByteView::u64(uint64_t at, uint64_t *v) const {
  if (!has(at, 8)) return false;
  uint64_t r = 0;
  for (int i = 7; i >= 0; --i) r = r << 8 | data[at + i];
  *v = r;
  return true;
}

bool ByteView::cstring(uint64_t at, uint64_t limit, std::string *out) const {
  if (limit > size) limit = size;
  if (at >= limit) return false;
  // The NUL itself must lie before limit: "lib" at 10 has its NUL at 13, so limit 14 gives length
  // 3 and limit 13 gives false.
  for (uint64_t end = at; end < limit; ++end)
    if (data[end] == 0) {
      out->assign(reinterpret_cast<const char *>(data + at), end - at);
      return true;
    }
  return false;
}

FileKind file_kind(ByteView file) {
  if (file.size == 0) return FileKind::Empty;
  // has() goes first, so a one-byte file never reads data[1] and ends as Other.
  if (file.has(0, 4) && file.data[0] == 0x7f && file.data[1] == 'E' && file.data[2] == 'L' &&
      file.data[3] == 'F')
    return FileKind::Elf;
  if (file.has(0, 2) && file.data[0] == 'M' && file.data[1] == 'Z') return FileKind::Pe;
  if (file.has(0, 2) && file.data[0] == '#' && file.data[1] == '!') return FileKind::Script;
  return FileKind::Other;
}

}  // namespace pack
