// Threads and the monitor of the payload walk's decoding: CreateThread, a slim reader/writer
// lock taken exclusively, and a condition variable.
#include <new>

#include "platform/windows/windows_layer.h"

struct PlatformThread {
  HANDLE thread;
  void (*body)(void *);
  void *argument;
};

struct PlatformMonitor {
  SRWLOCK lock;
  CONDITION_VARIABLE condition;
};

unsigned processor_count() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0) {
    unsigned count = 0;
    for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
    return count;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

static DWORD WINAPI run_thread_body(void *handle) {
  auto *thread = static_cast<PlatformThread *>(handle);
  thread->body(thread->argument);
  return 0;
}

ThreadHandle start_thread(void (*body)(void *), void *argument) {
  auto *thread = new (std::nothrow) PlatformThread{};
  if (thread == nullptr) return nullptr;
  thread->body = body;
  thread->argument = argument;
  // The decoder's own stack need is small; the main thread's 8 MiB reservation is not repeated.
  thread->thread = CreateThread(nullptr, 1 << 20, run_thread_body, thread,
                                STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread->thread == nullptr) {
    delete thread;
    return nullptr;
  }
  return thread;
}

void join_thread(ThreadHandle thread) {
  WaitForSingleObject(thread->thread, INFINITE);
  CloseHandle(thread->thread);
  delete thread;
}

MonitorHandle create_monitor() {
  auto *monitor = new (std::nothrow) PlatformMonitor;
  if (monitor == nullptr) return nullptr;
  InitializeSRWLock(&monitor->lock);
  InitializeConditionVariable(&monitor->condition);
  return monitor;
}

// Neither an SRW lock nor a condition variable holds anything to release.
void free_monitor(MonitorHandle monitor) { delete monitor; }

void enter_monitor(MonitorHandle monitor) { AcquireSRWLockExclusive(&monitor->lock); }
void leave_monitor(MonitorHandle monitor) { ReleaseSRWLockExclusive(&monitor->lock); }
void wait_in_monitor(MonitorHandle monitor) {
  SleepConditionVariableSRW(&monitor->condition, &monitor->lock, INFINITE, 0);
}
void wake_monitor(MonitorHandle monitor) { WakeAllConditionVariable(&monitor->condition); }
