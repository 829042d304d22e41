// Preloaded into ombrix-pack to change one input file at a fixed point of the run, so that the
// packer's checks against files that change while being packed can be tested deterministically.
//
//   OMBRIX_CHANGE_FILE  the file's name as the packer opens it (its last path component)
//   OMBRIX_CHANGE       what happens to it:
//     grow-before-reading    one byte is appended just before the packer opens it to compress it
//     grow-while-reading     one byte is appended after the packer's first read of it
//     shrink-while-reading   it is cut to what the packer has read so far, after the first read
//     fifo-before-reading    a named pipe takes its place just before it is opened to compress it
//     remove-before-reading  it is removed just before it is opened to compress it
//     link-before-reading    a link to OMBRIX_CHANGE_TARGET takes its place just before that open
//     directory-link-before-reading
//                            the directory OMBRIX_CHANGE_FILE is moved aside and a link to the
//                            directory OMBRIX_CHANGE_TARGET takes its place just before the
//                            packer opens it again to compress the files in it
//
// The packer opens every file once while it walks the directory (to see that it can be read)
// and once more to compress it; the second open is the one that counts.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int opens_seen;
static int directory_opens_seen;
static int watched = -1;
static int changed;

static const char *setting(const char *name) {
  const char *value = getenv(name);
  return value != NULL ? value : "";
}

static int is_change(const char *what) { return strcmp(setting("OMBRIX_CHANGE"), what) == 0; }

static int real_openat(int directory, const char *path, int flags, mode_t mode) {
  static int (*next)(int, const char *, int, ...);
  if (next == NULL) next = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
  return next(directory, path, flags, mode);
}

static void append_one_byte(int directory, const char *path) {
  int fd = real_openat(directory, path, O_WRONLY | O_APPEND | O_CLOEXEC, 0);
  if (fd >= 0) {
    (void)!write(fd, "+", 1);
    close(fd);
  }
}

static void before_open(int directory, const char *path) {
  if (is_change("grow-before-reading")) {
    append_one_byte(directory, path);
  } else if (is_change("fifo-before-reading")) {
    char pipe_name[64];
    snprintf(pipe_name, sizeof pipe_name, ".change-%d", (int)getpid());
    if (mkfifoat(directory, pipe_name, 0644) == 0) renameat(directory, pipe_name, directory, path);
  } else if (is_change("remove-before-reading")) {
    unlinkat(directory, path, 0);
  } else if (is_change("link-before-reading")) {
    char link_name[64];
    snprintf(link_name, sizeof link_name, ".change-%d", (int)getpid());
    if (symlinkat(setting("OMBRIX_CHANGE_TARGET"), directory, link_name) == 0)
      renameat(directory, link_name, directory, path);
  }
}

static int watched_open(int directory, const char *path, int flags, mode_t mode) {
  const char *name = setting("OMBRIX_CHANGE_FILE");
  if (*name == 0 || strcmp(path, name) != 0) return real_openat(directory, path, flags, mode);
  if ((flags & O_DIRECTORY) != 0) {
    if (++directory_opens_seen == 2 && is_change("directory-link-before-reading")) {
      char aside[64];
      snprintf(aside, sizeof aside, ".change-%d", (int)getpid());
      if (renameat(directory, path, directory, aside) == 0)
        symlinkat(setting("OMBRIX_CHANGE_TARGET"), directory, path);
    }
    return real_openat(directory, path, flags, mode);
  }
  if (++opens_seen != 2) return real_openat(directory, path, flags, mode);
  before_open(directory, path);
  int fd = real_openat(directory, path, flags, mode);
  watched = fd;
  return fd;
}

int openat(int directory, const char *path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = (mode_t)va_arg(arguments, int);
    va_end(arguments);
  }
  return watched_open(directory, path, flags, mode);
}

int openat64(int directory, const char *path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = (mode_t)va_arg(arguments, int);
    va_end(arguments);
  }
  return watched_open(directory, path, flags, mode);
}

int __openat_2(int directory, const char *path, int flags) {
  return watched_open(directory, path, flags, 0);
}
int __openat64_2(int directory, const char *path, int flags) {
  return watched_open(directory, path, flags, 0);
}

static void after_read(int fd) {
  if (fd != watched || changed) return;
  changed = 1;
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (is_change("grow-while-reading")) {
    append_one_byte(AT_FDCWD, self);
  } else if (is_change("shrink-while-reading")) {
    off_t position = lseek(fd, 0, SEEK_CUR);
    if (position >= 0) truncate(self, position);
  }
}

ssize_t read(int fd, void *buffer, size_t count) {
  static ssize_t (*real_read)(int, void *, size_t);
  if (real_read == NULL) real_read = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
  ssize_t got = real_read(fd, buffer, count);
  if (got > 0) after_read(fd);
  return got;
}

ssize_t __read_chk(int fd, void *buffer, size_t count, size_t buffer_size) {
  (void)buffer_size;
  return read(fd, buffer, count);
}
