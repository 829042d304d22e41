// The known-directory cache compiled into the fuzzer with a way to empty it: a path remembered
// for one input must not stand for a directory of the next.
#include "payload/directory_cache.cpp"

#include <cstdlib>

#include "tests/hardening/fuzz/fuzz_reset.h"

void fuzz_reset_known_directories() {
  for (int slot = 0; slot < known_count; ++slot) {
    std::free(known_directories[slot]);
    known_directories[slot] = nullptr;
  }
  known_count = 0;
  home_seed_asked = false;
}
