/* Preloaded into a launcher by the progress tests: a slow disk. Every write into a file (any
 * descriptor but the standard streams) takes 10 ms more until the file $OMBRIX_HOLD_RELEASE
 * exists or, with $OMBRIX_HOLD_MS, that many milliseconds have passed since the first one, so
 * that an unpacking of many small files lasts as long as the test needs. The variables and the
 * preload itself are taken out of the environment at once: the processes the launcher starts
 * run at full speed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static char release[4096];
static long long hold_ms;
static long long first_write_ms;
static int released;

__attribute__((constructor)) static void take_settings(void) {
  const char *path = getenv("OMBRIX_HOLD_RELEASE");
  const char *ms = getenv("OMBRIX_HOLD_MS");
  if (path != NULL) snprintf(release, sizeof release, "%s", path);
  if (ms != NULL) hold_ms = atoll(ms);
  released = path == NULL;
  unsetenv("OMBRIX_HOLD_RELEASE");
  unsetenv("OMBRIX_HOLD_MS");
  unsetenv("LD_PRELOAD");
}

static long long milliseconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void slow_down(void) {
  if (released) return;
  long long now = milliseconds();
  if (first_write_ms == 0) first_write_ms = now;
  if (access(release, F_OK) == 0 || (hold_ms > 0 && now - first_write_ms >= hold_ms)) {
    released = 1;
    return;
  }
  struct timespec pause = {0, 10 * 1000 * 1000};
  nanosleep(&pause, NULL);
}

ssize_t write(int descriptor, const void *bytes, size_t count) {
  static ssize_t (*next)(int, const void *, size_t);
  if (next == NULL) next = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  if (descriptor > 2) slow_down();
  return next(descriptor, bytes, count);
}
