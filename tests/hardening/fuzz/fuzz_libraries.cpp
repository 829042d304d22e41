// libFuzzer target: any byte string as a main library or a dependency, read by the packer's ELF
// and PE readers. Every input must end with a reason or a result; an overread (ASan), undefined
// behaviour (UBSan), a crash or a hang is a finding.
#include <cstddef>
#include <cstdint>

#include "tools/pack/library_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const pack::ByteView view{data, size};
  pack::ElfLibrary elf;
  pack::PeLibrary pe;
  switch (pack::file_kind(view)) {
    case pack::FileKind::Elf:
      pack::read_elf_library(view, &elf);
      break;
    case pack::FileKind::Pe:
      pack::read_pe_library(view, &pe);
      break;
    default:
      // The readers must also hold when handed something else than they expect.
      pack::read_elf_library(view, &elf);
      pack::read_pe_library(view, &pe);
      break;
  }
  return 0;
}
