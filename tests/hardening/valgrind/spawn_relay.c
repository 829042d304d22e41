// Preloaded into a launcher run under valgrind, so that memcheck covers both instances of one
// launch. The launcher starts its hosting instance from /proc/self/exe, which under valgrind is
// the tool itself, and a process under valgrind cannot be recognised as the parent (its
// /proc/PID/exe names the tool too). So the launch goes through one native relay:
//
//   launcher under memcheck --(this file: by path, natively)--> relay launcher (native)
//   relay launcher --(this file: through valgrind)--> hosting instance under memcheck
//
// The relay is a launcher instance of its own (its parent's image is the tool); its hosting
// instance recognises it as the parent and runs the application.
//
//   OMBRIX_VALGRIND_RELAY=1     set for the launcher under memcheck: start the relay natively
//   OMBRIX_VALGRIND_HOSTING=... the valgrind command line (words separated by spaces, the first
//                               one its full path) that the
//                               relay puts before its hosting instance
#define _GNU_SOURCE
#include <dlfcn.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>

typedef int (*spawn_function)(pid_t *, const char *, const posix_spawn_file_actions_t *,
                              const posix_spawnattr_t *, char *const[], char *const[]);

enum { MAX_WORDS = 64, MAX_VARIABLES = 4096 };

// The environment without the variables that start with one of the prefixes.
static char **environment_without(char *const envp[], const char *first, const char *second) {
  static char *kept[MAX_VARIABLES];
  int count = 0;
  for (int i = 0; envp[i] != NULL && count < MAX_VARIABLES - 1; ++i)
    if (strncmp(envp[i], first, strlen(first)) != 0 &&
        strncmp(envp[i], second, strlen(second)) != 0)
      kept[count++] = envp[i];
  kept[count] = NULL;
  return kept;
}

int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                const posix_spawnattr_t *attributes, char *const argv[], char *const envp[]) {
  spawn_function next = (spawn_function)dlsym(RTLD_NEXT, "posix_spawn");
  if (strcmp(path, "/proc/self/exe") != 0) return next(pid, path, actions, attributes, argv, envp);
  const char *relay = getenv("OMBRIX_VALGRIND_RELAY");
  if (relay != NULL && *relay != 0)
    return next(pid, argv[0], actions, attributes, argv,
                environment_without(envp, "OMBRIX_VALGRIND_RELAY=", "OMBRIX_VALGRIND_RELAY="));
  const char *hosting = getenv("OMBRIX_VALGRIND_HOSTING");
  if (hosting == NULL || *hosting == 0) return next(pid, path, actions, attributes, argv, envp);
  static char words[8192];
  strncpy(words, hosting, sizeof words - 1);
  char *command[MAX_WORDS];
  int count = 0;
  for (char *word = strtok(words, " "); word != NULL && count < MAX_WORDS / 2;
       word = strtok(NULL, " "))
    command[count++] = word;
  for (int i = 0; argv[i] != NULL && count < MAX_WORDS - 1; ++i) command[count++] = argv[i];
  command[count] = NULL;
  return next(pid, command[0], actions, attributes, command,
              environment_without(envp, "LD_PRELOAD=", "OMBRIX_VALGRIND_HOSTING="));
}
