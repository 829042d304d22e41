// Starting the hosting instance from this same executable with the user's arguments, waiting for
// it and passing on its exit status.
#pragma once

int start_hosting_instance();
