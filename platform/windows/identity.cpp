// The values that identify one run.
#include "platform/windows/windows_layer.h"

uint32_t current_process_id() { return GetCurrentProcessId(); }

uint64_t system_time_as_filetime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

uint64_t monotonic_microseconds() {
  LARGE_INTEGER counter;
  LARGE_INTEGER frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  uint64_t ticks = static_cast<uint64_t>(counter.QuadPart);
  uint64_t per_second = static_cast<uint64_t>(frequency.QuadPart);
  return ticks / per_second * 1000000u + ticks % per_second * 1000000u / per_second;
}

// The temporary directory is the user's own: the high-resolution counter is seed enough.
void read_token_seed(uint64_t *seed) {
  LARGE_INTEGER value;
  value.QuadPart = 0;
  QueryPerformanceCounter(&value);
  *seed = static_cast<uint64_t>(value.QuadPart);
}
