// The output file: written beside its final name under a temporary one, which is registered for
// removal, and renamed over the final name only once it is complete, so that a failed or
// interrupted run leaves the previous file as it was and no partial one.
#include "pack.h"

#include "host.h"

#include <cerrno>

namespace pack {

int make_output_temp(const std::string &output_abs, std::string &temp_path) {
  InterruptionsHeld held;
  const int fd = host_create_temp_file(output_abs + ".tmp.", &temp_path);
  if (fd < 0) throw PackError(display(output_abs) + ": cannot create: " + errno_text(errno));
  try {
    register_temp_file(temp_path);
  } catch (...) {
    host_close(fd);
    host_remove_file_now(temp_path.c_str());
    throw;
  }
  return fd;
}

void finish_output(const std::string &temp_path, const std::string &output_abs, unsigned mode) {
  if (!host_set_mode(temp_path, mode))
    throw PackError(display(temp_path) + ": cannot set permissions: " + errno_text(errno));
  if (!host_replace(temp_path, output_abs))
    throw PackError(display(output_abs) + ": cannot replace: " + errno_text(errno));
  forget_temp_file(temp_path);
}

// What a new file of the user would get: the temporary is made private.
unsigned data_file_mode() { return host_new_file_mode(); }

}  // namespace pack
