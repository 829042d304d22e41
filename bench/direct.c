/* An ordinary executable doing what the hosting instance does for the application: load the
 * main library given as argument 1 and call its entry. Started directly, it is the baseline of
 * the launcher's own start-up cost. */
#include <stdio.h>

#ifdef _WIN32
#include <windows.h>

typedef int(__cdecl *Entry)(int, wchar_t **, const wchar_t *);

int main(void) {
  int argc;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == NULL || argc < 2) return 2;
  HMODULE library = LoadLibraryExW(argv[1], NULL,
                                   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  Entry entry = library ? (Entry)(void *)GetProcAddress(library, MAKEINTRESOURCEA(1)) : NULL;
  if (entry == NULL) return 2;
  return entry(argc - 1, argv + 1, argv[1]);
}
#else
#include <dlfcn.h>

typedef int (*Entry)(int, char **, const char *);

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  void *library = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
  Entry entry = library ? (Entry)dlsym(library, "ombrix_main") : NULL;
  if (entry == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  return entry(argc - 1, argv + 1, argv[1]);
}
#endif
