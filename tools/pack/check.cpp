// Checks at packing time of what would otherwise fail only on the user's machine: the main
// library must be a library of the target's format with the entry the launcher calls, and every
// library it pulls in must be found where the target's loader will look in the unpacked
// directory, or be one that the system provides.
#include "library_format.h"
#include "pack.h"

#include "host.h"
#include "split.h"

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
    const int fd = open_below(app_fd, rel);
    NodeInfo st;
    if (fd < 0 || !host_fstat(fd, &st)) {
      error = errno_text(errno);
      if (fd >= 0) host_close(fd);
      return;
    }
    length = static_cast<size_t>(st.size);
    if (length > 0) {
      base = host_map(fd, length);
      if (!base) {
        error = errno_text(errno);
        length = 0;
      }
    }
    host_close(fd);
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

// How to reach `to` (a directory below the top) from `from`, as a run path entry.
std::string origin_path(const std::string &from, const std::string &to) {
  std::string up = "$ORIGIN";
  std::string f = from, t = to;
  while (!f.empty()) {
    if (t == f || t.compare(0, f.size() + 1, f + "/") == 0) break;
    f = dir_of(f);
    up += "/..";
  }
  const std::string rest = f.empty() ? t : t.substr(std::min(t.size(), f.size() + 1));
  return rest.empty() ? up : up + "/" + rest;
}

// ---- Windows -------------------------------------------------------------------------------

// DLLs that every supported Windows (7 and later) has in its system directory, that mingw-w64
// and MSVC programs import, and that no application carries. The C++ runtimes of the compilers
// (vcruntime140, msvcp140, libstdc++-6, libgcc_s_seh-1, libwinpthread-1) are not among them:
// they must travel with the application.
const char *const WINDOWS_SYSTEM_DLLS[] = {
    "advapi32", "avrt",        "bcrypt",    "cfgmgr32", "comctl32",       "comdlg32",
    "credui",   "crypt32",     "cryptbase", "cryptui",  "d2d1",           "d3d10",
    "d3d10_1",  "d3d11",       "d3d12",     "d3d9",     "d3dcompiler_47", "dbghelp",
    "ddraw",    "dinput8",     "dnsapi",    "dsound",   "dwmapi",         "dwrite",
    "dxgi",     "dxva2",       "gdi32",     "gdiplus",  "glu32",          "hid",
    "imagehlp", "imm32",       "iphlpapi",  "kernel32", "kernelbase",     "mf",
    "mfplat",   "mfreadwrite", "mpr",       "msacm32",  "msimg32",        "msvcrt",
    "mswsock",  "ncrypt",      "netapi32",  "normaliz", "ntdll",          "odbc32",
    "ole32",    "oleacc",      "oleaut32",  "opengl32", "powrprof",       "propsys",
    "psapi",    "rpcrt4",      "secur32",   "setupapi", "shcore",         "shell32",
    "shfolder", "shlwapi",     "sspicli",   "ucrtbase", "urlmon",         "user32",
    "userenv",  "usp10",       "uxtheme",   "version",  "wevtapi",        "windowscodecs",
    "winhttp",  "wininet",     "winmm",     "winspool", "winusb",         "wintrust",
    "wldap32",  "ws2_32",      "wsock32",   "wtsapi32", "xinput1_4",      "xinput9_1_0",
};

bool is_windows_system_dll(const std::string &name) {
  const std::string lower = ascii_lower(name);
  // API set names, resolved by the loader itself to whatever DLL implements them.
  if (lower.compare(0, 7, "api-ms-") == 0 || lower.compare(0, 7, "ext-ms-") == 0) return true;
  const size_t dot = lower.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string stem = lower.substr(0, dot), suffix = lower.substr(dot);
  if (suffix != ".dll" && !(stem == "winspool" && suffix == ".drv")) return false;
  for (const char *system : WINDOWS_SYSTEM_DLLS)
    if (stem == system) return true;
  return false;
}

// ---- Linux ---------------------------------------------------------------------------------

// Libraries that every glibc-based Linux system has, for a packer that cannot look at a Linux
// system's loader directories because it runs on another system.
const char *const GLIBC_SYSTEM_LIBRARIES[] = {
    "ld-linux-x86-64.so.2", "libc.so.6",      "libm.so.6",      "libdl.so.2",
    "libpthread.so.0",      "librt.so.1",     "libresolv.so.2", "libutil.so.1",
    "libgcc_s.so.1",        "libstdc++.so.6", "libz.so.1",
};

// Where this system's loader finds libraries of its own: the directories of /etc/ld.so.conf
// (which ldconfig puts in its cache) and the loader's built-in ones, multiarch included.
const std::vector<std::string> &linux_system_dirs() {
  static const std::vector<std::string> dirs = host_linux_library_dirs();
  return dirs;
}

bool in_linux_system_dirs(const std::string &name) {
  if (linux_system_dirs().empty())
    return std::find(std::begin(GLIBC_SYSTEM_LIBRARIES), std::end(GLIBC_SYSTEM_LIBRARIES), name) !=
           std::end(GLIBC_SYSTEM_LIBRARIES);
  for (const std::string &dir : linux_system_dirs())
    if (is_regular_file(dir + "/" + name)) return true;
  return false;
}

bool is_linux_system_dir(const std::string &dir) {
  const auto &dirs = linux_system_dirs();
  return std::find(dirs.begin(), dirs.end(), dir) != dirs.end();
}

// ---- the walk over the libraries -------------------------------------------------------------

struct Library {
  std::string rel;
  int loader = -1;  // index of the library whose dependency brought it in
  ElfLibrary elf;
  PeLibrary pe;
};

struct Checker {
  int app_fd;
  std::string app_dir;
  Target target;
  std::set<std::string> packed;    // rel of every entry (Windows: lower case)
  std::vector<std::string> rels;   // rel of every entry, in table order
  std::vector<Library> libraries;  // breadth first, as the loader maps them
  std::set<std::string> loaded;    // names that a later dependency matches (Windows: lower case)
  std::vector<std::string> problems;

  std::string shown(const std::string &rel) const { return display(join_path(app_dir, rel)); }
  std::string key(const std::string &rel) const {
    return target == Target::Windows ? ascii_lower(rel) : rel;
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
    const std::string what = main ? "main library" : "library";
    const FileKind kind = file_kind(file.view);
    const std::string kind_text = kind == FileKind::Elf      ? "a Linux library (ELF)"
                                  : kind == FileKind::Pe     ? "a Windows DLL"
                                  : kind == FileKind::Script ? "a script"
                                  : kind == FileKind::Empty  ? "empty"
                                                             : "neither an ELF nor a PE file";
    if (target == Target::Linux) {
      if (kind != FileKind::Elf) {
        problems.push_back(shown(lib.rel) + ": " + what + " is " + kind_text +
                           ", not a Linux shared library (ELF); " +
                           (!main ? "the loader needs a 64-bit Linux shared library here"
                            : kind == FileKind::Pe
                                ? "build it for Linux, or pack with --target windows"
                                : "the main library must be a shared library "
                                  "that exports ombrix_main"));
        return false;
      }
      const std::string why = read_elf_library(file.view, &lib.elf);
      if (!why.empty()) {
        problems.push_back(shown(lib.rel) + ": " + what + " " + why);
        return false;
      }
      if (main && !lib.elf.exports_entry) {
        std::string text = shown(lib.rel) + ": main library ";
        if (lib.elf.entry_not_function)
          text += "exports ombrix_main, but not as a function";
        else if (!lib.elf.mangled_entry.empty())
          text += "exports ombrix_main only under its C++ name " + lib.elf.mangled_entry +
                  ", which the launcher does not look up";
        else
          text += "exports no function ombrix_main, which the launcher calls";
        problems.push_back(text +
                           "; define it as extern \"C\" __attribute__((visibility(\"default\"))) "
                           "int ombrix_main(int argc, char **argv, const char *library_path)");
      }
      return true;
    }
    if (kind != FileKind::Pe) {
      problems.push_back(
          shown(lib.rel) + ": " + what + " is " + kind_text + ", not a Windows DLL; " +
          (!main                   ? "the loader needs a 64-bit DLL here"
           : kind == FileKind::Elf ? "build it for Windows, or pack with --target linux"
                                   : "the main library must be a 64-bit DLL that "
                                     "exports the application entry as ordinal 1"));
      return false;
    }
    const std::string why = read_pe_library(file.view, &lib.pe);
    if (!why.empty()) {
      problems.push_back(shown(lib.rel) + ": " + what + " " + why);
      return false;
    }
    const std::string remedy =
        "give the entry ordinal 1 without a name in a .def file (EXPORTS entry @1 NONAME)";
    if (main && !lib.pe.has_ordinal_1)
      problems.push_back(shown(lib.rel) +
                         ": main library has no export with ordinal 1, which the launcher calls "
                         "as the application entry; " +
                         remedy);
    else if (main && !lib.pe.ordinal_1_name.empty())
      problems.push_back(shown(lib.rel) + ": ordinal 1 is the export '" + lib.pe.ordinal_1_name +
                         "', which the launcher will call as the application entry; if that is "
                         "not the entry, " +
                         remedy + ", or pack with --no-check if it is");
    return true;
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

  // Linux: where the dependency `name` of the library at index comes from. Returns true when
  // it is found; *rel is then set when the directory carries it (else it is the system's).
  bool resolve_linux(int index, const std::string &name, std::string *rel) {
    rel->clear();
    for (const auto &entry : search_path(index)) {
      std::string dir = entry.first;
      for (const char *origin : {"$ORIGIN", "${ORIGIN}"}) {
        const std::string token = origin;
        if (dir.compare(0, token.size(), token) == 0 &&
            (dir.size() == token.size() || dir[token.size()] == '/')) {
          std::string found;
          if (join_inside(entry.second,
                          dir.substr(std::min(dir.size(), token.size() + 1)) + "/" + name,
                          &found) &&
              packed.count(found)) {
            *rel = found;
            return true;
          }
          dir.clear();
        }
      }
      // An absolute directory reaches only what is there on every machine: the system's own.
      if (!dir.empty() && dir[0] == '/' && is_linux_system_dir(dir) &&
          is_regular_file(dir + "/" + name))
        return true;
    }
    return in_linux_system_dirs(name);
  }

  void check_linux_dependency(int index, const std::string &name) {
    const Library &lib = libraries[index];
    const std::string needer = shown(lib.rel);
    if (name.find('/') != std::string::npos) {
      if (name[0] != '/' || !is_regular_file(name))
        problems.push_back(needer + ": needs the library by the path '" + name +
                           "', which the loader will not find on the user's machine; link "
                           "against it by its soname instead");
      return;
    }
    std::string rel;
    const bool found = resolve_linux(index, name, &rel);
    const std::string carried = carried_elsewhere(name);
    if (found && !rel.empty()) {
      load(rel, index, false);
      return;
    }
    loaded.insert(name);
    if (!carried.empty()) {
      const std::string path = origin_path(dir_of(lib.rel), dir_of(carried));
      std::string run_path;
      for (const std::string &d : lib.elf.has_runpath ? lib.elf.runpath : lib.elf.rpath)
        run_path += (run_path.empty() ? "" : ":") + d;
      problems.push_back(needer + ": needs " + name + ", which the directory carries as " +
                         display(carried) + ", but " + base_of(lib.rel) + "'s run path (" +
                         (run_path.empty() ? "none" : "'" + run_path + "'") +
                         ") does not lead there, so the loader " +
                         (found ? "takes this machine's own copy, which the user's may lack"
                                : "will not find it") +
                         "; link " + base_of(lib.rel) + " with -Wl,-rpath,'" + path + "'");
      return;
    }
    if (!found)
      problems.push_back(needer + ": needs " + name +
                         ", which is neither in the application directory nor a system library; "
                         "put it in the directory and give " +
                         base_of(lib.rel) + " a run path that leads there (-Wl,-rpath,'$ORIGIN')");
  }

  // Windows: the launcher loads with the main library's directory and the top of the unpacked
  // directory as the places for its dependencies, then the system directory.
  void check_windows_dependency(int index, const std::string &name, const std::string &main_dir) {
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
    if (is_windows_system_dll(name)) return;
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
    load(main_rel, -1, true);
    for (size_t i = 0; i < libraries.size(); ++i) {
      const std::vector<std::string> needs =
          target == Target::Linux ? libraries[i].elf.needed : libraries[i].pe.imports;
      for (const std::string &name : needs) {
        if (loaded.count(target == Target::Windows ? ascii_lower(name) : name)) continue;
        if (target == Target::Linux)
          check_linux_dependency(static_cast<int>(i), name);
        else
          check_windows_dependency(static_cast<int>(i), name, dir_of(main_rel));
      }
    }
  }
};

}  // namespace

std::vector<std::string> check_libraries(int app_fd, const std::string &app_dir,
                                         const std::vector<Entry> &entries, Target target) {
  Checker checker{app_fd, app_dir, target, {}, {}, {}, {}, {}};
  if (!entries.empty()) checker.run(entries);
  return checker.problems;
}

}  // namespace pack
