// The output file: written under no name at all where the system can make such a file, else
// under a temporary one beside its final name, which is registered for removal; renamed over
// the final name only once it is complete, so that a failed, interrupted or killed run leaves
// the previous file as it was and no partial one. What killed runs left under the temporary
// names (where no nameless file could be made) is removed by the next run for the same output.
#include "pack.h"

#include "host.h"

#include <cerrno>

namespace pack {

namespace {

std::string directory_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

OutputTemp make_output_temp(const std::string &output_abs) {
  const std::string prefix = output_abs + ".tmp.";
  host_remove_stale_temps(prefix);
  OutputTemp temp;
  temp.shown = output_abs;
  temp.file = HostHandle(host_create_unnamed_file(directory_of(output_abs)));
  if (temp.file.is_open()) return temp;
  InterruptionsHeld held;
  temp.file = HostHandle(host_create_temp_file(prefix, &temp.path));
  if (!temp.file.is_open())
    throw PackError(display(output_abs) + ": cannot create: " + errno_text(errno));
  temp.shown = temp.path;
  try {
    register_temp_file(temp.path);
  } catch (...) {
    temp.file.close();
    host_remove_file_now(temp.path.c_str());
    throw;
  }
  return temp;
}

void finish_output(OutputTemp &temp, const std::string &output_abs, unsigned mode) {
  const bool named_late = temp.path.empty();
  if (named_late) {
    // The name comes only now that the content is complete; registered at once, so that an
    // interruption before the rename removes it.
    InterruptionsHeld held;
    if (!host_name_unnamed_file(temp.file.get(), output_abs + ".tmp.", mode, &temp.path))
      throw PackError(display(output_abs) + ": cannot create: " + errno_text(errno));
    register_temp_file(temp.path);
  }
  if (temp.file.close() != 0)
    throw PackError(display(temp.path) + ": cannot write: " + errno_text(errno));
  if (!named_late && !host_set_mode(temp.path, mode))
    throw PackError(display(temp.path) + ": cannot set permissions: " + errno_text(errno));
  if (!host_replace(temp.path, output_abs))
    throw PackError(display(output_abs) + ": cannot replace: " + errno_text(errno));
  forget_temp_file(temp.path);
}

// What a new file of the user would get: the temporary is made private.
unsigned data_file_mode() { return host_new_file_mode(); }

}  // namespace pack
