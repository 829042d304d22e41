// The packer's one way to report a failure: it is thrown. A PackError ends the run with its
// message; a Refusal says why one input cannot be packed or read, as the end of a sentence that
// begins with the input's name, and the walk and the library check catch it for each file so
// that every refusal of a run is reported together. The host calls alone follow the system's
// convention (a failure value and errno), and each caller turns that into one of these at once.
#pragma once

#include <stdexcept>
#include <string>

namespace pack {

struct PackError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Refusal : PackError {
  using PackError::PackError;
};

}  // namespace pack
