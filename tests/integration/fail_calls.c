/* Preloaded into a launcher by the fault-injection tests: fails one chosen call of the C library
 * with a chosen errno, so that the launcher's handling of a failing call of its real POSIX layer
 * can be seen end to end.
 *   OMBRIX_FAULT_CALL   openat, write, close, renameat2, fstatat, flock or pread
 *   OMBRIX_FAULT_NTH    which call of it fails, counted from 1 in this process
 *   OMBRIX_FAULT_ERRNO  the errno it fails with
 *   OMBRIX_FAULT_LOG    a file that gets one line, "<call> <n> <path or descriptor>", when it did
 * Only the launcher is faulted: the variables and the preload leave the environment at start, so
 * that the hosting instance runs as usual, and faulting ends where the launcher loads the
 * application's main library into its own process (a warm start), whose calls are its own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char chosen_call[32];
static unsigned long chosen_nth;
static int chosen_errno;
static char log_path[4096];
static unsigned long calls_seen;
static int application_loaded;

__attribute__((constructor)) static void read_choice(void) {
  const char *call = getenv("OMBRIX_FAULT_CALL");
  const char *nth = getenv("OMBRIX_FAULT_NTH");
  const char *number = getenv("OMBRIX_FAULT_ERRNO");
  const char *log = getenv("OMBRIX_FAULT_LOG");
  if (call != NULL && nth != NULL && number != NULL && strlen(call) < sizeof chosen_call) {
    strcpy(chosen_call, call);
    chosen_nth = strtoul(nth, NULL, 10);
    chosen_errno = atoi(number);
    if (log != NULL && strlen(log) < sizeof log_path) strcpy(log_path, log);
  }
  unsetenv("OMBRIX_FAULT_CALL");
  unsetenv("OMBRIX_FAULT_NTH");
  unsetenv("OMBRIX_FAULT_ERRNO");
  unsetenv("OMBRIX_FAULT_LOG");
  unsetenv("LD_PRELOAD");
}

static void *next_symbol(const char *name) { return dlsym(RTLD_NEXT, name); }

/* The log is written through the next library's calls, so that writing it counts as no call. */
static void note_failure(const char *call, unsigned long nth, const char *what) {
  if (log_path[0] == 0) return;
  int (*real_openat)(int, const char *, int, ...) = next_symbol("openat");
  ssize_t (*real_write)(int, const void *, size_t) = next_symbol("write");
  int (*real_close)(int) = next_symbol("close");
  int file = real_openat(AT_FDCWD, log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (file < 0) return;
  char line[4200];
  int length = snprintf(line, sizeof line, "%s %lu %s\n", call, nth, what);
  if (length > 0) {
    size_t size = (size_t)length < sizeof line ? (size_t)length : sizeof line - 1;
    if (real_write(file, line, size) < 0) {
      /* Nothing to be done: the test then sees no failure noted. */
    }
  }
  real_close(file);
}

/* True when this call is the one to fail; errno is set then. */
static int fails_now(const char *call, const char *what) {
  if (chosen_nth == 0 || __atomic_load_n(&application_loaded, __ATOMIC_SEQ_CST) ||
      strcmp(call, chosen_call) != 0)
    return 0;
  unsigned long nth = __atomic_add_fetch(&calls_seen, 1, __ATOMIC_SEQ_CST);
  if (nth != chosen_nth) return 0;
  note_failure(call, nth, what);
  errno = chosen_errno;
  return 1;
}

static const char *descriptor_text(int descriptor, char *buffer, size_t size) {
  snprintf(buffer, size, "descriptor %d", descriptor);
  return buffer;
}

static mode_t mode_argument(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(arguments, int) : 0;
}

static int forward_openat(const char *symbol, int directory, const char *path, int flags,
                          mode_t mode) {
  if (fails_now("openat", path)) return -1;
  int (*next)(int, const char *, int, ...) = next_symbol(symbol);
  return next(directory, path, flags, mode);
}

int openat(int directory, const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return forward_openat("openat", directory, path, flags, mode);
}

int openat64(int directory, const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return forward_openat("openat64", directory, path, flags, mode);
}

ssize_t write(int descriptor, const void *bytes, size_t count) {
  char text[32];
  if (fails_now("write", descriptor_text(descriptor, text, sizeof text))) return -1;
  ssize_t (*next)(int, const void *, size_t) = next_symbol("write");
  return next(descriptor, bytes, count);
}

/* A failing close still releases the descriptor, as Linux does. */
int close(int descriptor) {
  int (*next)(int) = next_symbol("close");
  char text[32];
  if (fails_now("close", descriptor_text(descriptor, text, sizeof text))) {
    int kept = errno;
    next(descriptor);
    errno = kept;
    return -1;
  }
  return next(descriptor);
}

int renameat2(int old_directory, const char *old_path, int new_directory, const char *new_path,
              unsigned int flags) {
  if (fails_now("renameat2", old_path)) return -1;
  int (*next)(int, const char *, int, const char *, unsigned int) = next_symbol("renameat2");
  return next(old_directory, old_path, new_directory, new_path, flags);
}

int fstatat(int directory, const char *path, struct stat *status, int flags) {
  if (fails_now("fstatat", path)) return -1;
  int (*next)(int, const char *, struct stat *, int) = next_symbol("fstatat");
  return next(directory, path, status, flags);
}

int fstatat64(int directory, const char *path, struct stat64 *status, int flags) {
  if (fails_now("fstatat", path)) return -1;
  int (*next)(int, const char *, struct stat64 *, int) = next_symbol("fstatat64");
  return next(directory, path, status, flags);
}

/* A launcher linked against a C library older than 2.33 reaches fstatat through these, which
 * later ones keep under their first version only. */
static void *old_symbol(const char *name) {
  void *found = dlvsym(RTLD_NEXT, name, "GLIBC_2.4");
  return found != NULL ? found : next_symbol(name);
}

int __fxstatat(int version, int directory, const char *path, struct stat *status, int flags) {
  if (fails_now("fstatat", path)) return -1;
  int (*next)(int, int, const char *, struct stat *, int) = old_symbol("__fxstatat");
  return next(version, directory, path, status, flags);
}

int __fxstatat64(int version, int directory, const char *path, struct stat64 *status, int flags) {
  if (fails_now("fstatat", path)) return -1;
  int (*next)(int, int, const char *, struct stat64 *, int) = old_symbol("__fxstatat64");
  return next(version, directory, path, status, flags);
}

int flock(int descriptor, int operation) {
  char text[32];
  if (fails_now("flock", descriptor_text(descriptor, text, sizeof text))) return -1;
  int (*next)(int, int) = next_symbol("flock");
  return next(descriptor, operation);
}

/* The launcher reads its own file at positions: a failing read is a failing medium. */
static int pread_fails(int descriptor, off_t offset) {
  char text[64];
  snprintf(text, sizeof text, "descriptor %d at %lld", descriptor, (long long)offset);
  return fails_now("pread", text);
}

ssize_t pread(int descriptor, void *bytes, size_t count, off_t offset) {
  if (pread_fails(descriptor, offset)) return -1;
  ssize_t (*next)(int, void *, size_t, off_t) = next_symbol("pread");
  return next(descriptor, bytes, count, offset);
}

ssize_t pread64(int descriptor, void *bytes, size_t count, off64_t offset) {
  if (pread_fails(descriptor, offset)) return -1;
  ssize_t (*next)(int, void *, size_t, off64_t) = next_symbol("pread64");
  return next(descriptor, bytes, count, offset);
}

void *dlopen(const char *file, int flags) {
  __atomic_store_n(&application_loaded, 1, __ATOMIC_SEQ_CST);
  void *(*next)(const char *, int) = next_symbol("dlopen");
  return next(file, flags);
}
