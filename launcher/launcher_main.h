// The launcher's main flow: which role this process has, where the run's files live, and the
// hand-over to unpacking and launching (launcher instance) or to the application (hosting).
#pragma once

#include <cstddef>

#include "base/shared_state.h"
#include "paths_env/self_path.h"
#include "platform/platform.h"

// As large as the own canonical path, so that any image path that could match it fits whole.
constexpr size_t PARENT_IMAGE_PATH_CAPACITY = CANONICAL_PATH_CAPACITY;

// "{TEMP}" + separator + RUN_DIRECTORY_NAME_TEMPLATE (base/run_directory_name.h).
const char16_t *target_directory_template();

// True when OMBRIX_ONEFILE_PARENT names a running process of this same executable file, or, where
// that process's image cannot be compared, the process that started this one.
bool is_hosting_instance();
// Fills run->target_directory with the default mode's run directory, or ends the process.
void compute_target_directory(RunState *run);
// launcher_main's run with the state given: the process's whole life in either role.
int run_launcher(RunState *run);
