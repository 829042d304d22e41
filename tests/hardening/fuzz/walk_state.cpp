// The payload walk compiled into the fuzzer together with a way to put its process-wide state
// back to the start, so that one process can walk input after input.
#include "payload/payload_walk.cpp"

#include "tests/hardening/fuzz/fuzz_reset.h"

void fuzz_reset_walk() {
  if (decoder != nullptr) ZSTD_freeDCtx(decoder);
  decoder = nullptr;
  std::free(decoded);
  decoded = nullptr;
  decoded_fill = 0;
  decoded_read = 0;
  payload_started = false;
  main_library_path[0] = 0;
  entry_path[0] = 0;
}
