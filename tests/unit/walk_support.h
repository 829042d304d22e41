// Walking a blob on the fake platform, as the launcher instance does (every entry unpacked) or as
// the hosting instance does (only the main library's path found), in this process: the walk's
// state lives in the unpacking, which is freed however the walk ended.
#pragma once

#include <string>

#include "base/shared_state.h"
#include "payload/payload_reader.h"
#include "payload/payload_walk.h"
#include "tests/unit/unit_support.h"

namespace unit {

// Notes "payload_started" and "main_library_path" (the first entry's full path, empty when the
// walk ended before it was composed).
inline Outcome walk_blob(const Blob &blob, const std::u16string &target, bool hosting) {
  sys().payload = blob.bytes();
  Unpacking *unpacking = nullptr;
  return fake::run_here(
      [&unpacking, &target, hosting] {
        unpacking = create_unpacking(embedded_payload(),
                                     embedded_payload_size() - PAYLOAD_HEADER_SIZE, target.c_str());
        if (hosting)
          find_main_library_path(unpacking);
        else
          unpack_payload(unpacking);
        return 0;
      },
      [&unpacking] {
        fake::note("payload_started", payload_started);
        fake::note("main_library_path", unpacking == nullptr ? u"" : first_entry_path(unpacking));
        free_unpacking(unpacking);
      });
}

}  // namespace unit
