// The output file: written beside its final name under a temporary one, which is registered for
// removal, and renamed over the final name only once it is complete, so that a failed or
// interrupted run leaves the previous file as it was and no partial one.
#include "pack.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pack {

int make_output_temp(const std::string &output_abs, std::string &temp_path) {
  std::string templ = output_abs + ".tmp.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  InterruptionsHeld held;
  const int fd = mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) throw PackError(display(output_abs) + ": cannot create: " + errno_text(errno));
  temp_path = buf.data();
  try {
    register_temp_file(temp_path);
  } catch (...) {
    unlink(temp_path.c_str());
    close(fd);
    throw;
  }
  return fd;
}

void finish_output(const std::string &temp_path, const std::string &output_abs, mode_t mode) {
  if (chmod(temp_path.c_str(), mode) != 0)
    throw PackError(display(temp_path) + ": cannot set permissions: " + errno_text(errno));
  if (rename(temp_path.c_str(), output_abs.c_str()) != 0)
    throw PackError(display(output_abs) + ": cannot replace: " + errno_text(errno));
  forget_temp_file(temp_path);
}

// What a file created with open(..., 0666) would get: mkostemp makes it 0600.
mode_t data_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace pack
