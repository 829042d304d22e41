// The libraries that the machines running a packed application provide themselves, so that the
// payload need not carry them. The same sets serve the packer on every host: what the user's
// machine has does not depend on the machine that packs.
#pragma once

#include <string>

namespace pack {

// A DLL that every supported Windows has (ASCII case ignored), or an API-set name that the
// loader resolves itself.
bool is_windows_system_dll(const std::string &name);

// A soname from the base set that every supported Linux system has: the C library and its
// parts, the dynamic loader, the compiler runtimes and the X11, GL and GLib base libraries.
bool is_linux_base_library(const std::string &name);

}  // namespace pack
