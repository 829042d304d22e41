/* A user's main library: greets with the word from its data file, counts its arguments and
 * ends with a status of its own, so that every hand-over is visible from outside. */
#include <stdio.h>
#include <string.h>

static int run(int argc, const char *first_argument, const char *data_path) {
  char word[64] = "";
  FILE *file = fopen(data_path, "rb");
  if (file != NULL) {
    size_t count = fread(word, 1, sizeof word - 1, file);
    fclose(file);
    word[count] = 0;
    word[strcspn(word, "\r\n")] = 0;
  }
  printf("tiny: word=%s arguments=%d first=%s\n", word[0] ? word : "(none)", argc - 1,
         first_argument);
  fflush(stdout);
  return 40 + argc - 1;
}

/* The data file lies beside the main library: <library directory>/data/word.txt. */
#ifdef _WIN32
#include <wchar.h>
#include <stdlib.h>

int __cdecl tiny_entry(int argc, wchar_t **argv, const wchar_t *library_path) {
  char path[4096], first[256] = "(none)";
  wcstombs(path, library_path, sizeof path - 32);
  path[sizeof path - 32] = 0;
  char *slash = strrchr(path, '\\');
  strcpy(slash != NULL ? slash + 1 : path, "data\\word.txt");
  if (argc > 1) wcstombs(first, argv[1], sizeof first - 1);
  first[sizeof first - 1] = 0;
  return run(argc, first, path);
}
#else
__attribute__((visibility("default"))) int ombrix_main(int argc, char **argv,
                                                       const char *library_path) {
  char path[4096];
  snprintf(path, sizeof path - 32, "%s", library_path);
  char *slash = strrchr(path, '/');
  strcpy(slash != NULL ? slash + 1 : path, "data/word.txt");
  return run(argc, argc > 1 ? argv[1] : "(none)", path);
}
#endif
