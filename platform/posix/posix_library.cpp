// Loading the main library and calling its entry in native bytes.
#include <dlfcn.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_text.h"

using NativeEntry = int (*)(int argc, char **argv, const char *library_path);

// The main library finds its dependencies through its own $ORIGIN run path, and dlopen never
// searches the current directory for a full path: both steps have nothing to do here.
void remove_current_directory_from_library_search() {}
void add_library_directory(const char16_t *) {}

// Global, so that modules the application loads later (a language runtime's extension modules)
// resolve against the main library and its dependencies.
LibraryHandle load_library(const char16_t *path) {
  std::string native = native_from_text(path);
  dlerror();
  void *library = dlopen(native.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (library == nullptr) {
    record_loader_error(dlerror());
    return nullptr;
  }
  return static_cast<LibraryHandle>(library);
}

ApplicationEntry find_application_entry(LibraryHandle library) {
  void *entry = dlsym(library, "ombrix_main");
  if (entry == nullptr) record_error(ENOENT);
  return static_cast<ApplicationEntry>(entry);
}

int call_application_entry(ApplicationEntry entry, int argc, char16_t **argv,
                           const char16_t *library_path) {
  std::vector<std::string> texts;
  for (int i = 0; i < argc; ++i) texts.push_back(argument_bytes(argv[i]));
  std::vector<char *> native_argv;
  for (std::string &text : texts) native_argv.push_back(&text[0]);
  native_argv.push_back(nullptr);
  std::string native_path = native_from_text(library_path);
  auto function = reinterpret_cast<NativeEntry>(reinterpret_cast<void *>(entry));
  return function(argc, native_argv.data(), native_path.c_str());
}
