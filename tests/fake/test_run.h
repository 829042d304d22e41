// The run state that tests hand to the logic, as launcher_main hands its own: one per process,
// brought back to a fresh launcher's between scenarios.
#pragma once

#include "base/report.h"
#include "base/shared_state.h"

namespace fake {

inline RunState &test_run() {
  static RunState run;
  return run;
}

// Scenarios that run in this process leave it so again, since isolated ones that follow inherit
// it.
inline void reset_test_run() {
  RunState &run = test_run();
  run.target_directory[0] = 0;
  run.console_event_taken = false;
  run.payload_started = false;
  run.target_directory_kept = false;
  run.target_directory_claimed = false;
  run.target_run_directory = NO_RUN_DIRECTORY;
  run.failure_cleanup = nullptr;
  run.hosting_instance = nullptr;
  run.hosting_instance_ended = false;
  install_failure_cleanup(nullptr);
}

}  // namespace fake
