#include "base/shared_state.h"

char16_t target_directory[PATH_CAPACITY];
std::atomic<bool> console_event_taken{false};
std::atomic<bool> payload_started{false};
std::atomic<bool> target_directory_kept{false};
std::atomic<bool> target_directory_claimed{false};
std::atomic<RunDirectory> target_run_directory{NO_RUN_DIRECTORY};
FailureCleanup failure_cleanup = nullptr;
std::mutex unpacking_lock;
std::mutex hosting_instance_lock;
ProcessHandle hosting_instance = nullptr;
bool hosting_instance_ended = false;

void give_way_to_console_event(std::unique_lock<std::mutex> *unpacking) {
  if (unpacking != nullptr && unpacking->owns_lock()) unpacking->unlock();
  wait_for_console_event_ending();
}

void give_way_if_console_event(std::unique_lock<std::mutex> *unpacking) {
  if (console_event_taken) give_way_to_console_event(unpacking);
}
