// libFuzzer target: any byte string as a main library or a dependency, read by the packer's ELF
// and PE readers. Every input must end with a reason or a result; an overread (ASan), undefined
// behaviour (UBSan), a crash or a hang is a finding.
#include <cstddef>
#include <cstdint>

#include "tools/pack/library_format.h"

// A refusal, with its reason, is a fine end for any input.
template <typename Library>
void read_or_refuse(void (*read)(pack::ByteView, Library *), pack::ByteView view) {
  Library library;
  try {
    read(view, &library);
  } catch (const pack::Refusal &) {
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const pack::ByteView view{data, size};
  const pack::FileKind kind = pack::file_kind(view);
  // The readers must also hold when handed something else than they expect.
  if (kind != pack::FileKind::Pe) read_or_refuse(pack::read_elf_library, view);
  if (kind != pack::FileKind::Elf) read_or_refuse(pack::read_pe_library, view);
  return 0;
}
