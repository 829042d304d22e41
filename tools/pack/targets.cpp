// The two targets' descriptions.
#include "pack.h"

#include "base/run_directory_name.h"

namespace pack {

namespace {

const TargetDescription LINUX{
    "linux",
    FileKind::Elf,
    "launcher",
    "launcher-debug",
    false,
    "",
    false,
    false,
    0,  // the root, "/", without its separator
    7,  // at most 2^22
    &LINUX_LIBRARY_CHECKS,
    prepare_linux_build,
    write_linux_executable,
    find_linux_record_section,
};

const TargetDescription WINDOWS{
    "windows",
    FileKind::Pe,
    "launcher.exe",
    "launcher-debug.exe",
    true,
    ".exe",  // the desktop and the command prompt start a program only by such a name
    true,
    true,
    2,   // "C:"
    RUN_PROCESS_ID_MAX_DIGITS,  // a DWORD
    &WINDOWS_LIBRARY_CHECKS,
    prepare_windows_build,
    write_windows_output,
    find_windows_record_section,
};

const Target ALL_TARGETS[] = {Target::Linux, Target::Windows};

}  // namespace

const TargetDescription &describe(Target target) {
  return target == Target::Windows ? WINDOWS : LINUX;
}

bool target_named(const std::string &name, Target *target) {
  for (Target t : ALL_TARGETS)
    if (name == describe(t).name) {
      *target = t;
      return true;
    }
  return false;
}

bool target_of_kind(FileKind kind, Target *target) {
  for (Target t : ALL_TARGETS)
    if (kind == describe(t).executable_kind) {
      *target = t;
      return true;
    }
  return false;
}

}  // namespace pack
