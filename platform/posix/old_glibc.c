/* The Linux launcher image's bindings to the C library: a packed executable must start on every
   system with glibc 2.17 or later, while the image is linked here against a newer glibc, whose
   headers, start files and the statically linked C++ runtime and unwinder refer to symbol
   versions up to GLIBC_2.36. Each symbol that the image would take in a version newer than 2.17
   is defined here, hidden inside the image, and passes the call on to the version that 2.17
   already had (newer glibc still exports it for old programs) or, where 2.17 had no such
   function, to the system call. The image lists libpthread.so.0 and libdl.so.2 as well: before
   2.34 those versions live there, since then both are empty stubs.
   Only what ombrix_link_for_old_glibc links (the launcher images and the test of their start-up)
   takes this file; everything else keeps the system's own bindings. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/single_threaded.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define HIDDEN __attribute__((visibility("hidden")))
/* Refers to `name` in the given version under the local name old_<name>. */
#define OLD_VERSION(name, version) __asm__(".symver old_" #name ", " #name "@" version)

typedef int (*MainFunction)(int, char **, char **);
typedef void (*InitFunction)(int, char **, char **);

int old___libc_start_main(MainFunction main_function, int argc, char **argv, InitFunction init,
                          void (*fini)(void), void (*rtld_fini)(void), void *stack_end);
OLD_VERSION(__libc_start_main, "GLIBC_2.2.5");

/* The start files of glibc 2.34 and later pass no initializer: the new __libc_start_main runs
   the program's constructors itself, the old one leaves that to the initializer it is given. */
extern void _init(void);
extern InitFunction __init_array_start[] HIDDEN;
extern InitFunction __init_array_end[] HIDDEN;

static void run_image_initializers(int argc, char **argv, char **envp) {
  _init();
  size_t count = (size_t)(__init_array_end - __init_array_start);
  for (size_t i = 0; i < count; ++i) __init_array_start[i](argc, argv, envp);
}

HIDDEN int __libc_start_main(MainFunction main_function, int argc, char **argv, InitFunction init,
                             void (*fini)(void), void (*rtld_fini)(void), void *stack_end) {
  return old___libc_start_main(main_function, argc, argv,
                               init != NULL ? init : run_image_initializers, fini, rtld_fini,
                               stack_end);
}

/* Threads and loading: in libpthread.so.0 and libdl.so.2 before 2.34. */
int old_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
int old_pthread_join(pthread_t, void **);
int old_pthread_mutex_trylock(pthread_mutex_t *);
int old_pthread_once(pthread_once_t *, void (*)(void));
int old___pthread_key_create(pthread_key_t *, void (*)(void *));
int old_pthread_sigmask(int, const sigset_t *, sigset_t *);
void *old_dlopen(const char *, int);
void *old_dlsym(void *, const char *);
char *old_dlerror(void);
int old_dlclose(void *);
OLD_VERSION(pthread_create, "GLIBC_2.2.5");
OLD_VERSION(pthread_join, "GLIBC_2.2.5");
OLD_VERSION(pthread_mutex_trylock, "GLIBC_2.2.5");
OLD_VERSION(pthread_once, "GLIBC_2.2.5");
OLD_VERSION(__pthread_key_create, "GLIBC_2.2.5");
OLD_VERSION(pthread_sigmask, "GLIBC_2.2.5");
OLD_VERSION(dlopen, "GLIBC_2.2.5");
OLD_VERSION(dlsym, "GLIBC_2.2.5");
OLD_VERSION(dlerror, "GLIBC_2.2.5");
OLD_VERSION(dlclose, "GLIBC_2.2.5");

HIDDEN int pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                          void *(*start)(void *), void *argument) {
  return old_pthread_create(thread, attributes, start, argument);
}
HIDDEN int pthread_join(pthread_t thread, void **result) { return old_pthread_join(thread, result); }
HIDDEN int pthread_mutex_trylock(pthread_mutex_t *mutex) { return old_pthread_mutex_trylock(mutex); }
HIDDEN int pthread_once(pthread_once_t *once, void (*function)(void)) {
  return old_pthread_once(once, function);
}
HIDDEN int __pthread_key_create(pthread_key_t *key, void (*destructor)(void *)) {
  return old___pthread_key_create(key, destructor);
}
HIDDEN int pthread_sigmask(int how, const sigset_t *set, sigset_t *old_set) {
  return old_pthread_sigmask(how, set, old_set);
}
HIDDEN void *dlopen(const char *file, int mode) { return old_dlopen(file, mode); }
HIDDEN void *dlsym(void *handle, const char *name) { return old_dlsym(handle, name); }
HIDDEN char *dlerror(void) { return old_dlerror(); }
HIDDEN int dlclose(void *handle) { return old_dlclose(handle); }

/* Before 2.33 the stat functions were inline wrappers of these, with the structure's version. */
enum { KERNEL_STAT_VERSION = 1 };
int old___xstat(int, const char *, struct stat *);
int old___lxstat(int, const char *, struct stat *);
int old___fxstat(int, int, struct stat *);
int old___fxstatat(int, int, const char *, struct stat *, int);
OLD_VERSION(__xstat, "GLIBC_2.2.5");
OLD_VERSION(__lxstat, "GLIBC_2.2.5");
OLD_VERSION(__fxstat, "GLIBC_2.2.5");
OLD_VERSION(__fxstatat, "GLIBC_2.4");

HIDDEN int stat(const char *path, struct stat *status) {
  return old___xstat(KERNEL_STAT_VERSION, path, status);
}
HIDDEN int lstat(const char *path, struct stat *status) {
  return old___lxstat(KERNEL_STAT_VERSION, path, status);
}
HIDDEN int fstat(int descriptor, struct stat *status) {
  return old___fxstat(KERNEL_STAT_VERSION, descriptor, status);
}
HIDDEN int fstatat(int directory, const char *path, struct stat *status, int flags) {
  return old___fxstatat(KERNEL_STAT_VERSION, directory, path, status, flags);
}

/* Newer than 2.17: the system calls themselves, which fail with ENOSYS on kernels without them,
   as the C library's functions do. */
typedef int (*RenameFunction)(int, const char *, int, const char *, unsigned int);

/* The C library's renameat2 where it has one (2.28 and later), looked up by name so that the
   call reaches whatever the process's libraries put in its place, as a bound call would; else
   the system call. */
HIDDEN int renameat2(int old_directory, const char *old_path, int new_directory,
                     const char *new_path, unsigned int flags) {
  RenameFunction library_function = (RenameFunction)old_dlsym(RTLD_DEFAULT, "renameat2");
  if (library_function != NULL)
    return library_function(old_directory, old_path, new_directory, new_path, flags);
  return (int)syscall(SYS_renameat2, old_directory, old_path, new_directory, new_path, flags);
}

HIDDEN ssize_t getrandom(void *buffer, size_t length, unsigned int flags) {
  return (ssize_t)syscall(SYS_getrandom, buffer, length, flags);
}

/* Fills the whole buffer from the kernel's random source; 0 or -1 with errno. */
static int fill_random(void *buffer, size_t length) {
  unsigned char *bytes = buffer;
  while (length > 0) {
    ssize_t count = getrandom(bytes, length, 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    bytes += count;
    length -= (size_t)count;
  }
  return 0;
}

HIDDEN int getentropy(void *buffer, size_t length) {
  if (length > 256) {
    errno = EIO;
    return -1;
  }
  return fill_random(buffer, length);
}

/* arc4random cannot fail; without the system call the random device is the source. */
HIDDEN uint32_t arc4random(void) {
  uint32_t value;
  if (fill_random(&value, sizeof value) == 0) return value;
  int device = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  size_t filled = 0;
  while (device >= 0 && filled < sizeof value) {
    ssize_t count = read(device, (unsigned char *)&value + filled, sizeof value - filled);
    if (count > 0) {
      filled += (size_t)count;
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  if (device >= 0) close(device);
  if (filled < sizeof value) abort();
  return value;
}

/* The C++ runtime skips its atomic reference counts while this says the process has one thread;
   only glibc 2.32 and later keep it. Never set: the counts stay atomic. */
HIDDEN char __libc_single_threaded = 0;

/* The unwinder asks this (2.35) for the unwinding table of the object that holds an address; the
   same answer comes from walking the loaded objects' program headers, as unwinders did before. */
struct ObjectSearch {
  uintptr_t address;
  struct dl_find_object *result;
};

static int find_object_of_address(struct dl_phdr_info *info, size_t size, void *data) {
  (void)size;
  struct ObjectSearch *search = data;
  uintptr_t start = UINTPTR_MAX;
  uintptr_t end = 0;
  int holds_address = 0;
  void *eh_frame = NULL;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) *header = &info->dlpi_phdr[i];
    uintptr_t low = info->dlpi_addr + header->p_vaddr;
    if (header->p_type == PT_LOAD) {
      uintptr_t high = low + header->p_memsz;
      if (search->address >= low && search->address < high) holds_address = 1;
      if (low < start) start = low;
      if (high > end) end = high;
    } else if (header->p_type == PT_GNU_EH_FRAME) {
      eh_frame = (void *)low;
    }
  }
  if (!holds_address) return 0;
  memset(search->result, 0, sizeof *search->result);
  search->result->dlfo_map_start = (void *)start;
  search->result->dlfo_map_end = (void *)end;
  search->result->dlfo_eh_frame = eh_frame;
  return 1;
}

HIDDEN int _dl_find_object(void *address, struct dl_find_object *result) {
  struct ObjectSearch search = {(uintptr_t)address, result};
  return dl_iterate_phdr(find_object_of_address, &search) != 0 ? 0 : -1;
}
