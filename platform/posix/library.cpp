// Loading the main library and calling its entry in native bytes.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/elf_reader.h"
#include "platform/platform.h"
#include "platform/posix/posix_layer.h"

using NativeEntry = int (*)(int argc, char **argv, const char *library_path);

// The directory whose libraries come first: the target directory, given before the main library
// is loaded. Empty until then.
static std::string preferred_directory;

// dlopen never searches the current directory for a full path: nothing to remove.
void remove_current_directory_from_library_search() {}

void add_library_directory(const char16_t *directory) {
  char *real = realpath(native_from_text(directory).c_str(), nullptr);
  preferred_directory = real != nullptr ? real : native_from_text(directory);
  std::free(real);
}

// ---- What a library needs, from its dynamic section -------------------------------------------

struct DynamicNeeds {
  std::vector<std::string> needed;  // DT_NEEDED names, in order
  std::string run_path;             // DT_RUNPATH, else DT_RPATH
  bool run_path_is_rpath = false;   // the older kind, which the loader also applies further down
};

// The bytes the ELF reader asks for, read from the open file.
static bool read_at(const void *context, uint64_t offset, void *data, size_t size) {
  const int file = *static_cast<const int *>(context);
  auto *bytes = static_cast<char *>(data);
  while (size > 0) {
    ssize_t got = pread(file, bytes, size, static_cast<off_t>(offset));
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// False for anything that is not a shared object of this process's own kind: the loader skips
// such a file and looks further.
static bool read_dynamic_needs(const std::string &path, DynamicNeeds *needs) {
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  struct stat status = {};
  const ElfFile elf{fstat(file, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0, read_at,
                    &file};
  ElfIdentity identity;
  ElfSegments segments;
  ElfDynamic dynamic;
  ElfStrings strings;
  bool fine = sizeof(void *) == 8 && elf_read_identity(elf, &identity) &&
              identity.elf_class == ELF_CLASS_64 && identity.type == ELF_TYPE_DYN &&
              elf_read_segments(elf, &segments) == ElfLayout::fine &&
              elf_read_dynamic(elf, segments, &dynamic) &&
              elf_string_table(elf, segments, dynamic, &strings) &&
              elf_needed_names(elf, strings, dynamic, &needs->needed) &&
              elf_run_path(elf, strings, dynamic, &needs->run_path, &needs->run_path_is_rpath);
  close(file);
  return fine;
}

// ---- Loading what the target directory carries first ---------------------------------------------

static std::string directory_of(const std::string &path) {
  size_t cut = path.rfind('/');
  return cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
}

// The run path's directories with $ORIGIN put in; entries with other tokens, and empty ones
// (the current directory), are left to the loader.
static std::vector<std::string> search_directories(const std::string &run_path,
                                                   const std::string &origin) {
  std::vector<std::string> directories;
  size_t start = 0;
  while (start <= run_path.size()) {
    size_t end = run_path.find(':', start);
    if (end == std::string::npos) end = run_path.size();
    std::string entry = run_path.substr(start, end - start);
    start = end + 1;
    for (const char *token : {"${ORIGIN}", "$ORIGIN"})
      for (size_t at = entry.find(token); at != std::string::npos; at = entry.find(token))
        entry.replace(at, std::string(token).size(), origin);
    if (!entry.empty() && entry.find('$') == std::string::npos) directories.push_back(entry);
  }
  return directories;
}

static bool inside_preferred_directory(const std::string &path) {
  if (preferred_directory.empty()) return false;
  char *real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return false;
  std::string resolved = real;
  std::free(real);
  std::string prefix = preferred_directory == "/" ? "/" : preferred_directory + "/";
  return resolved.compare(0, prefix.size(), prefix) == 0;
}

// The main library's directory, the second place where the payload's copy of a library is
// looked for.
static std::string main_directory;

static bool preload_dependencies(const std::string &path, const DynamicNeeds &needs,
                                 const std::vector<std::string> &rpath_chain,
                                 std::set<std::string> *visited);

// A library of this soname that the process has already (the C library and the loader of the
// launcher itself): the loader takes that one for the name, so a second copy must not come in.
static bool already_loaded(const std::string &name) {
  void *library = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (library == nullptr) return false;
  dlclose(library);
  return true;
}

// Loads one needed library by its full path when the target directory carries it beside the
// library that needs it, beside the main library or along the run path, in that order, after its
// own dependencies: the loader then finds it by its name already loaded, before LD_LIBRARY_PATH,
// the run path or the system's directories are searched. False with the loader's message when it
// fails.
static bool preload_needed(const std::string &name, const std::string &needer_directory,
                           const std::vector<std::string> &directories,
                           const std::vector<std::string> &rpath_chain,
                           std::set<std::string> *visited) {
  if (name.find('/') != std::string::npos) return true;
  std::vector<std::string> places = {needer_directory};
  // Each place once: the main library's own needs, and an $ORIGIN run path, name it again.
  std::vector<std::string> more = {main_directory};
  more.insert(more.end(), directories.begin(), directories.end());
  for (const std::string &directory : more)
    if (std::find(places.begin(), places.end(), directory) == places.end())
      places.push_back(directory);
  for (const std::string &directory : places) {
    std::string candidate = directory + "/" + name;
    struct stat status = {};
    DynamicNeeds needs;
    if (stat(candidate.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        !inside_preferred_directory(candidate) || !read_dynamic_needs(candidate, &needs))
      continue;
    if (!visited->insert(candidate).second || already_loaded(name)) return true;
    if (!preload_dependencies(candidate, needs, rpath_chain, visited)) return false;
    dlerror();
    if (dlopen(candidate.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      record_loader_error(dlerror());
      return false;
    }
    return true;
  }
  return true;
}

// The run path directories the loader searches for a library's needs, after LD_LIBRARY_PATH: its
// DT_RUNPATH; or, without one, its DT_RPATH followed by those of the libraries that needed it
// (rpath_chain), which its own needs inherit in turn.
static bool preload_dependencies(const std::string &path, const DynamicNeeds &needs,
                                 const std::vector<std::string> &rpath_chain,
                                 std::set<std::string> *visited) {
  std::vector<std::string> own = search_directories(needs.run_path, directory_of(path));
  std::vector<std::string> chain = rpath_chain;
  std::vector<std::string> directories = own;
  if (needs.run_path.empty() || needs.run_path_is_rpath) {
    chain.insert(chain.begin(), own.begin(), own.end());
    directories = chain;
  }
  for (const std::string &name : needs.needed)
    if (!preload_needed(name, directory_of(path), directories, chain, visited)) return false;
  return true;
}

// Global, so that modules the application loads later (a language runtime's extension modules)
// resolve against the main library and its dependencies. The dependencies that the payload
// carries are loaded first by their full paths, as the Windows loader takes the DLLs beside the
// main library: neither LD_LIBRARY_PATH nor a missing run path can put another copy in their
// place. What the payload does not carry is left to the loader's own search, and the environment
// stays as the user set it.
LibraryHandle load_library(const char16_t *path) {
  std::string native = native_from_text(path);
  main_directory = directory_of(native);
  std::set<std::string> visited = {native};
  DynamicNeeds needs;
  if (read_dynamic_needs(native, &needs) && !preload_dependencies(native, needs, {}, &visited))
    return nullptr;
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

bool find_missing_dependency(const char16_t *, const char16_t *, char16_t *, char16_t *, size_t) {
  return false;
}
