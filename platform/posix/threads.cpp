// Threads and the monitor of the payload walk's decoding, over pthreads.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <new>

#include "platform/platform.h"

// Belongs to the handle's holder from start_thread to join_thread. The new thread reads body and
// argument from it, so it must not be freed before the join.
struct PlatformThread {
  pthread_t thread;
  void (*body)(void *);
  void *argument;
};

struct PlatformMonitor {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
};

// Counts the processors this process may run on, so a process pinned to 2 of 16 gets 2. If the
// affinity query fails, the online count serves, and the result is at least 1.
unsigned processor_count() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

static void *run_thread_body(void *handle) {
  auto *thread = static_cast<PlatformThread *>(handle);
  thread->body(thread->argument);
  return nullptr;
}

ThreadHandle start_thread(void (*body)(void *), void *argument) {
  auto *thread = new (std::nothrow) PlatformThread{};
  if (thread == nullptr) return nullptr;
  // Both fields must be set before pthread_create, because the new thread may read them before
  // that call returns.
  thread->body = body;
  thread->argument = argument;
  // The console's signals stay with the signal thread: a new thread inherits this one's mask,
  // in which the launcher keeps them blocked.
  if (pthread_create(&thread->thread, nullptr, run_thread_body, thread) != 0) {
    delete thread;
    return nullptr;
  }
  return thread;
}

// To be called exactly once for each started thread: it waits for the body to return, then frees
// the handle.
void join_thread(ThreadHandle thread) {
  pthread_join(thread->thread, nullptr);
  delete thread;
}

MonitorHandle create_monitor() {
  auto *monitor = new (std::nothrow) PlatformMonitor;
  if (monitor == nullptr) return nullptr;
  if (pthread_mutex_init(&monitor->mutex, nullptr) != 0) {
    delete monitor;
    return nullptr;
  }
  // A failure here undoes the earlier steps in reverse, so the caller gets either a complete
  // monitor or null.
  if (pthread_cond_init(&monitor->condition, nullptr) != 0) {
    pthread_mutex_destroy(&monitor->mutex);
    delete monitor;
    return nullptr;
  }
  return monitor;
}

// No thread may still hold or wait in the monitor, since destroying a mutex or condition in use is
// undefined.
void free_monitor(MonitorHandle monitor) {
  if (monitor == nullptr) return;
  pthread_cond_destroy(&monitor->condition);
  pthread_mutex_destroy(&monitor->mutex);
  delete monitor;
}

void enter_monitor(MonitorHandle monitor) { pthread_mutex_lock(&monitor->mutex); }
void leave_monitor(MonitorHandle monitor) { pthread_mutex_unlock(&monitor->mutex); }
// The caller must have entered the monitor. The wait releases the mutex while asleep and holds it
// again on return; as wakeups can be spurious, callers test their condition in a loop.
void wait_in_monitor(MonitorHandle monitor) {
  pthread_cond_wait(&monitor->condition, &monitor->mutex);
}
// Wakes every waiter, so threads waiting for different conditions can share one monitor.
void wake_monitor(MonitorHandle monitor) { pthread_cond_broadcast(&monitor->condition); }
