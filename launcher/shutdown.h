// Ending the run: stopping a hosting instance that outlives a console event, and removing the
// target directory with its whole content.
#pragma once

#include <cstdint>

constexpr uint32_t HOSTING_INSTANCE_GRACE_MS = 5000;
constexpr int REMOVAL_ATTEMPTS = 20;
constexpr uint32_t REMOVAL_PAUSE_MS = 100;

// Registered in the launcher instance; runs cleanup for Ctrl+C, Ctrl+Break, close, log-off and
// shutdown, then lets the system's default handling end the process.
void console_control_handler(uint32_t event);
void cleanup();
// True when the path is gone (or cannot be examined); links are removed, never entered.
bool remove_tree(const char16_t *path);
