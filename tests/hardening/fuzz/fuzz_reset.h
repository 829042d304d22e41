// Resets of the logic's process-wide state, defined only in the fuzzer's own copies of the
// payload walk and the directory cache.
#pragma once

void fuzz_reset_walk();
void fuzz_reset_known_directories();
