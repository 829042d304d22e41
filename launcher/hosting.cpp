/*
 * Loads the application's main library into the current process and returns what its entry
 * returns. The library directory is added before the load, because dependencies are resolved
 * during it.
 */
#include "launcher/hosting.h"

#include "base/report.h"
#include "platform/platform.h"

int host_main_library(const char16_t *target_directory, const char16_t *main_library_path, int argc,
                      char16_t **argv) {
  // Dependencies unpacked beside the main library are found there and nowhere else.
  add_library_directory(target_directory);
  LibraryHandle library = load_library(main_library_path);
  if (library == nullptr) report_system_error("Error, load DLL.", last_system_error());
  ApplicationEntry entry = find_application_entry(library);
  if (entry == nullptr) report_error("Error, DLL entry point not found.");
  // The library is still loaded when this returns.
  return call_application_entry(entry, argc, argv, main_library_path);
}
