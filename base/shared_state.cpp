#include "base/shared_state.h"

void give_way_to_console_event(std::unique_lock<std::mutex> *unpacking) {
  // A handler waits for this lock, so keeping it here could block the ending being awaited.
  if (unpacking != nullptr && unpacking->owns_lock()) unpacking->unlock();
  wait_for_console_event_ending();
}

void give_way_if_console_event(const RunState *run, std::unique_lock<std::mutex> *unpacking) {
  if (run->console_event_taken) give_way_to_console_event(unpacking);
}
