/* A main library that needs nothing newer than glibc 2.17 either, so that the executable packed
   from it runs on an old system as a whole: prints what it receives and ends with the status
   given as its first argument. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((visibility("default"))) int ombrix_main(int argc, char **argv,
                                                       const char *library_path) {
  printf("argc=%d\n", argc);
  for (int i = 1; i < argc; ++i) printf("argv[%d]=%s\n", i, argv[i]);
  printf("library=%s\n", library_path);
  const char *directory = getenv("OMBRIX_ONEFILE_DIRECTORY");
  printf("directory=%s\n", directory != NULL ? directory : "(unset)");
  fflush(stdout);
  return argc > 1 ? (int)strtol(argv[1], NULL, 10) : 0;
}
