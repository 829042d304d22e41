// Running the packaged application inside the hosting instance's own process.
#pragma once

// Loads the main library that the launcher instance unpacked below target_directory and returns
// its entry's result; main_library_path is what the application is told it was loaded from.
int host_main_library(const char16_t *target_directory, const char16_t *main_library_path, int argc,
                      char16_t **argv);
