// ombrix-pack command line.
#include "pack.h"

#include "host.h"
#include "inspect.h"
#include "split.h"

#include "payload/embedded_record.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <zstd.h>

using namespace pack;

namespace {

// Level 12 packs a large application within seconds on a small machine; the levels from 17 on
// save little more for many times the time (docs/benchmarks.md).
constexpr int DEFAULT_LEVEL = 12;

const char *const USAGE =
    "usage: ombrix-pack [options] APP_DIR MAIN_LIBRARY -o OUTPUT\n"
    "       ombrix-pack --list EXECUTABLE\n"
    "       ombrix-pack --extract EXECUTABLE DIR\n";

void print_help() {
  std::printf(
      "%s"
      "\n"
      "Packs the application directory APP_DIR into one executable that unpacks it and\n"
      "runs MAIN_LIBRARY (a path relative to APP_DIR; it becomes the first payload entry).\n"
      "\n"
      "Options:\n"
      "  -o, --output FILE   the executable (or, with --blob-only, the payload blob) to write;\n"
      "                      it is written beside FILE under a temporary name and renamed at\n"
      "                      the end, so a failed run leaves no partial FILE\n"
      "  --target linux|windows\n"
      "                      the system the executable runs on (default: linux)\n"
      "  --level N           zstd compression level from 1 (fast) to %d (small), or a negative\n"
      "                      one down to %d for still faster (default: %d); 17 and above\n"
      "                      save 10 to 15 %% and take five to ten times as long\n"
      "  --threads N         compression worker threads, and the most threads the walk and\n"
      "                      the reading take; 0 does it all on the calling thread\n"
      "                      (default: the number of available processors)\n"
      "  --icon FILE         Windows only: use the .ico FILE as the application icon instead\n"
      "                      of the default one\n"
      "  --version-info KEY=VALUE\n"
      "                      Windows only, repeatable: a version resource entry; KEY is one of\n"
      "                      CompanyName, FileDescription, FileVersion, LegalCopyright,\n"
      "                      OriginalFilename, ProductName, ProductVersion; FileVersion and\n"
      "                      ProductVersion begin with up to four dotted numbers (1.2.3-beta)\n"
      "  --console           Windows only: a console program (default: a GUI program, which\n"
      "                      shows a failure to start in a message box when it has no console)\n"
      "  --keep-debug-info   keep the launcher's symbols and debug sections (default: stripped)\n"
      "  --cache             the executable unpacks once into the user's cache folder\n"
      "                      (<name>-<key>, from the output's name and the payload's digest)\n"
      "                      and later runs start from there without unpacking\n"
      "  --progress          while the executable unpacks for longer than half a second, show\n"
      "                      the progress: a Windows GUI program in a small window of its own\n"
      "                      (closing it stops the unpacking as Ctrl+C does), any other on\n"
      "                      one line on standard error when that is a terminal\n"
      "  --parallel-decode   compress the files as independent frames of up to 8 MiB, so that\n"
      "                      the executable decodes them on several threads at once: for\n"
      "                      large libraries (not with --blob-only)\n"
      "  --blob-only         write only the payload blob, do not link an executable\n"
      "  -v, --verbose       show which launcher image the executable is written from\n"
      "  -h, --help          show this help\n"
      "  --version           show the packer's version\n"
      "  --list EXECUTABLE   show what a packed executable of either target carries: a line\n"
      "                      with its target, run mode (temporary, or cached with the cache\n"
      "                      directory's name) and payload size (compressed stream and\n"
      "                      unpacked bytes), then each entry's size, a tab and its name with\n"
      "                      '/' separators, in payload order (the main library first)\n"
      "  --extract EXECUTABLE DIR\n"
      "                      write the packed files, byte for byte, into DIR, which must not\n"
      "                      exist or be empty; the tree is made beside DIR and moved into\n"
      "                      place once complete, so a failed run leaves DIR as it was\n"
      "  --exclude PATTERN   leave out the files and directories that PATTERN matches\n"
      "                      (repeatable): '*' matches any characters but '/', '?' one,\n"
      "                      '[abc]' one of a set, '**' any number of directories; a pattern\n"
      "                      without '/' matches a name at any depth ('*.pyc', '__pycache__'),\n"
      "                      one with '/' the path below APP_DIR ('docs/*.md', 'tests/**');\n"
      "                      a trailing '/' matches directories only\n"
      "  --no-check          pack even when the main library or a library it needs would\n"
      "                      fail to load or to start (wrong format, no entry, a dependency\n"
      "                      that the unpacked directory and the system do not provide)\n"
      "  --allow-system NAME take the library NAME from the user's system (repeatable): the\n"
      "                      check then accepts a dependency that the payload does not carry\n"
      "                      and that not every system has (Linux: beyond the C library, the\n"
      "                      compiler runtimes and the X11, GL and GLib base libraries)\n"
      "  --depfile FILE      write the packed files and directories as a Makefile rule of\n"
      "                      OUTPUT to FILE, so that build tools repack when one changes\n"
      "\n"
      "The output is the same, byte for byte, for the same input and options.\n"
      "The executable is written from a launcher image, with no compiler or other tool.\n"
      "Launcher images are read from <prefix>/lib/ombrix/<target>/, where <prefix> is the\n"
      "parent of the directory holding ombrix-pack.\n",
      USAGE, ZSTD_maxCLevel(), ZSTD_minCLevel(), DEFAULT_LEVEL);
}

// Leaves with status 2, which sets a wrong command line apart from the 1 that a failed run
// returns. Because it never returns, callers need no fallback value after it. It is called only
// while arguments are parsed, before run() has made any temporary file.
[[noreturn]] void usage_error(const std::string &message) {
  std::fprintf(stderr, "ombrix-pack: %s\n%sTry 'ombrix-pack --help' for more information.\n",
               message.c_str(), USAGE);
  std::exit(2);
}

// Accepts a decimal number only when the whole text is used up and the value lies in lo to hi,
// both included; otherwise it ends the program through usage_error().
int parse_int(const std::string &option, const std::string &text, int lo, int hi) {
  // strtol reports overflow through errno but does not clear it on success, so an old value would
  // make a good number look bad.
  errno = 0;
  char *end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // An empty text needs its own test, since strtol then stops at the terminating NUL just as it
  // does after a full number. For "12x" it stops at the x, and the text is refused.
  if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi)
    usage_error(option + " expects a number from " + std::to_string(lo) + " to " +
                std::to_string(hi) + ", not '" + text + "'");
  // The cast loses nothing, because v has been checked against two int bounds.
  return static_cast<int>(v);
}

struct Options {
  Target target = Target::Linux;
  int level = DEFAULT_LEVEL;
  int threads = -1;
  std::string icon;
  std::vector<std::string> version_info;  // KEY=VALUE, checked when the run starts
  bool console = false;
  bool keep_debug_info = false;
  bool blob_only = false;
  bool cache = false;
  bool progress = false;
  bool parallel_decode = false;
  bool verbose = false;
  bool no_check = false;
  std::vector<std::string> allowed_system;
  std::vector<std::string> excludes;
  std::string depfile;
  std::string app_dir, main_library, output;
  bool output_given = false;
  enum class Mode { Pack, List, Extract } mode = Mode::Pack;
  std::string executable, extract_dir;  // --list and --extract
};

// ---- The command line, in steps: each argument read by the rule of its option, then the
// arguments of the chosen mode checked together.

using ApplyOption = void (*)(Options &options, const std::string &value);

struct OptionRule {
  const char *name;
  const char *short_name;  // nullptr for none
  bool takes_value;
  ApplyOption apply;
};

// A value that a list option cannot do without.
void append_nonempty(std::vector<std::string> &list, const std::string &value, const char *option,
                     const char *what) {
  if (value.empty()) usage_error(std::string(option) + " expects " + what + ", not ''");
  list.push_back(value);
}

void choose_mode(Options &options, Options::Mode mode) {
  if (options.mode != Options::Mode::Pack) usage_error("give one of --list and --extract");
  options.mode = mode;
}

const OptionRule OPTION_RULES[] = {
    {"--help", "-h", false,
     [](Options &, const std::string &) {
       print_help();
       std::exit(0);
     }},
    {"--output", "-o", true,
     [](Options &o, const std::string &v) {
       o.output = v;
       o.output_given = true;
     }},
    {"--target", nullptr, true,
     [](Options &o, const std::string &v) {
       if (!target_named(v, &o.target))
         usage_error("--target expects linux or windows, not '" + v + "'");
     }},
    {"--level", nullptr, true,
     [](Options &o, const std::string &v) {
       o.level = parse_int("--level", v, ZSTD_minCLevel(), ZSTD_maxCLevel());
     }},
    {"--threads", nullptr, true,
     [](Options &o, const std::string &v) { o.threads = parse_int("--threads", v, 0, 1024); }},
    {"--icon", nullptr, true, [](Options &o, const std::string &v) { o.icon = v; }},
    {"--version-info", nullptr, true,
     [](Options &o, const std::string &v) { o.version_info.push_back(v); }},
    {"--console", nullptr, false, [](Options &o, const std::string &) { o.console = true; }},
    {"--keep-debug-info", nullptr, false,
     [](Options &o, const std::string &) { o.keep_debug_info = true; }},
    {"--cache", nullptr, false, [](Options &o, const std::string &) { o.cache = true; }},
    {"--progress", nullptr, false, [](Options &o, const std::string &) { o.progress = true; }},
    {"--parallel-decode", nullptr, false,
     [](Options &o, const std::string &) { o.parallel_decode = true; }},
    {"--blob-only", nullptr, false, [](Options &o, const std::string &) { o.blob_only = true; }},
    {"--verbose", "-v", false, [](Options &o, const std::string &) { o.verbose = true; }},
    {"--version", nullptr, false,
     [](Options &, const std::string &) {
       std::printf("ombrix-pack %s\n", OMBRIX_VERSION);
       std::exit(0);
     }},
    {"--exclude", nullptr, true,
     [](Options &o, const std::string &v) {
       append_nonempty(o.excludes, v, "--exclude", "a pattern");
     }},
    {"--list", nullptr, false,
     [](Options &o, const std::string &) { choose_mode(o, Options::Mode::List); }},
    {"--extract", nullptr, false,
     [](Options &o, const std::string &) { choose_mode(o, Options::Mode::Extract); }},
    {"--allow-system", nullptr, true,
     [](Options &o, const std::string &v) {
       append_nonempty(o.allowed_system, v, "--allow-system", "a library name");
     }},
    {"--no-check", nullptr, false, [](Options &o, const std::string &) { o.no_check = true; }},
    {"--depfile", nullptr, true,
     [](Options &o, const std::string &v) {
       if (v.empty()) usage_error("--depfile expects a file name, not ''");
       o.depfile = v;
     }},
};

const OptionRule *rule_named(const std::string &name) {
  for (const OptionRule &rule : OPTION_RULES)
    if (name == rule.name || (rule.short_name != nullptr && name == rule.short_name)) return &rule;
  return nullptr;
}

bool is_inspection_option(const std::string &name) {
  return name == "--list" || name == "--extract";
}

// Step 1: every argument, an option applied at once by its rule, or a positional one kept.
// Returns the last option given that only packing takes ("" for none).
std::string read_arguments(const std::vector<std::string> &argv, Options &options,
                           std::vector<std::string> &positional) {
  std::string packing_option;
  bool options_done = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string &arg = argv[i];
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    // --name=value gives the value inline.
    std::string name = arg, value;
    const size_t eq = arg.find('=');
    const bool inline_value = arg.compare(0, 2, "--") == 0 && eq != std::string::npos;
    if (inline_value) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (!is_inspection_option(name)) packing_option = name;
    const OptionRule *rule = rule_named(name);
    if (rule == nullptr) usage_error("unknown option '" + arg + "'");
    if (!rule->takes_value && inline_value) usage_error("option " + name + " takes no value");
    if (rule->takes_value && !inline_value) {
      if (i + 1 >= argv.size()) usage_error("option " + name + " needs a value");
      value = argv[++i];
    }
    rule->apply(options, value);
  }
  return packing_option;
}

// Step 2 for --list and --extract: no packing option, and the executable (and DIR).
void check_inspection_arguments(Options &options, const std::vector<std::string> &positional,
                                const std::string &packing_option) {
  const bool list = options.mode == Options::Mode::List;
  if (!packing_option.empty())
    usage_error(packing_option + " does not apply to " + (list ? "--list" : "--extract"));
  if (positional.size() != (list ? 1u : 2u))
    usage_error(list ? "--list takes one executable" : "--extract takes an executable and DIR");
  options.executable = host_internal_path(positional[0]);
  if (!list) options.extract_dir = host_internal_path(positional[1]);
  if (!list && options.extract_dir.empty()) usage_error("--extract expects a directory, not ''");
}

// Step 2 for packing: APP_DIR, MAIN_LIBRARY and the output, and options that the target or
// --blob-only leave nothing to apply to.
void check_packing_arguments(Options &options, const std::vector<std::string> &positional) {
  if (positional.size() != 2)
    usage_error(positional.size() < 2 ? "APP_DIR and MAIN_LIBRARY are required"
                                      : "too many arguments: '" + positional[2] + "'");
  if (!options.output_given || options.output.empty())
    usage_error("no output file given (-o OUTPUT)");
  const bool has_resources = describe(options.target).has_resources;
  if (!options.icon.empty() && !has_resources)
    usage_error("--icon applies to --target windows only");
  if (!options.icon.empty() && options.blob_only)
    usage_error("--icon cannot be combined with --blob-only");
  for (const auto &[given, option] :
       {std::pair<bool, const char *>{!options.version_info.empty(), "--version-info"},
        {options.console, "--console"}}) {
    if (given && !has_resources)
      usage_error(std::string(option) + " applies to --target windows only");
    if (given && options.blob_only)
      usage_error(std::string(option) + " cannot be combined with --blob-only");
  }
  for (const auto &[given, option] :
       {std::pair<bool, const char *>{options.keep_debug_info, "--keep-debug-info"},
        {options.cache, "--cache"},
        {options.progress, "--progress"},
        {options.parallel_decode, "--parallel-decode"}})
    if (given && options.blob_only)
      usage_error(std::string(option) + " cannot be combined with --blob-only");
  // Paths in the packer's own form; patterns and values stay as they were given.
  options.app_dir = host_internal_path(positional[0]);
  options.main_library = host_internal_path(positional[1]);
  options.output = host_internal_path(options.output);
  options.icon = host_internal_path(options.icon);
  options.depfile = host_internal_path(options.depfile);
}

Options parse_args(const std::vector<std::string> &argv) {
  Options options;
  std::vector<std::string> positional;
  const std::string packing_option = read_arguments(argv, options, positional);
  if (options.mode == Options::Mode::Pack)
    check_packing_arguments(options, positional);
  else
    check_inspection_arguments(options, positional, packing_option);
  return options;
}

// Puts the current directory in front of a relative path. It does not resolve links or ".."
// components; real_path() is there for that.
std::string absolute(const std::string &path) {
  if (host_is_absolute(path)) return path;
  const std::string cwd = host_current_dir();
  if (cwd.empty()) throw PackError("cannot determine the current directory: " + errno_text(errno));
  return join_path(cwd, path);
}

std::string real_path(const std::string &path) { return host_real_path(path); }

// Compares text only, so both paths must already be real paths. The added slash keeps siblings
// apart: "/srv/app2" is not below "/srv/app", because its ninth character is '2' and not '/'.
bool is_at_or_below(const std::string &dir, const std::string &top) {
  return dir == top || dir.compare(0, top.size() + 1, top + "/") == 0;
}

// The output must not land where the walk reads: a second run would pack the first one's result.
void check_output(const Options &options, const std::string &output_abs) {
  NodeInfo st;
  // Links are followed, so a link to a directory is refused as well.
  if (host_stat(output_abs, true, &st) && st.kind == NodeKind::Directory)
    throw PackError(display(options.output) + ": is a directory");
  // The parent is resolved instead of the output, which need not exist yet. Resolving it also
  // reveals a link that leads back into the application directory.
  const std::string out_dir = real_path(parent_dir(output_abs));
  if (out_dir.empty())
    throw PackError(display(options.output) +
                    ": output directory cannot be used: " + errno_text(errno));
  const std::string app = real_path(options.app_dir);
  // An empty app means the directory could not be resolved. That is not reported here, because
  // run() opens the directory later and gives the reason then.
  if (!app.empty() && is_at_or_below(out_dir, app))
    throw PackError(display(options.output) + ": output lies inside the application directory " +
                    display(options.app_dir));
  // Nor the depfile: the next run would pack it.
  if (options.depfile.empty() || app.empty()) return;
  const std::string depfile_dir = real_path(parent_dir(absolute(options.depfile)));
  if (is_at_or_below(depfile_dir, app))
    throw PackError(display(options.depfile) + ": depfile lies inside the application directory " +
                    display(options.app_dir) + "; write it elsewhere (--depfile)");
}

// Identifies a file by what it is and not by its path, so hard links and different spellings
// compare equal. Both numbers are needed, since an inode number is unique only within its device.
struct FileId {
  uint64_t device = 0, inode = 0;
  bool operator==(const FileId &other) const {
    return device == other.device && inode == other.inode;
  }
};

// With follow false, a link gives its own identity, otherwise that of its target. On failure *id
// keeps its old value, so callers must test the result before using it.
bool file_id(const std::string &path, bool follow, FileId *id) {
  NodeInfo st;
  if (!host_stat(path, follow, &st)) return false;
  *id = FileId{st.device, st.inode};
  return true;
}

// Replacing an input with the output would destroy it (the icon, a file of the application
// outside its directory through a link) or break every later run (the packer, the launcher
// archives), so an output that is, or leads to, one of them is refused.
void check_output_is_no_input(const Options &options, const std::string &output_abs,
                              const WalkResult &walk, const BuildPlan &plan) {
  // The output is looked at in two ways: as the directory entry itself, and as the file it leads
  // to. If out.exe is a link to app.ico, only the second identity matches the icon.
  FileId as_named, as_followed;
  const bool named = file_id(output_abs, false, &as_named);
  const bool followed = file_id(output_abs, true, &as_followed);
  // Nothing exists at that path, so no input can be overwritten. A dangling link passes this test
  // through named and is still compared as itself.
  if (!named && !followed) return;
  const auto is = [&](const FileId &input) {
    // The flags keep an identity that was never filled in, still zero in both fields, out of the
    // comparison.
    return (named && as_named == input) || (followed && as_followed == input);
  };
  const std::string remedy = "; choose another output file (-o)";
  const std::string shown = display(options.output);
  FileId input;
  // The walk has already recorded device and inode for each entry, so no file has to be looked up
  // again here.
  for (const Entry &e : walk.entries)
    if (is(FileId{e.device, e.inode}))
      throw PackError(shown + ": is the application's file " +
                      display(join_path(options.app_dir, e.rel)) + ", which this run packs" +
                      remedy);
  // The order within the condition matters: input is shared by the checks below, and is() may read
  // it only after file_id() has filled it for this path.
  if (!options.icon.empty() && file_id(options.icon, true, &input) && is(input))
    throw PackError(shown + ": is the icon file given with --icon " + display(options.icon) +
                    remedy);
  const std::string self = host_self_exe_path();
  if (!self.empty() && file_id(self, true, &input) && is(input))
    throw PackError(shown + ": is ombrix-pack itself (" + display(self_exe_path()) + ")" + remedy);
  for (const std::string &archive : plan.link_inputs)
    if (file_id(archive, true, &input) && is(input))
      throw PackError(shown + ": is " + display(archive) + ", which the executable is made from" +
                      remedy);
}

// A path without "." components, repeated or trailing slashes ("/" stays "/").
std::string lexical_normal(const std::string &path) {
  // Every kept part gets a leading slash, so "/srv//./app/" becomes "/srv/app". A relative path
  // would come out absolute, so callers pass absolute ones. A ".." stays, because what it leads to
  // depends on links that the text does not show.
  std::string out;
  for (const std::string &part : split_at(path, '/'))
    if (!part.empty() && part != ".") out += "/" + part;
  return out.empty() ? "/" : out;
}

// A main library given by an absolute path inside the application directory, as the path
// below it; anything else is left for the walk to judge.
std::string main_library_below(const std::string &app_dir, const std::string &main) {
  // Tries the cheap text comparison first and asks the file system only when that fails. If
  // neither finds the library below the directory, the path is returned unchanged.
  if (!host_is_absolute(main)) return main;
  const std::string app = lexical_normal(absolute(app_dir));
  const std::string lib = lexical_normal(main);
  // The root already ends in a slash; adding another would give "//", which no normalized path
  // begins with.
  const std::string app_prefix = app == "/" ? "/" : app + "/";
  // The size test demands at least one character after the prefix, so the result is never empty.
  // With "/srv/app" and "/srv/app/bin/libx.so" it is "bin/libx.so".
  if (lib.size() > app_prefix.size() && lib.compare(0, app_prefix.size(), app_prefix) == 0)
    return lib.substr(app_prefix.size());
  // The same directory reached through links, or with ".." on the way.
  const std::string real_app = real_path(app_dir);
  // Only the parent is resolved. If the library is itself a link, it keeps the name it has inside
  // the application directory instead of that of its target.
  const std::string real_parent = real_path(parent_dir(lib));
  const std::string name = lib.substr(lib.rfind('/') + 1);
  if (real_app.empty() || real_parent.empty()) return main;
  if (real_parent == real_app) return name;
  const std::string real_prefix = real_app == "/" ? "/" : real_app + "/";
  // A real parent of "/srv/app/bin" below "/srv/app" gives "bin", to which the name is added
  // again.
  if (real_parent.compare(0, real_prefix.size(), real_prefix) == 0)
    return real_parent.substr(real_prefix.size()) + "/" + name;
  return main;
}

// A path as a Makefile rule names it; false for one that no rule can hold.
bool make_escape(const std::string &path, std::string *out) {
  // Appends to *out instead of replacing it, so depfile_text() can build the whole rule in one
  // string. On false a part of the path has already been appended, and the caller must give up
  // that text.
  for (char c : path) {
    if (c == '\n' || c == '\r') return false;
    if (c == ' ' || c == '\t' || c == '#') *out += '\\';
    if (c == '$') *out += '$';
    *out += c;
  }
  return true;
}

// The depfile: the output depends on every packed file, on every directory walked (an added or
// removed file changes its directory) and on the icon.
std::string depfile_text(const Options &options, const WalkResult &walk) {
  // The inputs are made absolute, so they hold whatever directory the build tool runs in. The
  // target below is left relative if it was given so, since make matches target names by their
  // text.
  const std::string app = absolute(options.app_dir);
  std::vector<std::string> inputs;
  // An empty name in walk.dirs stands for the application directory itself.
  for (const std::string &dir : walk.dirs)
    inputs.push_back(dir.empty() ? app : join_path(app, dir));
  for (const Entry &e : walk.entries) inputs.push_back(join_path(app, e.rel));
  if (!options.icon.empty()) inputs.push_back(absolute(options.icon));
  std::string text;
  if (!make_escape(options.output, &text))
    throw PackError(display(options.output) + ": cannot be named in a depfile (--depfile)");
  text += ":";
  for (const std::string &input : inputs) {
    // Each input goes on a line of its own, and the backslash before the line break continues the
    // rule.
    text += " \\\n  ";
    if (!make_escape(input, &text))
      throw PackError(display(input) +
                      ": a name with a line break cannot be written to a depfile (--depfile)");
  }
  return text + "\n";
}

// One line about what was packed, for every run, also without a terminal.
void print_summary(const Options &options, const std::string &output_abs, const WalkResult &walk,
                   std::chrono::steady_clock::time_point started) {
  uint64_t in = 0;
  for (const Entry &e : walk.entries) in += e.size;
  NodeInfo st;
  // The size is read from the finished file, so it includes the launcher as well as the payload.
  // If the file cannot be looked up, 0 is shown instead of failing a run that has already
  // succeeded.
  const uint64_t out = host_stat(output_abs, true, &st) ? st.size : 0;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char ratio[32] = "-";
  // Without input bytes the ratio stays "-", which avoids a division by zero. The factor 100.0
  // makes the calculation floating point: 50 bytes out of 200 give "25.0 %".
  if (in > 0) std::snprintf(ratio, sizeof ratio, "%.1f %%", 100.0 * out / in);
  std::printf("ombrix-pack: %s: %zu file%s, %llu bytes in, %llu bytes out (%s), %.2f s\n",
              display(options.output).c_str(), walk.entries.size(),
              walk.entries.size() == 1 ? "" : "s", static_cast<unsigned long long>(in),
              static_cast<unsigned long long>(out), ratio, seconds);
  std::fflush(stdout);
}

// Writes the depfile and the summary once the output is in place.
int finish_run(const Options &options, const std::string &output_abs, const WalkResult &walk,
               const std::string &depfile, std::chrono::steady_clock::time_point started) {
  // The text was made before the output was written, so only writing this file can still fail
  // here.
  if (!options.depfile.empty()) write_text_file(options.depfile, depfile);
  print_summary(options, output_abs, walk, started);
  return 0;
}

// A system that starts a program only by a name of its own form: the output is warned about.
void warn_about_output_name(const Options &options) {
  const std::string suffix = describe(options.target).program_suffix;
  if (suffix.empty() || options.blob_only) return;
  const std::string &out = options.output;
  std::string tail = out.size() >= suffix.size() ? out.substr(out.size() - suffix.size()) : "";
  for (char &c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (tail != suffix)
    std::fprintf(stderr,
                 "ombrix-pack: warning: %s: the name of a Windows executable does not end in "
                 ".exe, so Windows will not start it by that name (rename it, or -o %s.exe)\n",
                 display(out).c_str(), display(out).c_str());
}

int run(const Options &options) {
  if (options.mode == Options::Mode::List) {
    list_executable(options.executable);
    return 0;
  }
  if (options.mode == Options::Mode::Extract) {
    extract_executable(options.executable, options.extract_dir);
    return 0;
  }
  const auto started = std::chrono::steady_clock::now();
  const std::string output_abs = absolute(options.output);
  check_output(options, output_abs);
  warn_about_output_name(options);
  // Tools and archives are checked before the walk so that a missing one costs nothing.
  BuildPlan plan;
  if (!options.blob_only) {
    ExecutableOptions executable;
    executable.icon = options.icon;
    executable.version_info = parse_version_info(options.version_info);
    executable.console = options.console;
    executable.keep_debug_info = options.keep_debug_info;
    plan = plan_build(options.target, executable, options.verbose);
  }
  if (options.cache) plan.cache_name = cache_name_of(options.output, options.target);
  if (options.progress) plan.record_flags |= EMBEDDED_RECORD_FLAG_PROGRESS;

  const HostHandle app(host_open_dir(options.app_dir));
  const int app_fd = app.get();
  if (!app.is_open())
    throw PackError(display(options.app_dir) +
                    ": application directory cannot be opened: " + errno_text(errno));
  ThreadBudget threads;
  threads.limit = options.threads;
  threads.processors = host_processor_count();
  WalkResult walk = walk_app_dir(app_fd, options.app_dir,
                                 main_library_below(options.app_dir, options.main_library),
                                 options.target, options.excludes, threads);
  if (walk.problems.empty()) {
    const size_t shown = std::min<size_t>(walk.warnings.size(), 50);
    for (size_t i = 0; i < shown; ++i)
      std::fprintf(stderr, "ombrix-pack: warning: %s\n", walk.warnings[i].c_str());
    if (walk.warnings.size() > shown)
      std::fprintf(stderr, "ombrix-pack: warning: ... and %zu more\n",
                   walk.warnings.size() - shown);
  }
  if (!walk.problems.empty()) {
    const size_t shown = std::min<size_t>(walk.problems.size(), 50);
    for (size_t i = 0; i < shown; ++i)
      std::fprintf(stderr, "ombrix-pack: %s\n", walk.problems[i].c_str());
    if (walk.problems.size() > shown)
      std::fprintf(stderr, "ombrix-pack: ... and %zu more\n", walk.problems.size() - shown);
    std::fprintf(stderr, "ombrix-pack: nothing written: %zu file(s) cannot be packed\n",
                 walk.problems.size());
    return 1;
  }
  if (!options.no_check) {
    const std::vector<std::string> problems = check_libraries(
        app_fd, options.app_dir, walk.entries, options.target, options.allowed_system);
    for (const std::string &problem : problems)
      std::fprintf(stderr, "ombrix-pack: %s\n", problem.c_str());
    if (!problems.empty()) {
      std::fprintf(stderr,
                   "ombrix-pack: nothing written: %zu problem(s) with the main library or the "
                   "libraries it needs (--no-check packs anyway)\n",
                   problems.size());
      return 1;
    }
  }
  check_output_is_no_input(options, output_abs, walk, plan);
  const std::string depfile = options.depfile.empty() ? "" : depfile_text(options, walk);

  CompressOptions compression;
  compression.level = options.level;
  compression.threads = threads;
  compression.progress = host_stderr_is_terminal();
  compression.parallel_decode = options.parallel_decode;

  OutputTemp temp_out = make_output_temp(output_abs);
  const int fd = temp_out.file.get();
  const std::string &shown = temp_out.shown;
  const auto write_payload = [&] {
    return write_blob(fd, shown, app_fd, options.app_dir, walk.entries, compression);
  };
  if (options.blob_only)
    write_payload();
  else
    describe(options.target).write_executable(plan, fd, shown, write_payload);
  finish_output(temp_out, output_abs, options.blob_only ? data_file_mode() : 0755);
  return finish_run(options, output_abs, walk, depfile, started);
}

}  // namespace

int main(int argc, char **argv) {
  host_prepare_streams();
  // Stands outside the try block, as a wrong command line does not throw but exits through
  // usage_error() with status 2.
  const Options options = parse_args(host_arguments(argc, argv));
  // Comes before run(), which is where the temporary output is made.
  install_signal_cleanup();
  int rc;
  try {
    rc = run(options);
  } catch (const PackError &e) {
    // Both handlers print the same form and give status 1, so an error from the standard library,
    // such as failed memory allocation, also ends with a message instead of an abort.
    std::fprintf(stderr, "ombrix-pack: %s\n", e.what());
    rc = 1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "ombrix-pack: %s\n", e.what());
    rc = 1;
  }
  // Reached after success, after a returned 1 and after either handler, so run() needs no cleanup
  // of its own on its early returns.
  remove_temporaries();
  return rc;
}
