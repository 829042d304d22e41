// Claiming the run directory before the first file goes into it: where other users share the
// temporary directory, whatever they planted at the run's name must not receive a file or a
// directory.
#pragma once

#include "base/shared_state.h"
#include "payload/payload_walk.h"

// What one unpacking's claim works on: the run, whose target directory it claims and marks
// claimed, and the record made beside the directory before the directory itself (null for
// none: a cached run's unpacking). Outlives the unpacking.
struct TargetClaim {
  RunState *run;
  const char16_t *record;
};

// Has the walk claim the target directory through claim before its first file.
void claim_before_first_file(Unpacking *unpacking, TargetClaim *claim);
