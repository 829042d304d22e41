/* The sample application: a main library that shows what the launcher hands it, reads a data
 * file that travels in the same executable, and calls into a second library unpacked beside it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "greeting.h"

#ifdef _WIN32
#include <windows.h>

/* Console-friendly UTF-8 for the wide strings a Windows entry receives. */
static const char *utf8(const wchar_t *text) {
  static char buffers[4][8192];
  static int next;
  char *buffer = buffers[next++ % 4];
  if (text == NULL) return "(not set)";
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffers[0], NULL, NULL) == 0)
    strcpy(buffer, "(unprintable)");
  return buffer;
}

static const char *environment(const char *name) {
  static wchar_t value[4][32768];
  static int next;
  wchar_t wide_name[64];
  wchar_t *slot = value[next++ % 4];
  MultiByteToWideChar(CP_UTF8, 0, name, -1, wide_name, 64);
  if (GetEnvironmentVariableW(wide_name, slot, 32768) == 0) return "(not set)";
  return utf8(slot);
}
typedef wchar_t native_char;
#define NATIVE(text) utf8(text)
#define SEPARATOR "\\"
#else
static const char *environment(const char *name) {
  const char *value = getenv(name);
  return value != NULL ? value : "(not set)";
}
typedef char native_char;
#define NATIVE(text) (text)
#define SEPARATOR "/"
#endif

static int run(int argc, native_char **argv, const native_char *library_path) {
  printf("%s\n", greeting());
  printf("main library: %s\n", NATIVE(library_path));
  for (int i = 0; i < argc; ++i) printf("argument %d: %s\n", i, NATIVE(argv[i]));
  printf("OMBRIX_ONEFILE_DIRECTORY: %s\n", environment("OMBRIX_ONEFILE_DIRECTORY"));
  printf("OMBRIX_ORIGINAL_ARGV0: %s\n", environment("OMBRIX_ORIGINAL_ARGV0"));

  /* The data file lies under the same directory as the main library. */
  char path[8192];
  snprintf(path, sizeof path, "%s", NATIVE(library_path));
  char *last = strrchr(path, SEPARATOR[0]);
  if (last != NULL) *last = 0;
  strncat(path, SEPARATOR "data" SEPARATOR "message.txt", sizeof path - strlen(path) - 1);
  FILE *file = fopen(path, "rb");
  if (file == NULL) {
    printf("cannot read %s\n", path);
    return 1;
  }
  char message[512];
  size_t count = fread(message, 1, sizeof message - 1, file);
  fclose(file);
  message[count] = 0;
  printf("data file says: %s", message);
  fflush(stdout);
  return 0;
}

#ifdef _WIN32
int __cdecl hello_entry(int argc, wchar_t **argv, const wchar_t *library_path) {
  return run(argc, argv, library_path);
}
#else
__attribute__((visibility("default"))) int ombrix_main(int argc, char **argv,
                                                       const char *library_path) {
  return run(argc, argv, library_path);
}
#endif
