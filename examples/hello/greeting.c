/*
 * Exports one function whose string literal callers must not free.
 */
#ifdef _WIN32
__declspec(dllexport)
#else
__attribute__((visibility("default")))
#endif
    const char *greeting(void) {
  return "Hello from a single-file application.";
}
