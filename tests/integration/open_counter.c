/* Preloaded into a launcher by the directory-opening test: counts the openat calls the program
 * makes through the C library, by kind, in a small file per process ($OMBRIX_OPEN_COUNTS/<pid>)
 * that is mapped, so that the counts stand however the process ends. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

/* [0]: directories opened as a step of a path (O_PATH | O_DIRECTORY); [1]: files made (O_CREAT). */
static unsigned long *counts;

__attribute__((constructor)) static void map_counts(void) {
  const char *directory = getenv("OMBRIX_OPEN_COUNTS");
  if (directory == NULL) return;
  char path[4096];
  snprintf(path, sizeof path, "%s/%ld", directory, (long)getpid());
  int file = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) return;
  if (ftruncate(file, 2 * sizeof *counts) == 0) {
    void *map = mmap(NULL, 2 * sizeof *counts, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    if (map != MAP_FAILED) counts = map;
  }
  close(file);
}

static void count(int flags) {
  if (counts == NULL) return;
  if ((flags & O_PATH) && (flags & O_DIRECTORY))
    __atomic_add_fetch(&counts[0], 1, __ATOMIC_RELAXED);
  if (flags & O_CREAT) __atomic_add_fetch(&counts[1], 1, __ATOMIC_RELAXED);
}

static int forward(const char *symbol, int directory, const char *path, int flags, mode_t mode) {
  int (*next)(int, const char *, int, ...) =
      (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, symbol);
  count(flags);
  return next(directory, path, flags, mode);
}

int openat(int directory, const char *path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  return forward("openat", directory, path, flags, mode);
}

int openat64(int directory, const char *path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  return forward("openat64", directory, path, flags, mode);
}
