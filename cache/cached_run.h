// The cached mode: the payload is unpacked once into a per-user cache directory named by the
// application and the payload's key, published there atomically, and reused by later runs as
// long as every file is in place with its size. Nothing is removed at the end of a run; a run
// that publishes a new version removes the other versions' directories that nobody uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache/cache_stamp.h"
#include "payload/payload_source.h"
#include "platform/platform.h"

// What the stamp beside the payload says.
struct CacheStamp {
  bool cached;
  // "<name>-<key>", and the length of its "<name>" part.
  char16_t directory_name[CACHE_NAME_CAPACITY + 1 + CACHE_KEY_UNITS];
  size_t name_length;
};
// Ends the process with "Error, couldn't find attached data header." for a stamp that names
// an unknown mode or, in the cached mode, an empty name.
void read_cache_stamp(const uint8_t *stamp, CacheStamp *result);

// Fills target_directory for a cached run. The hosting instance takes the directory that its
// launcher published (or, where it could not publish, the one it unpacked into); the launcher
// instance takes the published directory when it is whole and marks it in use (a warm start:
// returns true), else it names a fresh unpacking directory beside it (returns false). Before it
// creates anything the launcher instance checks the table against table_digest (the packer's),
// which ends the process with "Error, couldn't find attached data header." when it differs; a
// warm start, which creates nothing, skips that check.
bool prepare_cached_directory(const CacheStamp *stamp, bool hosting, const PayloadSource *payload,
                              const uint8_t *table_digest);

// Launcher instance, after unpacking into the fresh directory: publishes it under the final
// name, or takes up the directory that another run published meanwhile.
void publish_cached_directory(const PayloadSource *payload);

// Launcher instance of a warm start: the main library's full path, composed during the check as
// the payload walk composes it (no decoder is made for it).
const char16_t *warm_start_main_library_path();

// Launcher instance of a warm start: true when the cache folder holds other versions, unfinished
// unpackings or set-aside directories of this application that a sweep would try to remove.
bool cached_leftovers_present();

// Launcher instance, once the hosting instance runs: removes the leftovers this run may remove
// (cached: other versions and unfinished unpackings of this application; default: killed
// runs' directories).
void remove_leftovers_after_start();
