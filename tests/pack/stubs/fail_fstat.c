/* Preloaded into ombrix-pack: fstat of an open directory whose name is OMBRIX_TEST_FAIL_FSTAT
   fails with EIO, as on a failing disk, so that the walk's handling of it can be seen. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int fstat(int fd, struct stat *st) {
  static int (*real_fstat)(int, struct stat *);
  if (real_fstat == NULL) real_fstat = (int (*)(int, struct stat *))dlsym(RTLD_NEXT, "fstat");
  int result = real_fstat(fd, st);
  const char *name = getenv("OMBRIX_TEST_FAIL_FSTAT");
  if (result != 0 || name == NULL || !S_ISDIR(st->st_mode)) return result;
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return result;
  target[length] = 0;
  const char *base = strrchr(target, '/');
  if (base == NULL || strcmp(base + 1, name) != 0) return result;
  errno = EIO;
  return -1;
}
