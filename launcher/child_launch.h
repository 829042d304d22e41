// Starting the hosting instance from this same executable with the user's arguments, waiting for
// it and passing on its exit status.
#pragma once

#include "base/shared_state.h"

// The run's hosting instance is kept in run while it runs; the run's cleanup follows its end.
int start_hosting_instance(RunState *run);
