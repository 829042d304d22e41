/* The benchmark's main library: returns at once. With the argument "stamp" it first prints when
 * it was entered (wall clock, nanoseconds since 1970) and the peak memory of the process it runs
 * in, so that the launcher's time to the entry and the hosting instance's own peak can be told
 * apart from the whole run. */
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>

static long long wall_clock_ns(void) {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  unsigned long long ticks = ((unsigned long long)now.dwHighDateTime << 32) | now.dwLowDateTime;
  return (long long)(ticks - 116444736000000000ull) * 100;
}

static long peak_memory_kb(void) {
  PROCESS_MEMORY_COUNTERS counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return (long)(counters.PeakWorkingSetSize / 1024);
}

int __cdecl bench_entry(int argc, wchar_t **argv, const wchar_t *library_path) {
  (void)library_path;
  if (argc > 1 && wcscmp(argv[1], L"stamp") == 0) {
    printf("entry_ns=%lld peak_kb=%ld\n", wall_clock_ns(), peak_memory_kb());
    fflush(stdout);
  }
  return 0;
}
#else
#include <time.h>

static long long wall_clock_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (long long)now.tv_sec * 1000000000 + now.tv_nsec;
}

#include <unistd.h>

/* A "Name: N kB" line of /proc/PID/status (PID 0: this process); -1 when missing. */
static long status_kb(int pid, const char *name) {
  char path[64], line[256], format[64];
  long kb = -1;
  if (pid == 0)
    snprintf(path, sizeof path, "/proc/self/status");
  else
    snprintf(path, sizeof path, "/proc/%d/status", pid);
  snprintf(format, sizeof format, "%s: %%ld kB", name);
  FILE *status = fopen(path, "r");
  if (status == NULL) return -1;
  while (fgets(line, sizeof line, status) != NULL)
    if (sscanf(line, format, &kb) == 1) break;
  fclose(status);
  return kb;
}

__attribute__((visibility("default"))) int ombrix_main(int argc, char **argv,
                                                       const char *library_path) {
  (void)library_path;
  if (argc > 1 && strcmp(argv[1], "stamp") == 0) {
    /* Sampled before printing: stdio's buffer is not part of the hosting instance's cost. */
    long long entry = wall_clock_ns();
    /* The launcher instance, our parent, waits for us with its payload walk done: its peak so
     * far, and what it still maps of its own file (the payload pages it read) and of the heap. */
    int parent = (int)getppid();
    printf("entry_ns=%lld peak_kb=%ld launcher_peak_kb=%ld launcher_file_kb=%ld "
           "launcher_anon_kb=%ld\n",
           entry, status_kb(0, "VmHWM"), status_kb(parent, "VmHWM"), status_kb(parent, "RssFile"),
           status_kb(parent, "RssAnon"));
    fflush(stdout);
  }
  return 0;
}
#endif
