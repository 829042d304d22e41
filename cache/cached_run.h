// The cached mode: the payload is unpacked once into a per-user cache directory named by the
// application and the payload's key, published there atomically, and reused by later runs as
// long as every file is in place with its size. Nothing is removed at the end of a run; a run
// that publishes a new version removes the other versions' directories that nobody uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/shared_state.h"
#include "payload/cache_stamp.h"
#include "payload/payload_walk.h"
#include "payload/payload_source.h"
#include "platform/platform.h"

// How a cached run's launcher instance goes on: hosting from the published directory, unpacking
// beside it, or, when the cache folder cannot be used, as a run of the default mode.
enum class CachedStart { warm, unpack, temporary };

// A published directory's files are asked on further threads (as many as the processors the
// process may use, up to 8 in all) only when the table holds more files than this.
constexpr size_t CHECK_THREADS_FROM_FILES = 2048;

// Fills state->target_directory for a cached run. The hosting instance takes the directory that its
// launcher published (or, where it could not publish, the one it unpacked into); the launcher
// instance takes the published directory when it is whole and marks it in use (warm), else it
// names a fresh unpacking directory beside it (unpack). Before it creates anything the launcher
// instance checks the table against table_digest (the packer's), which ends the process with
// "Error, couldn't find attached data header." when it differs; a warm start, which creates
// nothing, skips that check. A cache folder that cannot be found, made or used (not private, a
// link, refused as shared) gives one warning line that names it and the reason, and
// `temporary`: the target directory is then the caller's to fill, and the run is no cached one.
// A warm start's directory is marked kept in state.
CachedStart prepare_cached_directory(RunState *state, const CacheStamp *stamp, bool hosting,
                                     const PayloadSource *payload, const uint8_t *table_digest);

// Launcher instance: the unpacking into the cache folder could not make or write what it names
// (a full or read-only file system): one warning line, and the run is no cached one any more.
// The caller removes the unfinished directory and goes on as the default mode does.
void leave_cache_after_write_failure(const WriteFailure *failure);

// Launcher instance, after unpacking into the fresh directory: publishes it under the final
// name, or takes up the directory that another run published meanwhile. Where the identity
// record cannot be written, a warning line, and the run goes on from its unpacking unpublished.
// The published directory is marked kept in state, under its unpacking lock.
void publish_cached_directory(RunState *state, const PayloadSource *payload);

// Launcher instance of a warm start: the main library's full path, composed during the check as
// the payload walk composes it (no decoder is made for it).
const char16_t *warm_start_main_library_path();

// Launcher instance of a warm start: true when the cache folder holds other versions, unfinished
// unpackings or set-aside directories of this application that a sweep would try to remove.
bool cached_leftovers_present();

// Launcher instance, once the hosting instance runs: removes the leftovers this run may remove
// (cached: other versions and unfinished unpackings of this application; default: killed
// runs' directories).
void remove_leftovers_after_start(const RunState *state);
