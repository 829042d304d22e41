// libFuzzer target: any byte string as the payload blob, walked on the fake platform as the
// hosting instance and as the launcher instance (acting as Windows and as POSIX), read through
// the executable's own file and, for one launcher role, in place. Every input
// must end cleanly: the walk returns with its files written, or the process ends with exit
// status 2 and exactly one of the walk's messages. An abort, any other output, a platform misuse
// the fake detects, an overread (ASan), undefined behaviour (UBSan) or a hang is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "launcher/target_claim.h"
#include "payload/payload_reader.h"
#include "payload/payload_walk.h"
#include "tests/fake/fake_platform.h"
#include "tests/fake/test_run.h"

namespace {

struct Role {
  const char *name;
  bool windows;
  bool hosting;
  bool in_place;
  const char16_t *target;
};

const Role ROLES[] = {
    {"hosting", false, true, false, u"/tmp/onefile_732_123456_IQHFT9HQGrI"},
    {"launcher (POSIX, in place)", false, false, true, u"/tmp/onefile_732_123456_IQHFT9HQGrI"},
    {"launcher (Windows)", true, false, false,
     u"C:\\Users\\u\\AppData\\Local\\Temp\\onefile_732_123456_IQHFT9HQGrI"},
};

[[noreturn]] void finding(const Role &role, const std::string &what) {
  const fake::System &state = fake::sys();
  std::fprintf(stderr, "payload walk as %s: %s\n  stdout: \"%s\"\n  stderr: \"%s\"\n", role.name,
               what.c_str(), state.out.c_str(), state.err.c_str());
  for (const std::string &violation : state.violations)
    std::fprintf(stderr, "  platform misuse: %s\n", violation.c_str());
  std::abort();
}

bool starts_with(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The messages a walk may end with; the open failure names a file below the target directory.
bool ends_with_a_launcher_message(const Role &role, const fake::System &state) {
  if (state.err.empty())
    return state.out == "Error, couldn't find attached data header.\n" ||
           state.out == "Error, couldn't decode attached data.\n" ||
           state.out == "Error, couldn't allocate memory.\n";
  if (!state.out.empty()) return false;
  std::string open =
      "Error, failed to open '" + fake::utf8(role.target) + (role.windows ? "\\" : "/");
  std::string tail = "' for writing.\n";
  return !role.hosting && starts_with(state.err, open) &&
         state.err.size() > open.size() + tail.size() &&
         state.err.compare(state.err.size() - tail.size(), tail.size(), tail) == 0;
}

void walk_once(const uint8_t *data, size_t size, const Role &role) {
  fake::reset(role.windows);
  fake::sys().payload.assign(reinterpret_cast<const char *>(data), size);
  fake::sys().own_image_unreadable = role.in_place;
  Unpacking *unpacking = nullptr;
  PayloadSource source{};
  bool returned = false;
  try {
    open_embedded_payload(&source);
    fake::reset_test_run();
    copy_text(fake::test_run().target_directory, role.target, PATH_CAPACITY);
    unpacking = create_unpacking(&source, &fake::test_run());
    static TargetClaim claim;
    claim = {&fake::test_run(), nullptr};
    claim_before_first_file(unpacking, &claim);
    if (role.hosting)
      find_main_library_path(unpacking);
    else
      unpack_payload(unpacking);
    returned = true;
  } catch (const fake::ProcessEnd &end) {
    if (end.aborted) finding(role, "ended through abort");
    if (end.status != 2) finding(role, "ended with status " + std::to_string(end.status));
    if (!ends_with_a_launcher_message(role, fake::sys()))
      finding(role, "ended with a message the launcher does not have");
  }
  std::string library = unpacking == nullptr ? "" : fake::utf8(first_entry_path(unpacking));
  free_unpacking(unpacking);
  close_payload_source(&source);
  const fake::System &state = fake::sys();
  if (!state.violations.empty()) finding(role, "misused the platform");
  if (!returned) return;
  if (!state.out.empty() || !state.err.empty()) finding(role, "printed while succeeding");
  if (!starts_with(library, fake::utf8(role.target)) ||
      library.size() <= fake::utf8(role.target).size())
    finding(role, "returned without a main library path below the target directory");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The launcher refuses a blob shorter than its header before the walk starts.
  if (size < PAYLOAD_HEADER_SIZE) return 0;
  for (const Role &role : ROLES) walk_once(data, size, role);
  return 0;
}
