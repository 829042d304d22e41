/* Preloaded into ombrix-pack: counts the threads that run at once, the main thread included,
   from each thread's start to the return of its function, and writes the most of them into the
   file that OMBRIX_TEST_THREAD_PEAK names when the process ends. Every thread the packer starts
   (its own and the compression library's) goes through pthread_create and returns from its
   function. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

static int running = 1;
static int most = 1;

struct start {
  void *(*body)(void *);
  void *argument;
};

static void *run_counted(void *given) {
  struct start start = *(struct start *)given;
  free(given);
  void *result = start.body(start.argument);
  __atomic_sub_fetch(&running, 1, __ATOMIC_SEQ_CST);
  return result;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*body)(void *),
                   void *argument) {
  static int (*next)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  if (next == NULL)
    next = (int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *))dlsym(
        RTLD_NEXT, "pthread_create");
  struct start *start = malloc(sizeof *start);
  if (start == NULL) return next(thread, attributes, body, argument);
  start->body = body;
  start->argument = argument;
  /* Counted before it can run, so that the peak is never missed. */
  int now = __atomic_add_fetch(&running, 1, __ATOMIC_SEQ_CST);
  for (int seen = __atomic_load_n(&most, __ATOMIC_SEQ_CST); now > seen;)
    if (__atomic_compare_exchange_n(&most, &seen, now, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      break;
  int failed = next(thread, attributes, run_counted, start);
  if (failed != 0) {
    __atomic_sub_fetch(&running, 1, __ATOMIC_SEQ_CST);
    free(start);
  }
  return failed;
}

__attribute__((destructor)) static void write_peak(void) {
  const char *path = getenv("OMBRIX_TEST_THREAD_PEAK");
  if (path == NULL) return;
  FILE *file = fopen(path, "w");
  if (file == NULL) return;
  fprintf(file, "%d\n", __atomic_load_n(&most, __ATOMIC_SEQ_CST));
  fclose(file);
}
