// Benchmarks the single-file executable against what users would pick instead, all measured in
// the same run on the same corpus and file system, and writes one Markdown table per target
// (Linux natively, Windows under Wine) with the machine it ran on: to standard output, to
// build/bench/report*.md, and into the generated sections of docs/benchmarks.md.
//
// bench/run.sh installs the peers, builds the project and these programs, starts the Wine server
// and then runs this program; `ombrix-bench --help` lists the options.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <tuple>

#include "base/run_directory_name.h"
#include "bench/bench.h"

namespace bench {
namespace {

// Printed by parse_options() for -h and --help. The defaults in the text are typed by hand: 5, 3,
// 3 and 3 repeat the initial values in Options, so a change of one needs a change of the other.
// The same holds for the file counts of the trees, which are set further down.
const char USAGE[] = R"(usage: bench/run.sh [options]
  --reps N         repetitions of each launch and extraction (default 5; BENCH_REPS)
  --pack-reps N    repetitions of each packing run (default 3; BENCH_PACK_REPS)
  --level N        zstd level for the packer and its peers (default: the packer's default)
  --threads N      compression threads for both (default: nproc; BENCH_THREADS)
  --cpus LIST      run everything on these CPUs only (taskset list, e.g. 0,1 for two cores)
  --linux-only     skip the Windows target
  --no-trees       skip the rows of other trees (real ones the machine has or can fetch,
                   and the scaling pair of 1,000 and 100,000 small files)
  --tree-reps N    repetitions for those rows and the first start's (default 3; BENCH_TREE_REPS)
  --profile        also profile the Linux unpacking (bench/profile.sh) afterwards
  --warm-runs N    warm runs of the cached mode per repetition, each beside a run of the
                   ordinary executable (default 3; BENCH_WARM_RUNS)
  --cached-only    only the cached mode's rows and the ordinary executable they compare
                   with (both targets unless --linux-only): a minute instead of several
  --in-use-only    only the sweep's question which directories a process runs from (16
                   directories, 300 sleeping processes of the user), in seconds
  --progress-only  only the cost of --progress: the corpus unpacked with and without it
                   (Linux: standard error a file, and a terminal made by script(1); Windows:
                   the GUI program's window), both targets unless --linux-only
  --first-start-only
                   only the first start on four cores: 100,000 small files, 166 MB of
                   libraries, the warm cached start, peak memory at 300,000 files, the packer
                   (a few minutes); also part of the whole run unless --no-first-start
  --no-first-start skip those rows in the whole run
  --no-docs        leave docs/benchmarks.md as it is

The corpus (977 files, about 130 MB, shaped like a packaged desktop application) is generated
once into build/bench/corpus-<hash of its generator>/ and reused; so are the trees of the other
rows (build/bench/trees-<hash>/, build/bench/first-start-<hash>/). Every extraction goes to
build/bench/tmp/ (one file system for all tools) and is removed before the next one.
)";

// What main() measures. Each value but whole has a branch of its own there, which writes one
// report and returns; whole falls through to the full sequence. parse_options() also switches the
// other trees off for every value but whole.
enum class Mode { whole, cached_only, in_use_only, progress_only, first_start_only };

// The settings of one run. Two of them have a "not given" value that Benchmark::main() replaces
// before anything is measured: threads 0 becomes the number of CPUs the process may use, and an
// empty level becomes the packer's own default.
struct Options {
  int reps = 5, pack_reps = 3, tree_reps = 3, warm_runs = 3;
  // Both are kept as text. The level goes unchanged to the packer's --level and, behind a dash, to
  // zstd; an empty cpus leaves the process on the CPUs it was started with.
  std::string level, cpus;
  int threads = 0;
  bool windows = true, trees = true, first_start = true, docs = true;
  Mode mode = Mode::whole;
};

// An unset variable and an empty one both give the fallback, so a script may pass BENCH_REPS=""
// without changing the default.
int env_number(const char *name, int fallback) {
  const char *value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

// Names run.sh in the message because that is the command the user typed. Exit status 2 stands for
// wrong use, the same as for a missing OMBRIX_ROOT in main(); a failed measurement gives 1. As the
// function does not return, its callers need no path for the time after it.
[[noreturn]] void usage_error(const std::string &message) {
  std::fprintf(stderr, "run.sh: %s (try --help)\n", message.c_str());
  std::exit(2);
}

// Reads the environment first and the command line second, so an option wins over its variable:
// BENCH_REPS=7 with --reps 2 gives 2. When an option is repeated, the last one counts. The result
// still holds the "not given" values for threads and level.
Options parse_options(int argc, char **argv) {
  Options o;
  o.reps = env_number("BENCH_REPS", o.reps);
  o.pack_reps = env_number("BENCH_PACK_REPS", o.pack_reps);
  o.tree_reps = env_number("BENCH_TREE_REPS", o.tree_reps);
  o.warm_runs = env_number("BENCH_WARM_RUNS", o.warm_runs);
  o.threads = env_number("BENCH_THREADS", 0);
  // An empty BENCH_LEVEL has the same effect as an unset one, since an empty level is what makes
  // Benchmark::main() ask the packer for its default.
  if (const char *level = std::getenv("BENCH_LEVEL")) o.level = level;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the argument after the option and moves i onto it, so the loop's own ++i then steps to
    // the next option. For "--reps 7 --no-docs" i goes from --reps to 7 here and to --no-docs in
    // the loop. An option at the end of the line stops the program instead of reading past argv.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error("option '" + arg + "' needs a value");
      return argv[++i];
    };
    // Accepts whole decimal counts from 1 up. strtol stops at the first character it cannot use,
    // so "5x" leaves end on the x and is refused; "0" and "-3" convert but fail the test n < 1.
    // The message can still name the option because arg is a copy that value() does not touch.
    auto number = [&]() {
      std::string text = value();
      char *end = nullptr;
      long n = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || n < 1)
        usage_error("'" + arg + " " + text + "': not a count");
      return static_cast<int>(n);
    };
    if (arg == "--reps")
      o.reps = number();
    else if (arg == "--pack-reps")
      o.pack_reps = number();
    else if (arg == "--level")
      o.level = value();
    else if (arg == "--threads")
      o.threads = number();
    else if (arg == "--cpus")
      o.cpus = value();
    else if (arg == "--linux-only")
      o.windows = false;
    else if (arg == "--no-trees")
      o.trees = false;
    else if (arg == "--tree-reps")
      o.tree_reps = number();
    else if (arg == "--warm-runs")
      o.warm_runs = number();
    else if (arg == "--cached-only")
      o.mode = Mode::cached_only;
    else if (arg == "--in-use-only")
      o.mode = Mode::in_use_only;
    else if (arg == "--progress-only")
      o.mode = Mode::progress_only;
    else if (arg == "--first-start-only")
      o.mode = Mode::first_start_only;
    else if (arg == "--no-first-start")
      o.first_start = false;
    else if (arg == "--no-docs")
      o.docs = false;
    else if (arg == "-h" || arg == "--help") {
      // Help goes to standard output with status 0, as it was asked for. It acts as soon as it is
      // met: a wrong option before it is still reported, while those after it are not looked at.
      std::fputs(USAGE, stdout);
      std::exit(0);
    } else {
      usage_error("unknown option '" + arg + "'");
    }
  }
  // The narrow modes return before the other trees would be measured. Clearing the flag here also
  // spares their preparation, because main() calls make_trees() before it branches on the mode.
  if (o.mode != Mode::whole) o.trees = false;
  return o;
}

// The sizes of the generated inputs.
constexpr uint64_t MAIN_SIZE = 83822080;
// Under Wine every file costs many times what it costs natively to make and to remove: the
// 100,000-file tree would take most of the benchmark's time, so Wine gets the smaller trees.
constexpr uint64_t WINE_TREE_MAX_FILES = 20000;
// The small files' trees of the --progress rows last long enough for the display to appear.
constexpr int MANY_REPS = 10;
// A stream of one frame is decoded on one thread beside the writers: the peak memory goal of the
// first start counts the frame window once per decoding thread. A stream packed with
// --parallel-decode is decoded on up to this many threads, one per frame and processor.
constexpr int LAUNCHER_DECODING_THREADS = 1;
// Neither of the two constants controls the launcher. They enter the memory goal and the text of
// the first start's report, so they have to be changed by hand when the launcher's thread counts
// change, or the goal is computed for the wrong number of windows.
constexpr int LAUNCHER_FRAME_DECODING_THREADS_LIMIT = 8;
// The desktop libraries of a real application tree, as the release's packages name them:
// fetched (not installed) when the trees are made; a machine that cannot fetch them has no row.
const char DESKTOP_PACKAGES[] =
    "libllvm14 libqt5core5a libqt5gui5 libqt5widgets5 libgtk-3-0 libgtk-3-common libicu72 "
    "libtcl8.6 libtk8.6 tcl8.6 tk8.6";

// Shared because main() writes the first start's report from two places: its own mode and the end
// of the whole run.
const char FIRST_START_HEADING[] = "## Benchmarks: the first start on four cores\n\n";

// One of the other trees. The key names its directory, its executables and its samples ("tree-"
// plus key), so it has to be unique and fit for a file name. The source is
// "scaling:FILES:DIRECTORIES", "debian:PACKAGES" or a plain path to copy. Key and source go into
// the hash that names the trees' directory, so changing either rebuilds all the trees; changing a
// label does not.
struct Tree {
  std::string key, label, source;
};

// Text without a newline comes back whole, since find() then gives npos and substr() takes that as
// "to the end".
std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

// Works like $(...) in a shell: runs the script, keeps its standard output and drops the newlines
// at its end. The exit status is not looked at, so a command that fails without output reads as an
// empty string; tree_list() and wine_version() use that as "not there".
std::string command_output(const std::string &script) {
  Command command = shell(script);
  command.capture = true;
  Run run = run_command(command);
  std::string out = run.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A Windows path of a Linux one, through Wine's drive Z:.
std::string wine_path(const std::string &path) {
  // Needs an absolute path: "/home/x/main.dll" becomes "Z:\home\x\main.dll", while a relative one
  // would give "Z:" followed by a name that depends on the current directory.
  std::string out = "Z:" + path;
  for (char &c : out)
    if (c == '/') c = '\\';
  return out;
}

// Holds one run from preparation to report. main() makes the inputs, the measure_ methods start
// the programs and file each run in samples_ under a name, and the report_ methods look the runs
// up by the same names. Nothing but these strings ties the two sides, so a renamed sample has to
// be changed in both. Samples from Wine start with "w", those of the first start with "fs-". A
// report needs its measurement to have run before it; report_windows() also needs the Linux one,
// for the native peers.
class Benchmark {
public:
  // Takes WINE and WINEPREFIX from the environment. Without WINE the name stays empty, and main()
  // then drops the Windows target with a message instead of failing.
  Benchmark(Options options, std::string root)
      : o_(std::move(options)), root_(std::move(root)), out_(root_ + "/build/bench"),
        bin_(out_ + "/bin"), tmp_(out_ + "/tmp"), work_(out_ + "/work"),
        packer_(root_ + "/build/bin/ombrix-pack") {
    if (const char *wine = std::getenv("WINE")) wine_ = wine;
    if (const char *prefix = std::getenv("WINEPREFIX")) wine_prefix_ = prefix;
  }

  int main();

private:
  // ---- Running ----
  Command pack_command(const std::string &target, const std::string &tree,
                       const std::string &main_library, const std::string &output,
                       const std::vector<std::string> &extra = {}, int threads = 0) const {
    // A positive threads argument replaces the run's own setting. The first start uses that to
    // give the packer as many threads as the CPUs it is pinned to, whatever --threads says.
    Command command{{packer_, "--target", target, "--level", o_.level, "--threads",
                     std::to_string(threads > 0 ? threads : o_.threads)}};
    // Extra options such as --cache go before the tree, the main library and -o, so that options
    // and positional arguments stay apart.
    for (const auto &option : extra) command.argv.push_back(option);
    for (const auto &arg : {tree, main_library, std::string("-o"), output})
      command.argv.push_back(arg);
    return command;
  }
  // Packs without filing a sample, for executables whose packing time is not reported. A failed
  // packer ends the measurement by way of run_checked(), so the runs that follow do not meet a
  // stale or missing executable.
  void pack(const std::string &target, const std::string &tree, const std::string &main_library,
            const std::string &output, const std::vector<std::string> &extra = {}) {
    run_checked(pack_command(target, tree, main_library, output, extra), work_ + "/pack.err");
  }
  // Runs the command and adds it to the samples of that name; calling it again with the same name
  // adds one more run, which is how repetitions build up. The name also becomes the name of the
  // error file in work_, so it may not contain a slash.
  void timed(const std::string &name, Command command) {
    samples_.add(name, run_checked(command, work_ + "/" + name + ".err"));
  }
  // Empties the scratch directory; a launcher that left its target directory behind is noted.
  void clean_tmp(bool after_launcher) {
    // Only the launcher's own directory is looked at, and only if the caller says a launcher ran.
    // Finding something there does not stop the benchmark: left_behind_ stays set until main()
    // adds a note to the report.
    if (after_launcher && !is_empty_directory(tmp_ + "/launcher")) {
      say("the launcher left files in " + tmp_ + "/launcher");
      left_behind_ = true;
    }
    // The launcher's directory is made again at once because launcher_command() points TMPDIR at
    // it and the next launch expects it to exist.
    remove_tree(tmp_);
    make_directories(tmp_ + "/launcher");
  }
  // TMPDIR puts the launcher's target directory on the same file system as the peers' extractions,
  // where clean_tmp() can check and empty it. The output has to be captured: the reports read
  // figures such as entry_ns and launcher_peak_kb from what the run prints.
  Command launcher_command(const std::string &executable, const std::string &cpus = "") const {
    Command command{{executable, "stamp"}, {{"TMPDIR", tmp_ + "/launcher"}}, cpus};
    command.capture = true;
    return command;
  }
  // One launch of a packed executable with the fixture's stamp.
  void launch(const std::string &name, const std::string &executable,
              const std::string &cpus = "") {
    // Cleaning before the launch gives it an empty directory; cleaning after it ties anything left
    // behind to this run and not to a later one. Both lie outside the timed part.
    clean_tmp(true);
    timed(name, launcher_command(executable, cpus));
    clean_tmp(true);
  }
  // Puts the Wine program in front, so callers pass the Windows program and its arguments. The
  // runs called with "stamp" ask for capture, as their output is read later; the cached and direct
  // runs without it need just the time.
  Command wine(std::vector<std::string> args, bool capture = false) const {
    args.insert(args.begin(), wine_);
    Command command{args};
    command.capture = capture;
    return command;
  }
  // The directory is made before the clock starts and removed after it stops, so the sample holds
  // the extraction alone, and each one starts in an empty directory. The argv itself has to name
  // tmp_ + "/x" as its target; nothing here adds it.
  void extract_peer(const std::string &name, const std::vector<std::string> &argv,
                    const std::string &cpus = "") {
    make_directories(tmp_ + "/x");
    timed(name, Command{argv, {}, cpus});
    clean_tmp(false);
  }
  // Gathers one figure from all the runs filed under the name. The key is either measured from
  // outside, such as wall_us or maxrss_kb, or a field that the program printed, such as peak_kb,
  // and then the run must have been captured.
  Stats field(const std::string &name, const std::string &key) const {
    return stats(samples_.field(name, key));
  }

  // ---- Inputs ----
  void make_corpus();
  void add_target(const std::string &target, const std::string &fixture, const std::string &main);
  std::vector<Tree> tree_list() const;
  void make_trees();
  bool fetch_debian_tree(const std::string &dir);

  // ---- Measurements ----
  void cached_round_linux();
  void cached_round_windows(const std::string &corpus_dll);
  void measure_linux();
  void measure_windows();
  void measure_trees();
  void measure_trees_windows();
  void measure_in_use();
  void measure_cached_only();
  void measure_progress_only();
  void make_many(const std::string &target, const std::string &main, int files,
                 const std::string &plain, const std::string &with_progress);
  void progress_round_linux(int rep);
  void progress_round_windows(int rep);
  std::string measure_first_start();

  // ---- Reports ----
  // The machine, the tools, the date, and how often each figure was measured.
  std::string machine(const std::string &repetitions = "", size_t cpus = 0) const;
  std::string report_linux();
  std::string report_windows();
  std::string report_in_use() const;
  std::string report_trees();
  std::string report_trees_windows();
  std::string report_cached_only();
  std::string report_progress_only();
  std::string cached_rows(const std::string &first, const std::string &warm,
                          const std::string &direct) const;
  std::string cached_ratio_rows(const std::string &warm, const std::string &direct,
                                const std::string &ratio_goal, const std::string &difference_goal,
                                bool goal_in_label) const;
  std::string progress_rows(const std::string &without, const std::string &with,
                            const std::string &tiny, const std::string &label,
                            const std::string &note);
  // Used in the headings of the Windows reports. Falls back to plain "Wine" so that a failed query
  // leaves a readable heading.
  std::string wine_version() const {
    std::string version = command_output("'" + wine_ + "' --version 2>/dev/null");
    return version.empty() ? "Wine" : version;
  }
  std::vector<std::string> wine_leftovers() const;
  void clear_wine_cache() const {
    run_command(shell("rm -rf '" + wine_prefix_ + "'/drive_c/users/*/AppData/Local/Ombrix"));
  }
  void write_report(const std::string &file, const std::string &section, const std::string &heading,
                    const std::string &text);

  // Not constant: main() fills in threads and level and may turn windows off. Every method that
  // builds a command or a report reads the settled values, so none of them may run before that.
  Options o_;
  // The order of these names matters. Members are initialized in the order of their declaration,
  // and out_ is built from root_, then bin_, tmp_ and work_ from out_. Moving root_ or out_ back
  // would build the others from strings that do not exist yet.
  std::string root_, out_, bin_, tmp_, work_, packer_, wine_, wine_prefix_;
  // Empty until their step has run: corpus_ is set by make_corpus(), trees_dir_ by make_trees(),
  // and load_before_ by main() ahead of any work, so that the benchmark's own load is not in it.
  std::string corpus_, trees_dir_, load_before_;
  TreeCount corpus_count_;
  PayloadFacts corpus_facts_;
  // By tree key. measure_trees() fills it and report_trees() takes the frame window from it for
  // the memory goal.
  std::map<std::string, PayloadFacts> tree_facts_;
  // All runs of all measurements, by name. Warm-up runs that share a name with a measured series
  // have to be cleared from it before the counted runs begin.
  Samples samples_;
  std::vector<int> machine_cpus_;  // before --cpus
  // Stays 0 when GNU time is missing or prints something else, and the report then shows 0 MiB
  // beside the figure from wait4.
  long long gnu_time_kb_ = 0;
  // The three "done" flags are set after the work they stand for, so a measurement that ends in an
  // exception leaves its flag false and main() omits its section instead of reading samples that
  // are not there.
  bool left_behind_ = false, windows_done_ = false, in_use_done_ = false,
       trees_windows_done_ = false;
  // The output of each in-use check under keys such as "two.older": which CPUs, a dot, and whether
  // the processes were started before or after the directories.
  std::map<std::string, std::string> in_use_lines_;
};

// ---- Inputs ----------------------------------------------------------------------------------------

// The corpus with this target's main library, and the tiny payload of the fixture alone; the
// other files are hard links to the common ones.
void Benchmark::add_target(const std::string &target, const std::string &fixture,
                           const std::string &main) {
  // Hard links make the second tree cost no further 130 MB. The price is that the trees share
  // their files' contents: writing into a file of one target in place would change the other too.
  // The main library is made afterwards as a file of the target's own.
  run_checked(Command{{"cp", "-al", corpus_ + "/common", corpus_ + "/" + target}}, INHERIT_ERRORS);
  run_checked(Command{{bin_ + "/ombrix-bench-corpus", "main", fixture,
                       corpus_ + "/" + target + "/" + main, std::to_string(MAIN_SIZE)}},
              INHERIT_ERRORS);
  // The tiny payload is what the launcher costs when there is next to nothing to unpack. The
  // reports subtract its times from the corpus runs' to get the unpacking and the removal alone.
  make_directories(corpus_ + "/" + target + "-tiny");
  run_checked(Command{{"cp", fixture, corpus_ + "/" + target + "-tiny/" + main}}, INHERIT_ERRORS);
}

// The directory's name carries a hash of the generator's sources, so a change of corpus.cpp or of
// the fixture leads to a new name and a fresh corpus, while an unchanged one is reused without a
// look at its contents.
void Benchmark::make_corpus() {
  const std::string src = root_ + "/bench/";
  corpus_ = out_ + "/corpus-" +
            content_key({src + "corpus.cpp", src + "fixture.c", src + "fixture.def"}, "");
  // The marker is written last. A generation that was interrupted has no marker and is done again
  // from the start, instead of being measured half made.
  if (!exists(corpus_ + "/.complete")) {
    say("generating the corpus into " + corpus_);
    run_command(shell("rm -rf '" + out_ + "'/corpus-*"));  // half made, or older generators'
    make_directories(corpus_);
    run_checked(Command{{bin_ + "/ombrix-bench-corpus", "tree", corpus_ + "/common"}},
                INHERIT_ERRORS);
    add_target("linux", bin_ + "/fixture.so", "main.so");
    say("zipping the corpus (deflate, level 6, one stream per file)");
    // Runs inside the Linux tree, so the archive holds relative names and unpacks straight into
    // the directory the peer is given. It is made before the marker is written and is therefore as
    // complete as the corpus.
    run_checked(Command{{"zip", "-q", "-r", "-6", "-X", corpus_ + "/corpus.zip", "."},
                        {},
                        "",
                        corpus_ + "/linux"},
                INHERIT_ERRORS);
    write_file(corpus_ + "/.complete", "");
  }
  // The Windows half is kept apart from the marker because a corpus may first have been made with
  // --linux-only. The tiny main.dll is the last file add_target() writes, so its presence shows
  // that the half is whole. The two directories are removed first because cp -al into an existing
  // directory would put the common tree inside it, one level too deep.
  if (o_.windows && !exists(corpus_ + "/windows-tiny/main.dll")) {
    remove_tree(corpus_ + "/windows");
    remove_tree(corpus_ + "/windows-tiny");
    add_target("windows", bin_ + "/fixture.dll", "main.dll");
  }
  // Counted on the Linux tree and used in the corpus line of the reports, where the figures are
  // files, directories and bytes.
  corpus_count_ = count_tree(corpus_ + "/linux");
}

// The real trees this machine has as installed Debian packages (Python's standard library,
// zoneinfo), a desktop tree made of fetched Debian packages, and the scaling pair that differs
// only in its number of files and directories.
std::vector<Tree> Benchmark::tree_list() const {
  // Called again by each step that goes through the trees instead of being stored. Its result
  // depends on the machine and on the .unavailable marker below trees_dir_, so make_trees() can
  // get a longer list than the steps after it.
  std::vector<Tree> trees;
  // sort -V compares the numbers as versions, so python3.10 comes after python3.9 and tail takes
  // the newest. The test for os.py skips a directory that exists without the library itself.
  std::string python =
      command_output("ls -d /usr/lib/python3.[0-9]* 2>/dev/null | sort -V | tail -n 1");
  if (!python.empty() && exists(python + "/os.py"))
    trees.push_back({"python", "Python standard library (" + python + ")", python});
  if (exists("/usr/share/zoneinfo"))
    trees.push_back({"zoneinfo", "zoneinfo (/usr/share/zoneinfo)", "/usr/share/zoneinfo"});
  if (!exists(trees_dir_ + "/desktop/.unavailable"))
    trees.push_back({"desktop", "desktop libraries (Debian: LLVM, Qt 5, GTK 3, ICU, Tcl/Tk)",
                     std::string("debian:") + DESKTOP_PACKAGES});
  // Both trees have the same shape, about 9.09 files per directory (1,000 / 110 and 100,000 /
  // 11,000). Thus a difference in cost per file comes from the size of the tree and not from a
  // different mix of files and directories.
  trees.push_back({"scale1k", "scaling: 1,000 files in 110 directories", "scaling:1000:110"});
  trees.push_back(
      {"scale100k", "scaling: 100,000 files in 11,000 directories", "scaling:100000:11000"});
  return trees;
}

// Unpacks the files of the packages (fetched with apt-get download, nothing installed) into DIR.
// Links are left out: an application carries each library once, under the name of its file.
bool Benchmark::fetch_debian_tree(const std::string &dir) {
  // Removed before use, so packages from an interrupted download are not unpacked with the new
  // ones, and again at the end whether the fetch succeeded or not.
  std::string staging = out_ + "/debian-staging";
  remove_tree(staging);
  make_directories(staging + "/files");
  // Kept as a string because it may run twice: once with the package lists as they are, and once
  // more after an update of the lists, which is tried just as root.
  std::string download = std::string("cd '") + staging + "' && apt-get download " +
                         DESKTOP_PACKAGES + " >/dev/null 2>&1";
  bool fetched = run_command(shell(download)).status == 0;
  // A fresh machine may not have the package lists yet.
  if (!fetched && getuid() == 0)
    fetched = run_command(shell("DEBIAN_FRONTEND=noninteractive apt-get -y -q update >/dev/null "
                                "2>&1 && " +
                                download))
                  .status == 0;
  // Each step runs only if the one before it succeeded. A package that cannot be unpacked ends the
  // shell with status 1, so no tree with some of its libraries missing is taken for the whole. The
  // final find removes everything but regular files and directories, which is where the links go.
  fetched =
      fetched && run_command(shell("cd '" + staging +
                                   "' && for deb in *.deb; do dpkg-deb -x \"$deb\" "
                                   "files || exit 1; done && cp -r files/. '" +
                                   dir + "/' && find '" + dir + "' ! -type f ! -type d -delete"))
                         .status == 0;
  remove_tree(staging);
  // False makes make_trees() leave the tree out; it does not end the benchmark.
  return fetched;
}

// Each tree once per target, with the fixture as its main library: a copy of the source with
// links resolved (the packer packs a link to a file as the file; links to nothing are left out).
void Benchmark::make_trees() {
  // The text that is hashed into the directory's name, one line per tree, such as
  // "scale1k|scaling:1000:110".
  std::string listing;
  // With an empty trees_dir_ tree_list() finds no .unavailable marker and lists the desktop tree
  // on every machine. The hash therefore comes out the same before and after a failed fetch; if it
  // depended on the marker, the next run would compute another name and make all the trees again.
  trees_dir_.clear();
  for (const Tree &tree : tree_list()) listing += tree.key + "|" + tree.source + "\n";
  const std::string src = root_ + "/bench/";
  trees_dir_ = out_ + "/trees-" +
               content_key({src + "corpus.cpp", src + "fixture.c"}, listing + DESKTOP_PACKAGES);
  // Written after the last tree, as for the corpus: an interrupted preparation starts over.
  if (!exists(trees_dir_ + "/.complete")) {
    run_command(shell("rm -rf '" + out_ + "'/trees-*"));
    for (const Tree &tree : tree_list()) {
      say("preparing the tree " + tree.label);
      // What is packed lies below base/linux: the directory tree and main.so beside it. The tar is
      // written one level higher, outside of what the packer reads.
      std::string base = trees_dir_ + "/" + tree.key, dir = base + "/linux/tree";
      make_directories(dir);
      // The prefix "scaling:" has 8 characters. From "scaling:1000:110" substr(8) leaves
      // "1000:110", which the colon splits into 1000 files and 110 directories.
      if (tree.source.rfind("scaling:", 0) == 0) {
        std::string counts = tree.source.substr(8);
        std::string files = counts.substr(0, counts.find(':'));
        std::string directories = counts.substr(counts.find(':') + 1);
        run_checked(Command{{bin_ + "/ombrix-bench-corpus", "scaling", dir, files, directories}},
                    INHERIT_ERRORS);
      } else if (tree.source.rfind("debian:", 0) == 0) {
        // The tree's directory is replaced by one that holds just the marker. As the whole set is
        // still marked complete at the end, later runs leave this tree out too and do not try the
        // download again until the set is made anew. The continue skips the copy into base/linux,
        // which no longer exists.
        if (!fetch_debian_tree(dir)) {
          say("cannot fetch the packages of the tree " + tree.label + "; it is left out");
          remove_tree(base);
          make_directories(base);
          write_file(base + "/.unavailable", "");
          continue;
        }
      } else {
        // cp -rL copies what a link points to. It reports an error for links to nothing, so its
        // messages are dropped and a semicolon, not &&, leads on to the find, which deletes
        // whatever is neither a file nor a directory.
        run_command(shell("cp -rL '" + tree.source + "/.' '" + dir + "/' 2>/dev/null; find '" +
                          dir + "' ! -type f ! -type d -delete"));
      }
      run_checked(Command{{"cp", bin_ + "/fixture.so", base + "/linux/main.so"}}, INHERIT_ERRORS);
      // The tar holds the same files as the packed executable, main.so included, so the peers
      // unpack exactly the payload's contents. measure_trees() compresses it and also uses it as
      // it is for the writing-only peer.
      run_checked(Command{{"tar", "-C", base + "/linux", "-cf", base + "/tree.tar", "."}},
                  INHERIT_ERRORS);
    }
    write_file(trees_dir_ + "/.complete", "");
  }
  if (!o_.windows) return;
  // trees_dir_ is set by now, so a tree marked unavailable is missing from this second list.
  for (const Tree &tree : tree_list()) {
    std::string base = trees_dir_ + "/" + tree.key;
    // main.dll is copied last and serves as the mark that this tree's Windows half is complete. A
    // half-made one is removed first, as cp -al would otherwise nest the new copy in the old
    // directory.
    if (exists(base + "/windows/main.dll")) continue;
    remove_tree(base + "/windows");
    make_directories(base + "/windows");
    run_checked(Command{{"cp", "-al", base + "/linux/tree", base + "/windows/tree"}},
                INHERIT_ERRORS);
    run_checked(Command{{"cp", bin_ + "/fixture.dll", base + "/windows/main.dll"}}, INHERIT_ERRORS);
  }
}

// ---- Cached mode -------------------------------------------------------------------------------------

// One repetition: a first run into an empty cache folder, then warm runs from it, each followed
// by a run of the ordinary executable that loads the same library (the corpus's own copy), so
// that the machine's load falls on both alike.
void Benchmark::cached_round_linux() {
  // Without this the first run would find the files of the round before and be a warm run.
  // XDG_CACHE_HOME keeps the cache in work_ and leaves the user's own cache folder untouched. With
  // 5 repetitions of 3 warm runs the samples come to 5 first runs, 15 warm runs and 15 direct
  // ones.
  remove_tree(work_ + "/cache");
  Command cached{{work_ + "/cached"}, {{"XDG_CACHE_HOME", work_ + "/cache"}}};
  timed("cached-first", cached);
  for (int i = 0; i < o_.warm_runs; ++i) {
    timed("cached-warm", cached);
    timed("direct-corpus", Command{{bin_ + "/direct", corpus_ + "/linux/main.so"}});
  }
}

// The same under Wine; the cache folder is the prefix's own local application data folder.
void Benchmark::cached_round_windows(const std::string &corpus_dll) {
  // The prefix's cache is shared by all cached executables run in it, so it has to be emptied here
  // for wcached-first to measure the unpacking.
  clear_wine_cache();
  timed("wcached-first", wine({work_ + "/cached.exe"}));
  for (int i = 0; i < o_.warm_runs; ++i) {
    timed("wcached-warm", wine({work_ + "/cached.exe"}));
    timed("wdirect-corpus", wine({bin_ + "/direct.exe", corpus_dll}));
  }
}

// Packs and measures the cached mode alone, under the same sample names that measure_linux() and
// measure_windows() use, so the row builders serve both reports.
void Benchmark::measure_cached_only() {
  say("packing the cached executables (level " + o_.level + ", " + std::to_string(o_.threads) +
      " threads)");
  pack("linux", corpus_ + "/linux", "main.so", work_ + "/cached", {"--cache"});
  say(format("measuring the cached mode on Linux (%d repetitions, %d warm runs each)", o_.reps,
             o_.warm_runs));
  // One round that is thrown away. It brings the executable, the library and the programs into the
  // page cache, so that the first counted round is not slower than the rest for reasons of disk
  // reads.
  cached_round_linux();
  for (const char *name : {"cached-first", "cached-warm", "direct-corpus"}) samples_.clear(name);
  for (int rep = 0; rep < o_.reps; ++rep) cached_round_linux();
  remove_tree(work_ + "/cache");
  if (!o_.windows) return;
  pack("windows", corpus_ + "/windows", "main.dll", work_ + "/cached.exe", {"--cache"});
  std::string corpus_dll = wine_path(corpus_ + "/windows/main.dll");
  say(format("measuring the cached mode under Wine (%d repetitions, %d warm runs each)", o_.reps,
             o_.warm_runs));
  cached_round_windows(corpus_dll);
  for (const char *name : {"wcached-first", "wcached-warm", "wdirect-corpus"}) samples_.clear(name);
  for (int rep = 0; rep < o_.reps; ++rep) cached_round_windows(corpus_dll);
  clear_wine_cache();
  // Reached only if all of the Wine runs succeeded. If one throws, main() still writes the report,
  // and report_cached_only() omits the Windows section.
  windows_done_ = true;
}

// ---- Progress while unpacking ---------------------------------------------------------------------

// A tree of FILES small files with the tiny payload's main library, packed plain and with
// --progress.
void Benchmark::make_many(const std::string &target, const std::string &main, int files,
                          const std::string &plain, const std::string &with_progress) {
  // The tree is made anew each time, since it lies in work_. It gets one directory per ten files
  // and one more: 60,000 files go into 6,001 directories, 4,000 into 401.
  std::string dir = work_ + "/many-" + target;
  remove_tree(dir);
  run_checked(Command{{bin_ + "/ombrix-bench-corpus", "scaling", dir, std::to_string(files),
                       std::to_string(files / 10 + 1)}},
              INHERIT_ERRORS);
  // The main library is the tiny payload's own, so subtracting the tiny run leaves the cost of the
  // small files and nothing of a larger library.
  run_checked(Command{{"cp", corpus_ + "/" + target + "-tiny/" + main, dir + "/" + main}},
              INHERIT_ERRORS);
  pack(target, dir, main, work_ + "/" + plain);
  pack(target, dir, main, work_ + "/" + with_progress, {"--progress"});
}

// A launch whose standard error is a terminal, made by script(1); the tiny payload run the same
// way takes its cost out again.
void Benchmark::progress_round_linux(int rep) {
  // script -c hands its text to a shell, hence the inner quotes around the path. SHELL is set to
  // /bin/sh so that a heavier shell of the user does not add its start-up to each run. The -e
  // option passes the exit status of the launch on, without which a failed launch would count as a
  // sample; the typescript goes to /dev/null.
  auto on_terminal = [&](const std::string &name, const std::string &executable) {
    clean_tmp(true);
    Command command{{"script", "-qfec", "'" + executable + "' stamp", "/dev/null"},
                    {{"TMPDIR", tmp_ + "/launcher"}, {"SHELL", "/bin/sh"}}};
    command.capture = true;
    timed(name, command);
    clean_tmp(true);
  };
  // The variants alternate within a round instead of running in blocks, so a slow spell of the
  // machine falls on the runs with and without --progress alike.
  launch("plain", work_ + "/plain");
  launch("progress", work_ + "/progress");
  launch("tiny", work_ + "/tiny");
  on_terminal("plain-tty", work_ + "/plain");
  on_terminal("progress-tty", work_ + "/progress");
  on_terminal("tiny-tty", work_ + "/tiny");
  // Round 0 is the warm-up and the counted rounds start at 1, so with --reps 20 the long trees get
  // 10 counted runs and the corpus 20.
  if (rep > MANY_REPS) return;
  on_terminal("many-tty", work_ + "/many");
  on_terminal("many-progress-tty", work_ + "/many-progress");
}

// The sample's name is also the executable's, without .exe. The output is captured for entry_ns,
// which split_runs() needs.
void Benchmark::progress_round_windows(int rep) {
  for (const char *name : {"wplain", "wprogress", "wtiny"})
    timed(name, wine({work_ + "/" + name + ".exe", "stamp"}, true));
  if (rep > MANY_REPS) return;
  for (const char *name : {"wmany", "wmany-progress"})
    timed(name, wine({work_ + "/" + name + ".exe", "stamp"}, true));
}

// Measures each pair of executables that differ in nothing but --progress, together with the tiny
// payload whose time is taken out of both.
void Benchmark::measure_progress_only() {
  say("packing with and without --progress (level " + o_.level + ", " + std::to_string(o_.threads) +
      " threads)");
  pack("linux", corpus_ + "/linux", "main.so", work_ + "/plain");
  pack("linux", corpus_ + "/linux", "main.so", work_ + "/progress", {"--progress"});
  pack("linux", corpus_ + "/linux-tiny", "main.so", work_ + "/tiny");
  make_many("linux", "main.so", 60000, "many", "many-progress");
  say(format("measuring the cost of --progress on Linux (%d repetitions)", o_.reps));
  progress_round_linux(0);
  // Throws away the warm-up round at one stroke, which is possible because nothing else has been
  // measured in this mode yet. The Windows half further down has to clear its samples by name, as
  // the Linux ones are still needed for the report.
  samples_ = Samples();
  for (int rep = 1; rep <= o_.reps; ++rep) progress_round_linux(rep);
  if (!o_.windows) return;
  pack("windows", corpus_ + "/windows", "main.dll", work_ + "/wplain.exe");
  pack("windows", corpus_ + "/windows", "main.dll", work_ + "/wprogress.exe", {"--progress"});
  pack("windows", corpus_ + "/windows-tiny", "main.dll", work_ + "/wtiny.exe");
  // 4,000 files in place of the 60,000 used natively, since each file costs far more under Wine.
  make_many("windows", "main.dll", 4000, "wmany.exe", "wmany-progress.exe");
  say(format("measuring the cost of --progress under Wine (%d repetitions)", o_.reps));
  progress_round_windows(0);
  for (const char *name : {"wplain", "wprogress", "wtiny", "wmany", "wmany-progress"})
    samples_.clear(name);
  for (int rep = 1; rep <= o_.reps; ++rep) progress_round_windows(rep);
  windows_done_ = true;
}

// ---- Linux ---------------------------------------------------------------------------------------------

void Benchmark::measure_linux() {
  // Produces nearly everything report_linux() reads, and also the native peers that
  // report_windows() compares with. It leaves app, tiny and cached in work_; measure_trees() and
  // the report go on using them.
  say(format("packing (level %s, %d threads, %d repetitions)", o_.level.c_str(), o_.threads,
             o_.pack_reps));
  std::string tarball = work_ + "/corpus.tar.zst";
  for (int rep = 0; rep < o_.pack_reps; ++rep) {
    // Packer and peer take turns, with the same level and thread count. Every repetition
    // overwrites the last one's output, so the executable and the archive used below are those of
    // the final repetition.
    timed("pack-linux", pack_command("linux", corpus_ + "/linux", "main.so", work_ + "/app"));
    timed("tar-zstd",
          shell(format("tar -C '%s/linux' -cf - . | zstd -q -%s -T%d -o '%s' -f", corpus_.c_str(),
                       o_.level.c_str(), o_.threads, tarball.c_str())));
  }
  pack("linux", corpus_ + "/linux-tiny", "main.so", work_ + "/tiny");
  pack("linux", corpus_ + "/linux", "main.so", work_ + "/cached", {"--cache"});
  // Read from the finished executable: the place and size of the compressed stream and the frame's
  // window. The decode and table programs get the offset from here, and the memory goal is
  // computed from the window.
  corpus_facts_ = read_payload_facts(work_ + "/app");
  // For bench/profile.sh: where the payload lies.
  write_file(work_ + "/payload.env",
             format("PAYLOAD_OFFSET=%llu\nPAYLOAD_S=%llu\nWINDOW=%llu\n",
                    static_cast<unsigned long long>(corpus_facts_.blob_offset),
                    static_cast<unsigned long long>(corpus_facts_.stream_size),
                    static_cast<unsigned long long>(corpus_facts_.window)));
  std::string zip = corpus_ + "/corpus.zip";
  // The writing-only peer: the same files from an uncompressed tar (read from the page cache).
  run_checked(Command{{"tar", "-C", corpus_ + "/linux", "-cf", work_ + "/corpus.tar", "."}},
              INHERIT_ERRORS);

  // The first runs pay for loading the programs and inputs. The samples of app and tiny are
  // cleared afterwards because the counted runs use the same names; "warm" is a name no report
  // reads and can stay.
  say("warming up");
  launch("app", work_ + "/app");
  launch("tiny", work_ + "/tiny");
  samples_.clear("app");
  samples_.clear("tiny");
  extract_peer("warm", {"tar", "-I", "zstd", "-xf", tarball, "-C", tmp_ + "/x"});
  extract_peer("warm", {"unzip", "-q", zip, "-d", tmp_ + "/x"});

  say(format("measuring Linux (%d repetitions)", o_.reps));
  // Every round runs each tool once, one after the other, so changes in the machine's load spread
  // over all of them. It also makes the samples line up by round, which the run-by-run floor in
  // report_linux() relies on.
  std::string offset = std::to_string(corpus_facts_.blob_offset);
  for (int rep = 0; rep < o_.reps; ++rep) {
    launch("app", work_ + "/app");
    launch("tiny", work_ + "/tiny");
    // Loads the tiny payload's library from where it lies, with the same "stamp" argument. The
    // difference to the tiny executable's run is what the launcher itself costs.
    Command direct{{bin_ + "/direct", corpus_ + "/linux-tiny/main.so", "stamp"}};
    direct.capture = true;
    timed("direct", direct);
    extract_peer("tar", {"tar", "-I", "zstd", "-xf", tarball, "-C", tmp_ + "/x"});
    extract_peer("unzip", {"unzip", "-q", zip, "-d", tmp_ + "/x"});
    extract_peer("write", {"tar", "-xf", work_ + "/corpus.tar", "-C", tmp_ + "/x"});
    timed("zstd-d", Command{{"zstd", "-d", "-q", "-c", tarball}});
    timed("decode", Command{{bin_ + "/ombrix-bench-walk", "decode", work_ + "/app", offset, tmp_}});
    Command table{{bin_ + "/ombrix-bench-table", work_ + "/app", offset}};
    table.capture = true;
    timed("table", table);
    // Part of the same loop, so the cached mode's runs are spread over the measurement as the
    // others are.
    cached_round_linux();
  }
  remove_tree(work_ + "/cache");

  // One run under GNU time itself, as a check of the peak that wait4 reported.
  clean_tmp(true);
  // The order of the redirections matters: 2>&1 first sends standard error, where time writes its
  // figures, into the pipe, and >/dev/null then drops the program's own output. The other way
  // round both would be lost and sed would get nothing.
  std::string gnu = command_output("TMPDIR='" + tmp_ + "/launcher' /usr/bin/time -v '" + work_ +
                                   "/app' 2>&1 >/dev/null | sed -n 's/.*Maximum resident set "
                                   "size (kbytes): //p'");
  gnu_time_kb_ = std::atoll(gnu.c_str());
  clean_tmp(true);
}

// The defaults describe the usual run: the repetitions from the options and the CPUs this process
// may use. The first start passes its own text and count, because it pins its commands to at most
// four CPUs and repeats them --tree-reps times.
std::string Benchmark::machine(const std::string &repetitions, size_t cpus) const {
  std::string cpu = command_output("awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo");
  std::string memory =
      command_output("awk '/^MemTotal/ { printf \"%.1f GiB\", $2 / 1048576 }' /proc/meminfo");
  std::string os = command_output(". /etc/os-release && echo \"$PRETTY_NAME\"");
  std::string fs = command_output("stat -f -c %T '" + out_ + "'");
  std::string kernel = command_output("uname -r");
  // Asks each tool for its version and cuts the banner down to name and number. The commands run
  // when the report is built, so the line names the tools found on the PATH at that time.
  std::string tools = command_output(
      "echo \"$(zstd --version | sed 's/^\\** *//; s/ *\\**$//; s/, by .*//'), "
      "$(tar --version | head -1), $(unzip -v | head -1 | sed 's/ of .*//; s/,.*//'), "
      "$(zip -v | sed -n 2p | sed 's/This is //; s/ (.*//')\"");
  std::string date = command_output("date -u '+%Y-%m-%d %H:%M UTC'");
  std::string counts = repetitions.empty()
                           ? format("%d repetitions (packing: %d)", o_.reps, o_.pack_reps)
                           : repetitions;
  return format("Machine: %zu of %ld CPUs (%s), %s, Linux %s, %s; scratch file system %s "
                "(`build/bench/tmp`), load average before the run %s; run on %s. %s, tools "
                "interleaved; median and min–max.\n",
                cpus > 0 ? cpus : own_cpus().size(), sysconf(_SC_NPROCESSORS_CONF), cpu.c_str(),
                memory.c_str(), kernel.c_str(), os.c_str(), fs.c_str(), load_before_.c_str(),
                date.c_str(), counts.c_str()) +
         "Tools: " + tools + ".\n";
}

std::string Benchmark::cached_rows(const std::string &first, const std::string &warm,
                                   const std::string &direct) const {
  // The note under the warm run is computed from the medians: 12,000 µs warm against 10,000 µs
  // direct gives 2 ms more and a ratio of 1.2. It is the difference of two medians, not the median
  // of the pairs' differences.
  Stats s_first = field(first, "wall_us"), s_warm = field(warm, "wall_us"),
        s_corpus = field(direct, "wall_us");
  return row("cached mode, first run", s_first,
             "unpack into the cache folder, publish, run; nothing removed") +
         row("cached mode, warm run", s_warm,
             "one process, one identity check per file, no unpacking: " +
                 ms(s_warm.median - s_corpus.median) +
                 " ms more than the ordinary executable below (" +
                 ratio(s_warm.median, s_corpus.median) + " times); " +
                 std::to_string(o_.warm_runs) + " per repetition") +
         row("ordinary executable loading the corpus's library", s_corpus,
             "what the warm run is compared with: the same library, run right after each warm "
             "run");
}

// The warm run against the ordinary executable loading the same library, as a ratio and as a
// difference, of the medians and of the minima; in a table without a goal column the goals
// follow the labels.
std::string Benchmark::cached_ratio_rows(const std::string &warm, const std::string &direct,
                                         const std::string &ratio_goal,
                                         const std::string &difference_goal,
                                         bool goal_in_label) const {
  // Builds two rows for a table of three or of four columns. An empty goal gives an empty last
  // cell or, in the short table, a label without the goal in brackets.
  Stats s_warm = field(warm, "wall_us"), s_corpus = field(direct, "wall_us");
  std::string ratio_label =
      "cached mode, warm run / ordinary executable loading the corpus's library";
  std::string difference_label =
      "cached mode, warm run − ordinary executable loading the corpus's library";
  std::string median_difference = ms(s_warm.median - s_corpus.median);
  std::string min_difference = ms(s_warm.min - s_corpus.min);
  // The Windows table of the whole report has no goal column; a fourth cell would not fit its
  // header, so the goals move into the labels and the rows end after the minima.
  if (goal_in_label) {
    if (!ratio_goal.empty()) ratio_label += " (goal " + ratio_goal + ")";
    if (!difference_goal.empty()) difference_label += " (goal " + difference_goal + ")";
    return "| " + ratio_label + " | **" + ratio(s_warm.median, s_corpus.median) + "** | " +
           ratio(s_warm.min, s_corpus.min) + " |\n| " + difference_label + " | **" +
           median_difference + " ms** | " + min_difference + " ms |\n";
  }
  return ratio_row(ratio_label, s_warm, s_corpus, ratio_goal) + "| " + difference_label + " | **" +
         median_difference + " ms** | " + min_difference + " ms | " + difference_goal + " |\n";
}

std::string Benchmark::report_linux() {
  // Takes the sizes from the files that measure_linux() left behind, so it has to run while work_
  // still holds them.
  uint64_t size_exe = file_size(work_ + "/app"), size_tiny = file_size(work_ + "/tiny");
  uint64_t size_tar = file_size(work_ + "/corpus.tar.zst");
  uint64_t size_zip = file_size(corpus_ + "/corpus.zip");
  // Separates each whole run into the time up to the application's entry and the time after it,
  // less the same parts of the tiny payload's runs. What remains is the unpacking and the removal
  // without the launcher's fixed cost.
  Split split = split_runs(samples_, "app", "tiny");
  Stats s_app = field("app", "wall_us"), s_unpack = stats(split.unpack_us),
        s_removal = stats(split.removal_us), s_tar = field("tar", "wall_us"),
        s_unzip = field("unzip", "wall_us"), s_zd = field("zstd-d", "wall_us"),
        s_dec = field("decode", "wall_us"), s_write = field("write", "wall_us"),
        s_tiny = field("tiny", "wall_us"), s_direct = field("direct", "wall_us"),
        s_pack = field("pack-linux", "wall_us"), s_tarz = field("tar-zstd", "wall_us"),
        s_rss = field("app", "maxrss_kb"), s_table = field("table", "check_ns");
  // Takes the larger of decoding and writing in each round and then the median of those. Decoding
  // times of 200 and 260 ms beside writing times of 240 and 220 ms give 240 and 260. It is the
  // time an unpacker would need if the two ran fully side by side, which no order of work can beat
  // with the same parts.
  Stats s_floor =
      stats_of_larger(samples_.field("decode", "wall_us"), samples_.field("write", "wall_us"));
  // The size of one table in one executable, so the first run's value serves for all. It needs at
  // least one sample, that is, at least one repetition.
  double table_bytes = samples_.field("table", "table_bytes").front();
  // The check in nanoseconds against the unpacking in microseconds.
  std::string table_share =
      s_unpack.median <= 0 ? "-" : format("%.3f %%", s_table.median / 10 / s_unpack.median);
  // Both come from the launcher's own output and cover its instance alone; maxrss_kb is the peak
  // seen from outside by way of wait4.
  double own_peak = field("app", "launcher_peak_kb").median;
  double own_file = field("app", "launcher_file_kb").median;
  // In KiB, to match maxrss_kb. A window of 8 MiB gives (8,388,608 + 16,777,216) / 1024 = 24,576,
  // that is, 24 MiB.
  double target_kb = (static_cast<double>(corpus_facts_.window) + 16 * 1048576) / 1024;
  std::string level_threads = "-" + o_.level + " -T" + std::to_string(o_.threads);

  std::string r = "\n### Linux x86-64 (native)\n\n" + machine();
  // mib() takes KiB, so the window, which is in bytes, is divided by 1024 first. The same
  // conversion appears wherever a window is printed.
  r += "Corpus: " + thousands(corpus_count_.files) + " files in " +
       std::to_string(corpus_count_.directories) + " directories, " +
       thousands(corpus_count_.bytes) + " bytes (main library " + thousands(MAIN_SIZE) +
       " bytes); zstd level " + o_.level + ", " + std::to_string(o_.threads) +
       " threads: payload stream " + thousands(corpus_facts_.stream_size) + " bytes (" +
       ratio(corpus_count_.bytes, corpus_facts_.stream_size) + ":1), frame window " +
       mib(corpus_facts_.window / 1024.0) + " MiB.\n\n";
  r += "| Ratio (lower is better for the single file) | Medians | Minima | Target "
       "|\n|---|---|---|---|\n";
  r += ratio_row("unpacking / `tar -I zstd -xf`", s_unpack, s_tar, "≤ 1.10");
  r += ratio_row("unpacking / `unzip` (deflate zip)", s_unpack, s_unzip);
  r += ratio_row("unpacking / `zstd -d` to /dev/null", s_unpack, s_zd);
  r += ratio_row("unpacking / in-memory decoding of the same frame (the launcher's own decoder)",
                 s_unpack, s_dec);
  // The stricter of the two goals on unpacking: it compares with the machine's floor and not with
  // another tool.
  r +=
      ratio_row("unpacking / max(decoding, writing only), run by run", s_unpack, s_floor, "≤ 1.10");
  r += "| peak memory / (frame window + 16 MiB) | **" + ratio(s_rss.median, target_kb) + "** | " +
       ratio(s_rss.min, target_kb) + " | ≤ 1.00 (" + mib(target_kb) + " MiB) |\n";
  r += ratio_row("tiny payload, whole run / ordinary executable", s_tiny, s_direct);
  r += ratio_row("packer / `tar -cf - \\| zstd " + level_threads + "`", s_pack, s_tarz);
  r += "| payload stream size / `.tar.zst` size | " + ratio(corpus_facts_.stream_size, size_tar) +
       " | | |\n";
  // The share is computed as a percentage straight from mixed units: nanoseconds / 1000 gives µs,
  // times 100 for per cent, which makes a division by 10. A check of 20,000 ns beside an unpacking
  // of 400,000 µs gives 20,000 / 10 / 400,000 = 0.005 %.
  r += "| entry table check / unpacking | **" + table_share + "** | | < 1 % |\n";
  r += cached_ratio_rows("cached-warm", "direct-corpus", "", "≤ +2 ms", false);
  r += "\n| Measurement | Median | Min–max | Note |\n|---|---|---|---|\n";
  r += row("single file: whole run", s_app, "unpack, start the hosting instance, run, remove");
  r += row("– unpacking", s_unpack, "time to the entry minus the tiny payload's");
  r += row("– removal of the target directory", s_removal,
           "time after the entry minus the tiny payload's");
  r += row("`tar -I zstd -xf` of the .tar.zst", s_tar);
  r += row("`unzip -q` of the deflate zip", s_unzip,
           "zip of " + thousands(size_zip) + " bytes, level 6");
  r += row("`zstd -d -c` of the .tar.zst to /dev/null", s_zd);
  r += row("decoding the payload frame in memory", s_dec,
           "same calls and buffer as the launcher, no files");
  r += row("writing only: `tar -xf` of the uncompressed tar", s_write,
           "the same files from the page cache, nothing to decode");
  // Written out by hand because row() takes microseconds and prints milliseconds, in which a check
  // of some microseconds would vanish. us_of_ns() keeps it readable.
  r += "| entry table check | " + us_of_ns(s_table.median) + " µs | " + us_of_ns(s_table.min) +
       "–" + us_of_ns(s_table.max) + " | SHA-256 of the header and the " +
       thousands(static_cast<uint64_t>(table_bytes)) +
       "-byte table, before anything is written; median of 101 checks per run |\n";
  r += row("tiny payload: whole run", s_tiny, "only the fixture library in the payload");
  r += row("ordinary executable loading the same library", s_direct,
           "launcher's own cost: " + ms(s_tiny.median - s_direct.median) + " ms");
  r += cached_rows("cached-first", "cached-warm", "direct-corpus");
  r += row("packer: `ombrix-pack`", s_pack,
           "executable " + thousands(size_exe) + " bytes; with the tiny payload " +
               thousands(size_tiny));
  r += row("`tar -cf - \\| zstd " + level_threads + "`", s_tarz, thousands(size_tar) + " bytes");
  // Sets three views of the same memory side by side: the peak from wait4, the launcher's and the
  // hosting instance's own figures, and GNU time's result for a separate run as a cross-check.
  r += "| peak memory (max RSS, wait4) | " + mib(s_rss.median) + " MiB | " + mib(s_rss.min) + "–" +
       mib(s_rss.max) + " | launcher instance alone " + mib(own_peak) +
       " MiB, of which still mapped from its own file at the end " + mib(own_file) +
       " MiB; hosting instance " + mib(field("app", "peak_kb").median) +
       " MiB; GNU time -v: " + mib(static_cast<double>(gnu_time_kb_)) + " MiB |\n";
  return r;
}

// ---- Windows under Wine ------------------------------------------------------------------------

std::vector<std::string> Benchmark::wine_leftovers() const {
  // The run directories' prefix, as the launcher names them (ASCII: one byte a unit).
  std::string prefix(std::begin(RUN_DIRECTORY_PREFIX), std::end(RUN_DIRECTORY_PREFIX) - 1);
  // The sorted order makes two listings comparable as vectors, which is what measure_windows()
  // does with the ones from before and after. No match gives an empty listing and so an empty
  // vector.
  std::string listing =
      command_output("ls -d '" + wine_prefix_ + "'/drive_c/users/*/AppData/Local/Temp/" + prefix +
                     "* 2>/dev/null | sort");
  std::vector<std::string> names;
  std::stringstream lines(listing);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) names.push_back(line);
  return names;
}

// Packs, warms up and measures the Windows executables. It leaves app.exe and tiny.exe in work_,
// and measure_trees_windows() runs that tiny.exe again, so it has to come first.
void Benchmark::measure_windows() {
  say("packing for Windows");
  // One run is enough here: the packer is the same native program as for Linux, and the report
  // marks the figure as a single run.
  timed("pack-windows",
        pack_command("windows", corpus_ + "/windows", "main.dll", work_ + "/app.exe"));
  pack("windows", corpus_ + "/windows-tiny", "main.dll", work_ + "/tiny.exe");
  pack("windows", corpus_ + "/windows", "main.dll", work_ + "/cached.exe", {"--cache"});
  std::string dll = wine_path(corpus_ + "/windows-tiny/main.dll");
  std::string corpus_dll = wine_path(corpus_ + "/windows/main.dll");
  say("warming up Wine");
  // Started through run_command() and not timed(), so the warm-up leaves no samples behind that
  // would need clearing.
  for (const auto &args : std::vector<std::vector<std::string>>{{work_ + "/app.exe"},
                                                                {work_ + "/tiny.exe"},
                                                                {bin_ + "/direct.exe", dll},
                                                                {bin_ + "/direct.exe", corpus_dll}})
    run_command(wine(args), work_ + "/warm.err");
  say(format("measuring Windows under Wine (%d repetitions)", o_.reps));
  // The launcher's target directories go to the prefix's temporary directory.
  std::vector<std::string> before = wine_leftovers();
  // The listing above is compared with a second one after the loop. The prefix's temporary
  // directory may already hold directories of earlier runs, and without the comparison those would
  // be blamed on this one.
  for (int rep = 0; rep < o_.reps; ++rep) {
    timed("wapp", wine({work_ + "/app.exe", "stamp"}, true));
    timed("wtiny", wine({work_ + "/tiny.exe", "stamp"}, true));
    timed("wdirect", wine({bin_ + "/direct.exe", dll, "stamp"}, true));
    cached_round_windows(corpus_dll);
  }
  clear_wine_cache();
  std::vector<std::string> after = wine_leftovers();
  if (after != before) {
    std::string added;
    // Picks out the names that were not there before, so the message lists what this run left
    // behind.
    for (const auto &name : after)
      if (std::find(before.begin(), before.end(), name) == before.end()) added += name + " ";
    say("the Windows launcher left target directories behind: " + added);
    left_behind_ = true;
  }
}

std::string Benchmark::report_windows() {
  // Same split as on Linux, with the tiny payload also run under Wine, so Wine's own start-up
  // cancels out. The peers tar, unzip, zstd-d and decode are the samples from measure_linux().
  Split split = split_runs(samples_, "wapp", "wtiny");
  Stats s_app = field("wapp", "wall_us"), s_unpack = stats(split.unpack_us),
        s_removal = stats(split.removal_us), s_tiny = field("wtiny", "wall_us"),
        s_direct = field("wdirect", "wall_us"), s_pack = field("pack-windows", "wall_us"),
        s_tar = field("tar", "wall_us"), s_unzip = field("unzip", "wall_us"),
        s_zd = field("zstd-d", "wall_us"), s_dec = field("decode", "wall_us"),
        s_rss = field("wapp", "maxrss_kb");
  // Cuts the last four characters, the two spaces, bar and newline of an empty goal cell, and ends
  // the line again. It works just for rows without a goal; with one, the cut would go through the
  // goal's text.
  auto three = [](std::string line) {  // a ratio row of a table without a target column
    return line.substr(0, line.size() - 4) + "\n";
  };
  std::string r = "\n### Windows x86-64 under Wine (" + wine_version() +
                  ") — not a Windows machine\n\n"
                  "Same machine, corpus and repetitions; launcher, fixture DLL and the ordinary "
                  "executable are mingw-w64 builds run by Wine, the peers are the native Linux "
                  "runs above. The target directory lies in the temporary directory of the "
                  "benchmark's own Wine prefix (`build/bench/wine-prefix`), on the same file "
                  "system.\n\n| Ratio | Medians | Minima |\n|---|---|---|\n";
  r += three(ratio_row("unpacking / native `tar -I zstd -xf`", s_unpack, s_tar));
  r += three(ratio_row("unpacking / native `unzip`", s_unpack, s_unzip));
  r += three(ratio_row("unpacking / native `zstd -d`", s_unpack, s_zd));
  r += three(ratio_row("unpacking / native in-memory decoding", s_unpack, s_dec));
  r += three(ratio_row("tiny payload, whole run / ordinary executable (both under Wine)", s_tiny,
                       s_direct));
  // The goal on the ratio replaces the Linux goal of +2 ms: starting a process under Wine takes so
  // long that a fixed difference would say little.
  r += cached_ratio_rows("wcached-warm", "wdirect-corpus", "≤ 1.30", "", true);
  r += "\n| Measurement (under Wine) | Median | Min–max | Note |\n|---|---|---|---|\n";
  r += row("single file: whole run", s_app);
  r += row("– unpacking", s_unpack, "time to the entry minus the tiny payload's");
  r += row("– removal of the target directory", s_removal,
           "time after the entry minus the tiny payload's");
  r += row("tiny payload: whole run", s_tiny);
  r += row("ordinary executable loading the same DLL", s_direct,
           "launcher's own cost: " + ms(s_tiny.median - s_direct.median) + " ms");
  r += cached_rows("wcached-first", "wcached-warm", "wdirect-corpus");
  r += row("packer: `ombrix-pack --target windows` (one run)", s_pack,
           "executable " + thousands(file_size(work_ + "/app.exe")) + " bytes");
  r += "| peak memory (max RSS of the launcher's Wine process) | " + mib(s_rss.median) + " MiB | " +
       mib(s_rss.min) + "–" + mib(s_rss.max) +
       " | includes Wine's own libraries; hosting instance's peak working set " +
       mib(field("wapp", "peak_kb").median) + " MiB |\n";
  return r;
}

// ---- Other trees -----------------------------------------------------------------------------------

void Benchmark::measure_trees() {
  // Needs the tiny executable that measure_linux() packed, and the trees from make_trees().
  for (const Tree &tree : tree_list()) {
    say("trees: " + tree.label);
    std::string base = trees_dir_ + "/" + tree.key, exe = work_ + "/tree-" + tree.key;
    // Packs main.so and the tree beside it; the tar compressed next was made from the same
    // directory.
    pack("linux", base + "/linux", "main.so", exe);
    run_checked(Command{{"zstd", "-q", "-" + o_.level, "-T" + std::to_string(o_.threads), "-f",
                         base + "/tree.tar", "-o", exe + ".tar.zst"}},
                INHERIT_ERRORS);
    tree_facts_[tree.key] = read_payload_facts(exe);
    // A warm-up launch whose sample is dropped at once, as it shares its name with the counted
    // ones.
    launch("tree-" + tree.key, exe);
    samples_.clear("tree-" + tree.key);
    std::string offset = std::to_string(tree_facts_[tree.key].blob_offset);
    for (int rep = 0; rep < o_.tree_reps; ++rep) {
      launch("tree-" + tree.key, exe);
      // The tiny payload gets runs of its own for each tree, in the same rounds. Subtracting runs
      // made minutes earlier would mix a change in the machine's load into the result, and that
      // weighs most for the small trees.
      launch("tree-tiny-" + tree.key, work_ + "/tiny");
      extract_peer("tree-tar-" + tree.key,
                   {"tar", "-I", "zstd", "-xf", exe + ".tar.zst", "-C", tmp_ + "/x"});
      extract_peer("tree-write-" + tree.key, {"tar", "-xf", base + "/tree.tar", "-C", tmp_ + "/x"});
      timed("tree-decode-" + tree.key,
            Command{{bin_ + "/ombrix-bench-walk", "decode", exe, offset, tmp_}});
    }
  }
}

std::string Benchmark::report_trees() {
  std::string r =
      "\n### Other trees (Linux x86-64, native)\n\nEach tree packed at level " + o_.level +
      " with the fixture library as its main library, " + std::to_string(o_.tree_reps) +
      " repetitions. *Writing only* is `tar -xf` of the same tree as an uncompressed tar (from "
      "the page cache), *decoding* the payload frame in memory with the launcher's buffer; the "
      "floor is the larger of the two, run by run.\n\n"
      "| Tree | Files | Directories | Unpacking | / `tar -I zstd -xf` (target ≤ 0.80) | / "
      "max(decoding, writing only) (target ≤ 1.10) | Per file | Peak memory / (window + 16 MiB) "
      "| Removal |\n|---|---|---|---|---|---|---|---|---|\n";
  // Kept until after the loop for the scaling line, which compares two of the trees.
  std::map<std::string, double> per_file;
  for (const Tree &tree : tree_list()) {
    const std::string &k = tree.key;
    TreeCount count = count_tree(trees_dir_ + "/" + k + "/linux");
    Split split = split_runs(samples_, "tree-" + k, "tree-tiny-" + k);
    Stats s_unpack = stats(split.unpack_us), s_removal = stats(split.removal_us),
          s_tar = field("tree-tar-" + k, "wall_us"), s_rss = field("tree-" + k, "maxrss_kb");
    // The same floor as in report_linux(), with each round of this tree's decoding paired with its
    // own writing-only run.
    Stats s_floor = stats_of_larger(samples_.field("tree-decode-" + k, "wall_us"),
                                    samples_.field("tree-write-" + k, "wall_us"));
    double target_kb = (static_cast<double>(tree_facts_[k].window) + 16 * 1048576) / 1024;
    // Microseconds per file: 1,500,000 µs for a tree of 100,000 files gives 15. The count includes
    // main.so, which is unpacked as well.
    per_file[k] = s_unpack.median / static_cast<double>(count.files);
    r += "| " + tree.label + " | " + thousands(count.files) + " | " + thousands(count.directories) +
         " | " + ms(s_unpack.median) + " ms (min " + ms(s_unpack.min) + ") | **" +
         ratio(s_unpack.median, s_tar.median) + "** (min " + ratio(s_unpack.min, s_tar.min) +
         ") | **" + ratio(s_unpack.median, s_floor.median) + "** (min " +
         ratio(s_unpack.min, s_floor.min) + ") | " + format("%.1f", per_file[k]) + " µs | " +
         ratio(s_rss.median, target_kb) + " | " + ms(s_removal.median) + " ms |\n";
  }
  // Reads both keys from the map; tree_list() adds the two scaling trees without any condition, so
  // they are there. A value of 1.00 would mean that a file costs as much among 100,000 as among
  // 1,000.
  r += "\nCost per file at 100,000 files / at 1,000 (medians; target ≤ 1.20): **" +
       ratio(per_file["scale100k"], per_file["scale1k"]) + "**.\n";
  return r;
}

void Benchmark::measure_trees_windows() {
  for (const Tree &tree : tree_list()) {
    std::string base = trees_dir_ + "/" + tree.key, exe = work_ + "/tree-" + tree.key + ".exe";
    // report_trees_windows() repeats this test. The two have to agree, or the report would ask for
    // samples of a tree that was not run.
    if (count_tree(base + "/windows").files > WINE_TREE_MAX_FILES) continue;
    say("trees under Wine: " + tree.label);
    pack("windows", base + "/windows", "main.dll", exe);
    run_command(wine({exe}), work_ + "/warm.err");
    for (int rep = 0; rep < o_.tree_reps; ++rep) {
      timed("wtree-" + tree.key, wine({exe, "stamp"}, true));
      // Uses the tiny.exe packed by measure_windows(), once per round, to take the launcher's and
      // Wine's start out of this tree's figures.
      timed("wtree-tiny-" + tree.key, wine({work_ + "/tiny.exe", "stamp"}, true));
    }
  }
  // Set apart from windows_done_, so a failure among these trees costs this one section and not
  // the main Windows tables.
  trees_windows_done_ = true;
}

std::string Benchmark::report_trees_windows() {
  std::string r = "\n### Other trees under Wine (Windows x86-64 launcher) — Wine's figures, not a "
                  "Windows machine\n\n| Tree | Files | Unpacking | Per file | Removal | Per file "
                  "|\n|---|---|---|---|---|---|\n";
  for (const Tree &tree : tree_list()) {
    // Counted again from the Windows copy of the tree, which decides on the limit and also gives
    // the divisor for the two costs per file.
    uint64_t files = count_tree(trees_dir_ + "/" + tree.key + "/windows").files;
    if (files > WINE_TREE_MAX_FILES) continue;
    Split split = split_runs(samples_, "wtree-" + tree.key, "wtree-tiny-" + tree.key);
    Stats s_unpack = stats(split.unpack_us), s_removal = stats(split.removal_us);
    r += "| " + tree.label + " | " + thousands(files) + " | " + ms(s_unpack.median) + " ms (min " +
         ms(s_unpack.min) + ") | " + format("%.1f", s_unpack.median / files) + " µs | " +
         ms(s_removal.median) + " ms (min " + ms(s_removal.min) + ") | " +
         format("%.1f", s_removal.median / files) + " µs |\n";
  }
  r += "\nTrees of more than " + thousands(WINE_TREE_MAX_FILES) +
       " files are not run under Wine (time).\n";
  return r;
}

// ---- Which directories a process runs from -------------------------------------------------------

// The sweep's check before it removes anything, with no directory in use (every process is
// read) and 300 sleeping processes of the user: once started before the directories were made, as
// a session's processes are older than a killed run's directory (their program and working
// directory are read), once after them, the worst case (everything is read). Run as root, it runs
// as nobody: root's own processes (the kernel's threads, every service) are not the user's 300.
// On the CPUs the run has (the check reads the processes on up to 8 threads), two and one.
void Benchmark::measure_in_use() {
  // A directory of its own, because the in-use mode runs before tmp_ is emptied and set up, and
  // because it may have to belong to another user.
  std::string work = out_ + "/in-use";
  remove_tree(work);
  make_directories(work);
  std::vector<std::string> as;
  if (getuid() == 0) {
    // The program runs as nobody below and has to be able to make its directories in here, which
    // root's ownership would prevent.
    run_checked(Command{{"chown", "nobody", work}}, INHERIT_ERRORS);
    as = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  }
  std::vector<int> cpus = own_cpus();
  // On a machine with a single CPU this list has one entry, and the "two" rows then measure the
  // same as the "one" rows.
  std::vector<int> two(cpus.begin(), cpus.begin() + std::min<size_t>(2, cpus.size()));
  std::vector<int> one(cpus.begin(), cpus.begin() + 1);
  for (const char *order : {"older", "newer"}) {
    // The empty list for "all" means that the command is not pinned and runs on every CPU this
    // process has.
    for (const auto &[name, list] : std::vector<std::pair<std::string, std::string>>{
             {"all", ""}, {"two", cpu_list(two)}, {"one", cpu_list(one)}}) {
      // The command line starts with the setpriv prefix, or with nothing when not root, and the
      // program and its arguments are appended to it. 300 is the number of processes, 16 that of
      // directories.
      Command command{as, {}, list};
      for (const auto &arg : {bin_ + "/ombrix-bench-in-use", work, std::string("300"),
                              std::string("16"), std::string(order)})
        command.argv.push_back(arg);
      command.capture = true;
      in_use_lines_[name + "." + order] = run_checked(command, work_ + "/in-use.err").output;
    }
  }
  remove_tree(work);
  in_use_done_ = true;
}

std::string Benchmark::report_in_use() const {
  // The program prints nanoseconds. us_of_ns() gives text in microseconds, so it is turned back
  // into a number for ms(): 1,500,000 ns become 1500 µs and then 1.5 ms. at() throws for a key
  // that was not measured, which is why main() asks in_use_done_ first.
  auto in_use_row = [&](const std::string &key, const std::string &label, const char *goal) {
    const std::string &line = in_use_lines_.at(key);
    return "| " + label + " | " + ms(std::stod(us_of_ns(output_field(line, "check_ns")))) +
           " ms | " + ms(std::stod(us_of_ns(output_field(line, "min_ns")))) + "–" +
           ms(std::stod(us_of_ns(output_field(line, "max_ns")))) + " ms | " + goal + " | " +
           std::to_string(output_field(line, "user_processes")) +
           " processes of the user read, 101 checks |\n";
  };
  std::string all = std::to_string(own_cpus().size());
  std::string r =
      "\n### Which directories a process runs from (Linux)\n\nA sweep asks it once for all the "
      "directories it would remove: 16 directories nobody uses, so that every process of the "
      "user is read, with 300 sleeping processes running. Processes started before the "
      "directories were made (a session's processes and a killed run's directory) are read for "
      "their program and working directory; those started after them (the worst case) for their "
      "mappings and descriptors too.\n\n| Check | Median | Min–max | Goal | Note "
      "|\n|---|---|---|---|---|\n";
  for (const char *order : {"older", "newer"}) {
    // The goal applies to the usual case, processes older than the directories. The newer ones are
    // the worst case and are shown without a goal.
    const char *goal = std::strcmp(order, "older") == 0 ? "< 5 ms" : "-";
    std::string what = std::string("16 directories, 300 ") + order + " processes, ";
    r += in_use_row(std::string("all.") + order, what + all + " CPUs (up to 8 threads)", goal);
    r += in_use_row(std::string("two.") + order, what + "two CPUs (two threads)", goal);
    r += in_use_row(std::string("one.") + order, what + "one CPU (one thread)", goal);
  }
  return r;
}

// ---- The modes' own reports ------------------------------------------------------------------------

std::string Benchmark::report_cached_only() {
  // p is the prefix of the sample names: "" reads cached-warm, "w" reads wcached-warm. One builder
  // thus serves both targets, as long as the names differ by nothing else.
  auto section = [&](const std::string &title, const std::string &heading, const std::string &p,
                     const std::string &ratio_goal, const std::string &difference_goal) {
    return "### " + title + "\n\n| Ratio | Medians | Minima | Goal |\n|---|---|---|---|\n" +
           cached_ratio_rows(p + "cached-warm", p + "direct-corpus", ratio_goal, difference_goal,
                             false) +
           "\n| " + heading + " | Median | Min–max | Note |\n|---|---|---|---|\n" +
           cached_rows(p + "cached-first", p + "cached-warm", p + "direct-corpus");
  };
  std::string r = machine() + "Corpus: " + thousands(corpus_count_.files) + " files in " +
                  std::to_string(corpus_count_.directories) + " directories, " +
                  thousands(corpus_count_.bytes) + " bytes; zstd level " + o_.level + "; " +
                  std::to_string(o_.warm_runs) + " warm runs per repetition.\n\n";
  r += section("Linux x86-64 (native)", "Measurement", "", "", "≤ +2 ms");
  if (windows_done_)
    r +=
        "\n" + section("Windows x86-64 under Wine (" + wine_version() + ") — not a Windows machine",
                       "Measurement (under Wine)", "w", "≤ 1.30", "");
  return r;
}

// The unpacking without and with --progress (each the time to the entry minus the tiny
// payload's), and the difference as a share of the unpacking.
std::string Benchmark::progress_rows(const std::string &without, const std::string &with,
                                     const std::string &tiny, const std::string &label,
                                     const std::string &note) {
  // Both variants lose the same tiny payload's time, so it cancels in the difference but keeps the
  // launcher's start out of the divisor. An unpacking of 400 ms without and 402 ms with --progress
  // gives +0.5 %; a negative figure means the difference is lost in the noise.
  Stats s_without = stats(split_runs(samples_, without, tiny).unpack_us);
  Stats s_with = stats(split_runs(samples_, with, tiny).unpack_us);
  return row("unpacking without --progress" + label, s_without) +
         row("unpacking with --progress" + label, s_with, note) + "| cost of --progress" + label +
         " | **" + format("%+.1f %%", 100 * (s_with.median - s_without.median) / s_without.median) +
         "** | minima " + format("%+.1f %%", 100 * (s_with.min - s_without.min) / s_without.min) +
         " | goal under 1 % |\n";
}

std::string Benchmark::report_progress_only() {
  std::string r =
      machine() + "Corpus: " + thousands(corpus_count_.files) + " files in " +
      std::to_string(corpus_count_.directories) + " directories, " +
      thousands(corpus_count_.bytes) + " bytes; zstd level " + o_.level +
      ". Unpacking: the time to the application's entry minus the same for the tiny payload (run "
      "the same way), median of its runs. The corpus unpacks in less than half a second: nothing "
      "is shown, the walk's reports are all its rows measure. The small files' trees (" +
      std::to_string(MANY_REPS) +
      " repetitions) last long enough for the line and the window to appear.\n\n"
      "### Linux x86-64 (native)\n\n| Measurement | Median | Min–max | Note |\n|---|---|---|---|\n";
  // Each pair is set against the tiny payload run in the same way: tiny for launches with a file
  // as standard error, tiny-tty for those under script(1), whose own cost would otherwise count as
  // unpacking.
  r += progress_rows("plain", "progress", "tiny", ", corpus, standard error a file", "");
  r += progress_rows("plain-tty", "progress-tty", "tiny-tty", ", corpus, standard error a terminal",
                     "run through script(1), as the tiny payload is");
  r +=
      progress_rows("many-tty", "many-progress-tty", "tiny-tty",
                    ", 60,000 small files, standard error a terminal", "the line shown and erased");
  if (!windows_done_) return r;
  r += "\n### Windows x86-64 under Wine (" + wine_version() +
       ") — not a Windows machine\n\n| Measurement (under Wine) | Median | Min–max | Note "
       "|\n|---|---|---|---|\n";
  r += progress_rows("wplain", "wprogress", "wtiny", ", corpus, GUI program",
                     "shorter than the delay: no thread, no window");
  r += progress_rows("wmany", "wmany-progress", "wtiny", ", 4,000 small files, GUI program",
                     "the window shown (no display: Wine's null driver)");
  return r;
}

// ---- The first start on four cores -------------------------------------------------------------------

namespace first_start {

// The trees: generated once, deterministic, below build/bench/first-start-<key>/.
struct Input {
  // The key names the tree's directory, the executable "fs-" plus key in work_, and the samples.
  // Key and arguments are hashed into the directory's name, so changing them generates the inputs
  // again.
  const char *key, *label;
  std::vector<std::string>
      corpus_args;  // ombrix-bench-corpus MODE ... (the directory follows MODE)
};
const Input MANY{
    "many", "100,000 small files in 11,000 directories", {"scaling", "100000", "11000"}};
// 8 × 20,750,000 bytes: 166 MB of code-like libraries.
const Input LIBRARIES{"libraries",
                      "166 MB of shared-library-like files (8 of 20.75 MB)",
                      {"libraries", "8", "20750000"}};
// Serves the memory row alone: it shows whether the launcher's memory grows with the number of
// files. It keeps the same 9.09 files per directory as the smaller tree, so that the count is what
// changes.
const Input HUGE_TREE{
    "huge", "300,000 small files in 33,000 directories", {"scaling", "300000", "33000"}};

// | LABEL | single file | peer | ratio of medians | of minima | goal | met |
std::string goal_row(const std::string &label, const std::string &ours, const std::string &peer,
                     double median_ratio, double min_ratio, double goal) {
  // The median ratio alone decides, and equality counts as met. The decision uses the unrounded
  // value: 0.352 against a goal of 0.35 is printed as 0.35 and still says no.
  return "| " + label + " | " + ours + " | " + peer + " | **" + format("%.2f", median_ratio) +
         "** | " + format("%.2f", min_ratio) + " | ≤ " + format("%.2f", goal) + " | " +
         (median_ratio <= goal ? "yes" : "**no**") + " |\n";
}

}  // namespace first_start

// Prepares its inputs, measures and builds the report text in one go, unlike the other
// measurements. It uses executables and samples of its own, so it can run by itself or after the
// whole run.
std::string Benchmark::measure_first_start() {
  using namespace first_start;
  // Starts from the CPUs recorded before --cpus was applied, so the rows keep their meaning of up
  // to four cores even when the rest of the run is pinned to fewer. Every command below is given
  // this list, except the packings that are not timed.
  std::vector<int> cpus = machine_cpus_;
  if (cpus.size() > 4) cpus.resize(4);
  const std::string on = cpu_list(cpus);
  const int threads = static_cast<int>(cpus.size());
  const std::string src = root_ + "/bench/";
  std::string inputs;
  // One line per tree, such as "many scaling 100000 11000". Any change to it changes the
  // directory's name.
  for (const Input *input : {&MANY, &LIBRARIES, &HUGE_TREE}) {
    inputs += input->key;
    for (const auto &arg : input->corpus_args) inputs += " " + arg;
    inputs += "\n";
  }
  const std::string dir =
      out_ + "/first-start-" + content_key({src + "corpus.cpp", src + "fixture.c"}, inputs);
  // Written after the last tree, so a generation that was broken off is repeated in full.
  if (!exists(dir + "/.complete")) {
    run_command(shell("rm -rf '" + out_ + "'/first-start-*"));
    for (const Input *input : {&MANY, &LIBRARIES, &HUGE_TREE}) {
      say(std::string("first start: generating ") + input->label);
      std::string tree = dir + "/" + input->key;
      // The generator expects its mode, then the directory, then the numbers, so the first
      // argument goes in front of the tree and the rest after it.
      Command generate{{bin_ + "/ombrix-bench-corpus", input->corpus_args[0], tree}};
      for (size_t i = 1; i < input->corpus_args.size(); ++i)
        generate.argv.push_back(input->corpus_args[i]);
      run_checked(generate, INHERIT_ERRORS);
      run_checked(Command{{"cp", bin_ + "/fixture.so", tree + "/main.so"}}, INHERIT_ERRORS);
    }
    write_file(dir + "/.complete", "");
  }
  auto tree_of = [&](const Input &input) { return dir + "/" + input.key; };
  auto exe_of = [&](const Input &input) { return work_ + "/fs-" + input.key; };

  say(format("first start on CPUs %s: packing (level %s, %d threads, %d repetitions)", on.c_str(),
             o_.level.c_str(), threads, o_.pack_reps));
  const std::string many_tarball = work_ + "/fs-many.tar.zst";
  // Packer and peer alternate on the same CPUs. The archive of the last repetition is the one the
  // extraction below reads.
  for (int rep = 0; rep < o_.pack_reps; ++rep) {
    Command packer = pack_command("linux", tree_of(MANY), "main.so", exe_of(MANY), {}, threads);
    packer.cpus = on;
    timed("fs-pack", packer);
    Command peer = shell(format("tar -C '%s' -cf - . | zstd -q -%s -T0 -o '%s' -f",
                                tree_of(MANY).c_str(), o_.level.c_str(), many_tarball.c_str()));
    peer.cpus = on;
    timed("fs-tar-zstd", peer);
  }
  // The decoding-bound tree is packed as independent frames, and once as one frame for the size
  // the frames cost.
  run_checked(pack_command("linux", tree_of(LIBRARIES), "main.so", exe_of(LIBRARIES),
                           {"--parallel-decode"}, threads),
              work_ + "/pack.err");
  // Packed for its size alone; it is not run. The report divides the size of the many-frame
  // executable by this one's.
  run_checked(
      pack_command("linux", tree_of(LIBRARIES), "main.so", exe_of(LIBRARIES) + "-one", {}, threads),
      work_ + "/pack.err");
  run_checked(pack_command("linux", tree_of(HUGE_TREE), "main.so", exe_of(HUGE_TREE), {}, threads),
              work_ + "/pack.err");
  run_checked(pack_command("linux", tree_of(MANY), "main.so", exe_of(MANY) + "-cached", {"--cache"},
                           threads),
              work_ + "/pack.err");
  run_checked(
      shell(format("tar -C '%s' -cf - . | zstd -q -%s -T0 -o '%s' -f", tree_of(LIBRARIES).c_str(),
                   o_.level.c_str(), (exe_of(LIBRARIES) + ".tar.zst").c_str())),
      INHERIT_ERRORS);
  // The largest tree has no entry because it has no peer: it is measured for its memory.
  std::map<std::string, std::string> tarballs{{MANY.key, many_tarball},
                                              {LIBRARIES.key, exe_of(LIBRARIES) + ".tar.zst"}};

  // The cached start: its first run publishes the tree; the warm runs follow, each beside the
  // ordinary executable and the walk of one fstatat per file over the same tree.
  Command cached{{exe_of(MANY) + "-cached"}, {{"XDG_CACHE_HOME", work_ + "/fs-cache"}}, on};
  // The cache is filled once by an untimed run and then kept for the whole loop, in contrast to
  // cached_round_linux(), which empties it every round. Thus each fs-cached-warm sample finds the
  // published tree.
  remove_tree(work_ + "/fs-cache");
  run_checked(cached, work_ + "/fs-cached.err");
  Command direct{{bin_ + "/direct", tree_of(MANY) + "/main.so"}, {}, on};
  // Runs this same program in its stat-walk form, which prints the time of the calls alone. The
  // output is captured because the report reads stat_ns from it and not the time of the whole
  // process.
  Command stat_walk{{bin_ + "/ombrix-bench", "stat-walk", tree_of(MANY)}, {}, on};
  stat_walk.capture = true;

  say(format("first start: measuring (%d repetitions)", o_.tree_reps));
  // Filed under names that no report reads, so there is nothing to clear afterwards.
  for (const Input *input : {&MANY, &LIBRARIES})
    launch(std::string("fs-warm-") + input->key, exe_of(*input), on);
  for (int rep = 0; rep < o_.tree_reps; ++rep) {
    for (const Input *input : {&MANY, &LIBRARIES}) {
      std::string key = input->key, tarball = tarballs[key];
      launch("fs-" + key, exe_of(*input), on);
      extract_peer("fs-tar-" + key, {"tar", "-I", "zstd", "-xf", tarball, "-C", tmp_ + "/x"}, on);
      // The peer for the launcher's whole run, which also removes what it unpacked. It deletes its
      // own directory at the end, so no cleaning is needed before the next command.
      Command both = shell("mkdir -p '" + tmp_ + "/x' && tar -I zstd -xf '" + tarball + "' -C '" +
                           tmp_ + "/x' && rm -rf '" + tmp_ + "/x'");
      both.cpus = on;
      timed("fs-tar-rm-" + key, both);
    }
    // Ordinary, cached and stat runs follow each other directly, since the row made from them is a
    // difference of two short times and suffers most from a change in load.
    for (int i = 0; i < o_.warm_runs; ++i) {
      timed("fs-cached-warm", cached);
      timed("fs-direct", direct);
      timed("fs-stat", stat_walk);
    }
  }
  remove_tree(work_ + "/fs-cache");
  // The largest tree only for its peak memory: two runs.
  for (int rep = 0; rep < 2; ++rep) launch("fs-huge", exe_of(HUGE_TREE), on);

  // ---- The rows ----
  std::string r =
      machine(format("%d repetitions (packing: %d)", o_.tree_reps, o_.pack_reps), cpus.size());
  r +=
      format("All rows on CPUs %s (%s), the launcher, its peers and the packer alike; %d "
             "repetitions (packing: %d; the 300,000 files: 2), zstd level %s, the packer on %d "
             "threads. The launcher decodes a stream of one frame on %d thread beside its writers, "
             "and (b), packed with `--parallel-decode`, on as many threads as it has frames and "
             "processors.\n\n",
             on.c_str(),
             cpus.size() >= 4 ? "the first four of the machine's, as `taskset -c` gives them"
                              : "fewer than four: all the machine has",
             o_.tree_reps, o_.pack_reps, o_.level.c_str(), threads, LAUNCHER_DECODING_THREADS);
  r += "| Row | Single file | Peer | Ratio (medians) | Minima | Goal | Met |\n"
       "|---|---|---|---|---|---|---|\n";
  // entry_ns is a point in time on the same clock as start_ns, so the difference is the wait from
  // starting the launcher to the application's entry. Nothing is subtracted for the tiny payload
  // here: the launcher's own start counts, as a user would wait for it too.
  auto to_entry = [&](const std::string &name) {
    std::vector<double> us;
    for (const Run &run : samples_.of(name))
      us.push_back(static_cast<double>(output_field(run.output, "entry_ns") - run.start_ns) / 1000);
    return stats(us);
  };
  // The input, its letter in the table, and the goal that both of its rows share.
  for (const auto &[input, letter, goal] :
       std::vector<std::tuple<const Input *, const char *, double>>{{&MANY, "a", 0.35},
                                                                    {&LIBRARIES, "b", 0.40}}) {
    std::string key = input->key;
    Stats entry = to_entry("fs-" + key), whole = field("fs-" + key, "wall_us"),
          tar = field("fs-tar-" + key, "wall_us"), tar_rm = field("fs-tar-rm-" + key, "wall_us");
    r += goal_row(std::string("(") + letter + ") " + input->label +
                      ": time to the application / `tar -I zstd -xf`",
                  ms(entry.median) + " ms", ms(tar.median) + " ms", entry.median / tar.median,
                  entry.min / tar.min, goal);
    r += goal_row(std::string("(") + letter + ") " + input->label +
                      ": whole run / `tar -I zstd -xf` + `rm -rf`",
                  ms(whole.median) + " ms", ms(tar_rm.median) + " ms", whole.median / tar_rm.median,
                  whole.min / tar_rm.min, goal);
  }
  Stats warm = field("fs-cached-warm", "wall_us"), plain = field("fs-direct", "wall_us");
  // Converts to microseconds, the unit of wall_us, so that ms() and the ratio below can combine
  // the two.
  Stats walk = stats([&] {
    std::vector<double> us;
    for (double ns : samples_.field("fs-stat", "stat_ns")) us.push_back(ns / 1000);
    return us;
  }());
  // Measures what the cache adds, not the whole start: a warm start of 60 ms, an ordinary one of
  // 20 ms and a walk of 160 ms give 40 / 160 = 0.25.
  r += goal_row("(c) warm cached start of (a): cost above the ordinary executable / one "
                "sequential `fstatat` per file",
                ms(warm.median - plain.median) + " ms (" + ms(warm.median) + " − " +
                    ms(plain.median) + ")",
                ms(walk.median) + " ms", (warm.median - plain.median) / walk.median,
                (warm.min - plain.min) / walk.min, 0.35);
  for (const Input *input : {&MANY, &HUGE_TREE, &LIBRARIES}) {
    PayloadFacts facts = read_payload_facts(exe_of(*input));
    int decoding_threads = LAUNCHER_DECODING_THREADS;
    // A thread needs a frame and a processor, so the smallest of the three numbers counts: 8
    // frames on four CPUs are decoded by 4 threads. The max() keeps at least one thread if no
    // frames were counted.
    if (input == &LIBRARIES)
      decoding_threads = std::min({threads, static_cast<int>(std::max<uint32_t>(1, facts.frames)),
                                   LAUNCHER_FRAME_DECODING_THREADS_LIMIT});
    // Each decoding thread holds a window of its own, while the 16 MiB are allowed once. 4 threads
    // with windows of 8 MiB give 32 + 16 = 48 MiB, or 49,152 KiB.
    double goal_kb = (static_cast<double>(facts.window) * decoding_threads + 16 * 1048576) / 1024;
    Stats rss = field(std::string("fs-") + input->key, "maxrss_kb");
    r += goal_row(std::string("(d) peak memory, ") + input->label +
                      ": max RSS / (frame window × decoding threads + 16 MiB)",
                  mib(rss.median) + " MiB",
                  mib(goal_kb) + " MiB (window " + mib(facts.window / 1024.0) + " MiB × " +
                      std::to_string(decoding_threads) + ")",
                  rss.median / goal_kb, rss.min / goal_kb, 1.0);
  }
  double frames_size = static_cast<double>(file_size(exe_of(LIBRARIES)));
  double one_frame_size = static_cast<double>(file_size(exe_of(LIBRARIES) + "-one"));
  // There is one file of each kind, so the columns for medians and minima get the same ratio. The
  // goal allows 3 % more size for being able to decode in parallel.
  r += goal_row("(b) output with `--parallel-decode` / one frame",
                thousands(file_size(exe_of(LIBRARIES))) + " bytes",
                thousands(file_size(exe_of(LIBRARIES) + "-one")) + " bytes",
                frames_size / one_frame_size, frames_size / one_frame_size, 1.03);
  Stats packer = field("fs-pack", "wall_us"), peer = field("fs-tar-zstd", "wall_us");
  r += goal_row("(e) the packer on (a) / `tar -cf - \\| zstd -" + o_.level + " -T0`",
                ms(packer.median) + " ms", ms(peer.median) + " ms", packer.median / peer.median,
                packer.min / peer.min, 1.0);
  r +=
      format("\n(a) packs into %s bytes (`.tar.zst`: %s), (b) into %s (%s); the ordinary "
             "executable of (c) loads the tree's main library, the `fstatat` walk lists the tree "
             "first and times only the calls.\n",
             thousands(file_size(exe_of(MANY))).c_str(), thousands(file_size(many_tarball)).c_str(),
             thousands(file_size(exe_of(LIBRARIES))).c_str(),
             thousands(file_size(tarballs[LIBRARIES.key])).c_str());
  return r;
}

// Standard output and build/bench/FILE, with the heading; the page's generated section, under
// a heading of the page's own.
void Benchmark::write_report(const std::string &file, const std::string &section,
                             const std::string &heading, const std::string &text) {
  // The heading belongs to standard output and to the report file. The page in docs gets the bare
  // text, as it has its own.
  std::string whole = heading + text;
  std::fputs(whole.c_str(), stdout);
  std::fflush(stdout);
  write_file(out_ + "/" + file, whole);
  say("report written to " + out_ + "/" + file);
  // With --no-docs the report file is still written; just the page stays as it is.
  if (!o_.docs) return;
  replace_generated_section(root_ + "/docs/benchmarks.md", section, text);
  say("docs/benchmarks.md: section '" + section + "' replaced");
}

// The order of the first steps matters: record the machine's CPUs, pin, count threads, read the
// load, settle level and targets, and only then prepare inputs. Afterwards each narrow mode
// returns with its own report. Failures that are not caught here go to the program's main(), which
// ends with status 1.
int Benchmark::main() {
  // Has to come before the pinning, as the first start wants the CPUs of the machine and not those
  // of --cpus.
  machine_cpus_ = own_cpus();
  if (!o_.cpus.empty()) pin_self(o_.cpus);
  // Counted after the pinning, so --cpus 0,1 without --threads gives two compression threads and
  // not one per CPU of the machine.
  if (o_.threads == 0) o_.threads = static_cast<int>(own_cpus().size());
  load_before_ = first_line(read_file("/proc/loadavg"));
  // Keeps the three averages and drops the rest. In "0.52 0.58 0.59 1/467 12345" the nested
  // searches find the spaces at 4, 9 and 14, and the first 14 characters are kept.
  load_before_ = load_before_.substr(
      0, load_before_.find(' ', load_before_.find(' ', load_before_.find(' ') + 1) + 1));
  // Reads the default from the packer's help, where it stands as "(default: N)" with an optional
  // minus sign, so the peers are run at the same level without a second copy of the number here.
  // The wording of that help is therefore relied on. The in-use check compresses nothing and skips
  // the question.
  if (o_.level.empty() && o_.mode != Mode::in_use_only)
    o_.level = command_output("'" + packer_ +
                              "' --help | sed -n 's/.*(default: \\(-\\{0,1\\}"
                              "[0-9]*\\)).*/\\1/p' | head -1");
  // All three have to be there for Windows: Wine, the launcher image the packer needs, and the
  // fixture DLL. If one is missing, the run goes on as if --linux-only had been given.
  if (o_.windows && (wine_.empty() || !exists(root_ + "/build/lib/ombrix/windows/launcher.exe") ||
                     !exists(bin_ + "/fixture.dll"))) {
    say("no Windows launcher image, fixture or Wine; measuring Linux only");
    o_.windows = false;
  }
  make_directories(work_);
  // Branches off before the corpus is made, which is what keeps this mode to seconds: it needs
  // neither corpus nor packer. work_ is made just above for its error file.
  if (o_.mode == Mode::in_use_only) {
    measure_in_use();
    write_report("report-in-use.md", "in-use", "## Benchmarks: the in-use check\n",
                 report_in_use());
    return 0;
  }
  make_corpus();
  if (o_.trees) make_trees();
  // Empties what earlier runs left in both directories, so no old executable can be measured in
  // place of one that should have been packed now. The corpus and the trees lie elsewhere in out_
  // and are kept.
  remove_tree(work_);
  remove_tree(tmp_);
  make_directories(work_);
  make_directories(tmp_ + "/launcher");
  if (o_.mode == Mode::cached_only) {
    // A Failure among the Wine runs leaves windows_done_ false; the report is then written with
    // the Linux figures already gathered.
    try {
      measure_cached_only();
    } catch (const Failure &failure) {
      say(std::string("the Windows measurement failed: ") + failure.what());
    }
    write_report("report-cached.md", "cached", "## Benchmarks: the cached mode\n\n",
                 report_cached_only());
    return 0;
  }
  if (o_.mode == Mode::progress_only) {
    // As in the cached mode, a failure under Wine costs the Windows section and not the report.
    try {
      measure_progress_only();
    } catch (const Failure &failure) {
      say(std::string("the Windows measurement failed: ") + failure.what());
    }
    write_report("report-progress.md", "progress", "## Benchmarks: the cost of --progress\n\n",
                 report_progress_only());
    return 0;
  }
  if (o_.mode == Mode::first_start_only) {
    write_report("report-first-start.md", "first-start", FIRST_START_HEADING,
                 measure_first_start());
    return 0;
  }
  // Stands outside any try block on purpose of need: the tables below, those for Windows too, read
  // its samples, so there would be nothing to report without it.
  measure_linux();
  // This check stands alone, so its failure is reported and costs just its own section.
  try {
    measure_in_use();
  } catch (const Failure &failure) {
    say(std::string("the in-use measurement failed: ") + failure.what());
  }
  if (o_.trees) measure_trees();
  if (o_.windows) {
    try {
      measure_windows();
      // Set between the two measurements. If the trees fail after this, the main Windows tables
      // still appear and the trees' section alone is dropped.
      windows_done_ = true;
      if (o_.trees) measure_trees_windows();
    } catch (const Failure &failure) {
      say(std::string("the Windows measurement failed: ") + failure.what());
    }
  }
  clean_tmp(false);
  // The sections are joined in a fixed order into one report, each depending on whether its
  // measurement finished; the Linux tables come first, as the later ones refer to them.
  std::string r = report_linux();
  if (in_use_done_) r += report_in_use();
  if (o_.trees) r += report_trees();
  if (windows_done_) r += report_windows();
  if (windows_done_ && trees_windows_done_) r += report_trees_windows();
  if (left_behind_)
    r += "\nNote: a launcher left its target directory behind (see the messages above).\n";
  // Written before the first start is measured. That part takes minutes more, and a failure in it
  // then no longer loses the results gathered so far.
  write_report("report.md", "tables", "## Benchmarks\n", r);
  if (o_.first_start)
    write_report("report-first-start.md", "first-start", FIRST_START_HEADING,
                 measure_first_start());
  return 0;
}

}  // namespace
}  // namespace bench

// Handles the stat-walk form before anything else, as it needs neither OMBRIX_ROOT nor options.
// Otherwise it builds one Benchmark and returns its result: 0 when done, 1 for a failure on the
// way, 2 for wrong use.
int main(int argc, char **argv) {
  // `ombrix-bench stat-walk DIR`: the fstatat floor of a warm start, in a process of its own.
  if (argc == 3 && std::strcmp(argv[1], "stat-walk") == 0) {
    uint64_t files = 0;
    // The count of files comes back through the pointer. Both numbers are printed as name=value
    // pairs, the form in which measure_first_start() reads stat_ns from the captured output.
    long long ns = bench::time_stat_walk(argv[2], &files);
    std::printf("files=%llu stat_ns=%lld\n", static_cast<unsigned long long>(files), ns);
    return 0;
  }
  // All paths are built from this directory. It is checked before the options are parsed, so even
  // --help needs it; bench/run.sh is the usual way to have it set.
  const char *root = std::getenv("OMBRIX_ROOT");
  if (root == nullptr || *root == '\0') {
    std::fprintf(stderr, "ombrix-bench: run it through bench/run.sh (OMBRIX_ROOT is not set)\n");
    return 2;
  }
  try {
    // The options are parsed before the Benchmark is built, so a wrong option ends the program
    // before any directory is touched.
    return bench::Benchmark(bench::parse_options(argc, argv), root).main();
  } catch (const bench::Failure &failure) {
    bench::say(failure.what());
    return 1;
  } catch (const std::exception &error) {
    bench::say(std::string("error: ") + error.what());
    return 1;
  }
}
