// Checks at packing time of what would otherwise fail only on the user's machine: the main
// library must be a library of the target's format with the entry the launcher calls, and every
// library it pulls in must be found where the target's loader will look in the unpacked
// directory, or be one that the system provides.
#include "library_format.h"
#include "pack.h"

#include "host.h"
#include "split.h"
#include "system_libraries.h"

#include <algorithm>
#include <cerrno>
#include <set>

namespace pack {

namespace {

// A file of the directory, mapped read-only for the readers.
struct MappedFile {
  ByteView view;
  const void *base = nullptr;
  size_t length = 0;
  std::string error;  // set when the file could not be read

  MappedFile(int app_fd, const std::string &rel) {
    const HostHandle file = open_below(app_fd, rel);
    NodeInfo st;
    if (!file.is_open() || !host_fstat(file.get(), &st)) {
      error = errno_text(errno);
      return;
    }
    length = static_cast<size_t>(st.size);
    if (length > 0) {
      base = host_map(file.get(), length);
      if (!base) {
        error = errno_text(errno);
        length = 0;
      }
    }
    view.data = static_cast<const uint8_t *>(base);
    view.size = length;
  }
  ~MappedFile() {
    if (base) host_unmap(base, length);
  }
  MappedFile(const MappedFile &) = delete;
  MappedFile &operator=(const MappedFile &) = delete;
};

std::string dir_of(const std::string &rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

std::string base_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ascii_lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// dir/tail with "." and ".." taken lexically; false when it leaves the directory's top.
bool join_inside(const std::string &dir, const std::string &tail, std::string *out) {
  std::vector<std::string> parts;
  const std::string all = dir.empty() ? tail : dir + "/" + tail;
  for (const std::string &part : split_at(all, '/')) {
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
  }
  out->clear();
  for (const std::string &p : parts) *out += (out->empty() ? "" : "/") + p;
  return true;
}

// ---- Linux ---------------------------------------------------------------------------------

// Where this machine's loader finds libraries of its own, for the message that tells where to copy
// a missing one from; empty where the packer does not run on Linux.
const std::vector<std::string> &linux_system_dirs() {
  static const std::vector<std::string> dirs = host_linux_library_dirs();
  return dirs;
}

std::string this_machines_copy(const std::string &name) {
  for (const std::string &dir : linux_system_dirs())
    if (is_regular_file(dir + "/" + name)) return dir + "/" + name;
  return "";
}

std::string kind_text(FileKind kind) {
  return kind == FileKind::Elf      ? "a Linux library (ELF)"
         : kind == FileKind::Pe     ? "a Windows DLL"
         : kind == FileKind::Script ? "a script"
         : kind == FileKind::Empty  ? "empty"
                                    : "neither an ELF nor a PE file";
}

}  // namespace

// ---- the walk over the libraries -------------------------------------------------------------

struct Library {
  std::string rel;
  int loader = -1;  // index of the library whose dependency brought it in
  ElfLibrary elf;
  PeLibrary pe;
};

struct Checker;

// How the target's loader takes a library: its format and entry, the names it needs, and where
// it finds each of them.
struct LibraryChecks {
  // Reads the library's bytes; false, with the refusal recorded, when the target's loader cannot
  // load it. `main` adds the entry test.
  bool (*read)(Checker &checker, Library &lib, bool main, ByteView file);
  const std::vector<std::string> &(*needs)(const Library &lib);
  void (*check_dependency)(Checker &checker, int index, const std::string &name);
};

struct Checker {
  int app_fd;
  std::string app_dir;
  Target target;
  std::vector<std::string> allowed_system;  // --allow-system: taken from the user's system
  std::string main_dir;                     // the main library's directory below the top
  std::set<std::string> packed;             // rel of every entry (Windows: lower case)
  std::vector<std::string> rels;            // rel of every entry, in table order
  std::vector<Library> libraries;           // breadth first, as the loader maps them
  std::set<std::string> loaded;  // names that a later dependency matches (Windows: lower case)
  std::vector<std::string> problems;

  std::string shown(const std::string &rel) const { return display(join_path(app_dir, rel)); }
  std::string key(const std::string &rel) const {
    return describe(target).names_ignore_case ? ascii_lower(rel) : rel;
  }

  // Another place in the directory where a file of this name lies, for the message.
  std::string carried_elsewhere(const std::string &name) const {
    for (const std::string &rel : rels)
      if (key(base_of(rel)) == key(name)) return rel;
    return "";
  }

  // Reads the library at rel; false, with the refusal recorded, when it is no library the
  // target can load. `main` adds the entry test.
  bool read(Library &lib, bool main) {
    MappedFile file(app_fd, lib.rel);
    if (!file.error.empty()) {
      problems.push_back(shown(lib.rel) + ": cannot be read: " + file.error);
      return false;
    }
    return describe(target).library_checks->read(*this, lib, main, file.view);
  }

  // The library at rel joins the process; its dependencies are looked at in turn.
  void load(const std::string &rel, int loader, bool main) {
    Library lib;
    lib.rel = rel;
    lib.loader = loader;
    loaded.insert(key(base_of(rel)));
    if (!read(lib, main)) return;
    if (!lib.elf.soname.empty()) loaded.insert(lib.elf.soname);
    libraries.push_back(lib);
  }

  // Linux: the run path directories the loader searches for a dependency of lib, with the
  // directory of the library that names each, as glibc orders them: without a RUNPATH of its
  // own, the RPATH of lib and of each library that brought it in; then its RUNPATH.
  std::vector<std::pair<std::string, std::string>> search_path(int index) const {
    std::vector<std::pair<std::string, std::string>> dirs;
    const Library &lib = libraries[index];
    if (!lib.elf.has_runpath)
      for (int i = index; i >= 0; i = libraries[i].loader)
        if (!libraries[i].elf.has_runpath)
          for (const std::string &d : libraries[i].elf.rpath)
            dirs.push_back({d, dir_of(libraries[i].rel)});
    for (const std::string &d : lib.elf.runpath) dirs.push_back({d, dir_of(lib.rel)});
    return dirs;
  }

  // Linux: the payload's copy of the dependency `name` of the library at index, as the hosting
  // instance loads it: beside that library, beside the main library, or where an $ORIGIN entry of
  // the run path leads; "" when the payload carries none there. *by_run_path tells whether the
  // run path reaches it, where the loader takes it by file whatever its soname.
  std::string payload_copy(int index, const std::string &name, bool *by_run_path) const {
    std::string via_run_path;
    for (const auto &entry : search_path(index)) {
      const std::string &dir = entry.first;
      for (const char *origin : {"$ORIGIN", "${ORIGIN}"}) {
        const std::string token = origin;
        std::string candidate;
        if (via_run_path.empty() && dir.compare(0, token.size(), token) == 0 &&
            (dir.size() == token.size() || dir[token.size()] == '/') &&
            join_inside(entry.second,
                        dir.substr(std::min(dir.size(), token.size() + 1)) + "/" + name,
                        &candidate) &&
            packed.count(candidate))
          via_run_path = candidate;
      }
    }
    std::string copy = via_run_path;
    for (const std::string &dir : {main_dir, dir_of(libraries[index].rel)}) {
      const std::string beside = dir.empty() ? name : dir + "/" + name;
      if (packed.count(beside)) copy = beside;
    }
    *by_run_path = !copy.empty() && copy == via_run_path;
    return copy;
  }

  std::string shown_dir(const std::string &rel_dir) const {
    return rel_dir.empty() ? display(app_dir) : shown(rel_dir);
  }

  // "beside X, in DIR" and, when that is another directory, "or beside the main library, in DIR".
  std::string beside_text(const std::string &needer_rel) const {
    std::string text = "beside " + base_of(needer_rel) + ", in " + shown_dir(dir_of(needer_rel));
    if (dir_of(needer_rel) != main_dir)
      text += ", or beside the main library, in " + shown_dir(main_dir);
    return text;
  }

  bool allowed(const std::string &name) const {
    for (const std::string &a : allowed_system)
      if (key(a) == key(name)) return true;
    return false;
  }

  void check_linux_dependency(int index, const std::string &name) {
    const Library &lib = libraries[index];
    const std::string needer = shown(lib.rel);
    const std::string accept = "--allow-system " + name;
    if (name.find('/') != std::string::npos) {
      loaded.insert(name);
      if (!allowed(name))
        problems.push_back(needer + ": needs the library by the path '" + name +
                           "', which the user's machine may lack; link against it by its soname "
                           "instead, or pack with " +
                           accept + " if every user's system has it");
      return;
    }
    bool by_run_path = false;
    const std::string rel = payload_copy(index, name, &by_run_path);
    if (!rel.empty()) {
      const size_t before = libraries.size();
      load(rel, index, false);
      // Loaded ahead by its path, it stands in for the name only under its soname.
      if (libraries.size() > before && !by_run_path && libraries.back().elf.soname != name) {
        const std::string &soname = libraries.back().elf.soname;
        problems.push_back(shown(rel) + ": is needed as " + name + " by " + needer + ", but " +
                           (soname.empty() ? "has no soname" : "its soname is " + soname) +
                           ", so the loader does not take it for " + name +
                           "; carry the library whose soname is " + name);
      }
      return;
    }
    loaded.insert(name);
    if (is_linux_base_library(name) || allowed(name)) return;
    const std::string carried = carried_elsewhere(name);
    if (!carried.empty()) {
      problems.push_back(needer + ": needs " + name + ", which the directory carries as " +
                         display(carried) + ", where the launcher does not look; put it " +
                         beside_text(lib.rel));
      return;
    }
    const std::string copy = this_machines_copy(name);
    problems.push_back(
        needer + ": needs " + name +
        ", which the application directory does not carry and which not every Linux system has; " +
        (copy.empty() ? "put it " + beside_text(lib.rel)
                      : "copy " + copy + " into " + shown_dir(dir_of(lib.rel))) +
        ", or pack with " + accept + " to take it from the user's system");
  }

  // Windows: the launcher loads with the main library's directory and the top of the unpacked
  // directory as the places for its dependencies, then the system directory.
  void check_windows_dependency(int index, const std::string &name) {
    const Library &lib = libraries[index];
    for (const std::string &dir : {main_dir, std::string()}) {
      const std::string candidate = dir.empty() ? name : dir + "/" + name;
      if (packed.count(key(candidate))) {
        for (const std::string &r : rels)
          if (key(r) == key(candidate)) {
            load(r, index, false);
            return;
          }
      }
    }
    loaded.insert(key(name));
    if (is_windows_system_dll(name) || allowed(name)) return;
    const std::string carried = carried_elsewhere(name);
    const std::string beside =
        "beside the main library, in " + (main_dir.empty() ? display(app_dir) : shown(main_dir));
    if (!carried.empty())
      problems.push_back(shown(lib.rel) + ": needs " + name + ", which the directory carries as " +
                         display(carried) + ", where the loader does not look; put it " + beside);
    else
      problems.push_back(shown(lib.rel) + ": needs " + name +
                         ", which is neither in the application directory nor a DLL that Windows "
                         "provides; put it " +
                         beside);
  }

  void run(const std::vector<Entry> &entries) {
    for (const Entry &e : entries) {
      rels.push_back(e.rel);
      packed.insert(key(e.rel));
    }
    const std::string main_rel = entries.front().rel;
    main_dir = dir_of(main_rel);
    load(main_rel, -1, true);
    for (size_t i = 0; i < libraries.size(); ++i) {
      const LibraryChecks &checks = *describe(target).library_checks;
      const std::vector<std::string> needs = checks.needs(libraries[i]);
      for (const std::string &name : needs) {
        if (loaded.count(key(name))) continue;
        checks.check_dependency(*this, static_cast<int>(i), name);
      }
    }
  }
};

namespace {

bool read_linux_library(Checker &checker, Library &lib, bool main, ByteView file) {
  const std::string shown = checker.shown(lib.rel);
  const std::string what = main ? "main library" : "library";
  const FileKind kind = file_kind(file);
  if (kind != FileKind::Elf) {
    checker.problems.push_back(
        shown + ": " + what + " is " + kind_text(kind) + ", not a Linux shared library (ELF); " +
        (!main                  ? "the loader needs a 64-bit Linux shared library here"
         : kind == FileKind::Pe ? "build it for Linux, or pack with --target windows"
                                : "the main library must be a shared library "
                                  "that exports ombrix_main"));
    return false;
  }
  try {
    read_elf_library(file, &lib.elf);
  } catch (const Refusal &why) {
    checker.problems.push_back(shown + ": " + what + " " + why.what());
    return false;
  }
  if (main && !lib.elf.exports_entry) {
    std::string text = shown + ": main library ";
    if (lib.elf.entry_not_function)
      text += "exports ombrix_main, but not as a function";
    else if (!lib.elf.mangled_entry.empty())
      text += "exports ombrix_main only under its C++ name " + lib.elf.mangled_entry +
              ", which the launcher does not look up";
    else
      text += "exports no function ombrix_main, which the launcher calls";
    checker.problems.push_back(
        text + "; define it as extern \"C\" __attribute__((visibility(\"default\"))) "
               "int ombrix_main(int argc, char **argv, const char *library_path)");
  }
  return true;
}

bool read_windows_library(Checker &checker, Library &lib, bool main, ByteView file) {
  const std::string shown = checker.shown(lib.rel);
  const std::string what = main ? "main library" : "library";
  const FileKind kind = file_kind(file);
  if (kind != FileKind::Pe) {
    checker.problems.push_back(
        shown + ": " + what + " is " + kind_text(kind) + ", not a Windows DLL; " +
        (!main                   ? "the loader needs a 64-bit DLL here"
         : kind == FileKind::Elf ? "build it for Windows, or pack with --target linux"
                                 : "the main library must be a 64-bit DLL that "
                                   "exports the application entry as ordinal 1"));
    return false;
  }
  try {
    read_pe_library(file, &lib.pe);
  } catch (const Refusal &why) {
    checker.problems.push_back(shown + ": " + what + " " + why.what());
    return false;
  }
  const std::string remedy =
      "give the entry ordinal 1 without a name in a .def file (EXPORTS entry @1 NONAME)";
  if (main && !lib.pe.has_ordinal_1)
    checker.problems.push_back(shown +
                               ": main library has no export with ordinal 1, which the launcher "
                               "calls as the application entry; " +
                               remedy);
  else if (main && !lib.pe.ordinal_1_name.empty())
    checker.problems.push_back(shown + ": ordinal 1 is the export '" + lib.pe.ordinal_1_name +
                               "', which the launcher will call as the application entry; if "
                               "that is not the entry, " +
                               remedy + ", or pack with --no-check if it is");
  return true;
}

}  // namespace

const LibraryChecks LINUX_LIBRARY_CHECKS{
    read_linux_library,
    [](const Library &lib) -> const std::vector<std::string> & { return lib.elf.needed; },
    [](Checker &checker, int index, const std::string &name) {
      checker.check_linux_dependency(index, name);
    },
};

const LibraryChecks WINDOWS_LIBRARY_CHECKS{
    read_windows_library,
    [](const Library &lib) -> const std::vector<std::string> & { return lib.pe.imports; },
    [](Checker &checker, int index, const std::string &name) {
      checker.check_windows_dependency(index, name);
    },
};

std::vector<std::string> check_libraries(int app_fd, const std::string &app_dir,
                                         const std::vector<Entry> &entries, Target target,
                                         const std::vector<std::string> &allowed_system) {
  Checker checker{app_fd, app_dir, target, allowed_system, {}, {}, {}, {}, {}, {}};
  if (!entries.empty()) checker.run(entries);
  return checker.problems;
}

}  // namespace pack
