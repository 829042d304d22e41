// The sets of libraries that the target systems provide: for Windows generated from the
// toolchain's import libraries (scripts/windows-system-dlls.sh), for Linux a fixed base set.
#include "system_libraries.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace pack {

namespace {

const char *const WINDOWS_SYSTEM_DLLS[] = {
#include "windows_system_dlls.inc"
};

// What every supported distribution has installed on a desktop, whatever else it lacks. Anything
// more (zlib, OpenSSL, Tcl, Qt, ...) differs between distributions and releases, or is missing.
const char *const LINUX_BASE_LIBRARIES[] = {
    "ld-linux-x86-64.so.2", "libc.so.6",        "libm.so.6",           "libdl.so.2",
    "librt.so.1",           "libpthread.so.0",  "libresolv.so.2",      "libutil.so.1",
    "libnsl.so.1",          "libgcc_s.so.1",    "libstdc++.so.6",      "libX11.so.6",
    "libXext.so.6",         "libXrender.so.1",  "libICE.so.6",         "libSM.so.6",
    "libGL.so.1",           "libglib-2.0.so.0", "libgobject-2.0.so.0", "libgthread-2.0.so.0",
};

bool less(const char *a, const char *b) { return std::strcmp(a, b) < 0; }

}  // namespace

bool is_windows_system_dll(const std::string &name) {
  std::string lower = name;
  for (char &c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // API-set names, resolved by the loader itself to whatever DLL implements them.
  if (lower.compare(0, 7, "api-ms-") == 0 || lower.compare(0, 7, "ext-ms-") == 0) return true;
  return std::binary_search(std::begin(WINDOWS_SYSTEM_DLLS), std::end(WINDOWS_SYSTEM_DLLS),
                            lower.c_str(), less);
}

bool is_linux_base_library(const std::string &name) {
  return std::find(std::begin(LINUX_BASE_LIBRARIES), std::end(LINUX_BASE_LIBRARIES), name) !=
         std::end(LINUX_BASE_LIBRARIES);
}

}  // namespace pack
