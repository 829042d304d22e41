// Running the packaged application inside the hosting instance's own process.
#pragma once

// Loads the main library from the target directory and returns its entry's result.
int host_main_library(int argc, char16_t **argv);
