// The benchmark runner's pieces: running and timing commands, the figures of packed
// executables, statistics, and the Markdown it writes.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// A measurement that cannot go on: the message says what failed.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void say(const std::string &message);

// ---- Commands ----------------------------------------------------------------------------------

struct Command {
  using Environment = std::vector<std::pair<std::string, std::string>>;
  Command(std::vector<std::string> arguments, Environment environment = {},
          std::string cpu_list = "", std::string working_directory = "")
      : argv(std::move(arguments)), env(std::move(environment)), cpus(std::move(cpu_list)),
        directory(std::move(working_directory)) {}

  std::vector<std::string> argv;
  Environment env;        // set in the child only
  std::string cpus;       // a CPU list ("0-3"): the child runs on these alone
  std::string directory;  // the child's working directory, when not empty
  bool capture = false;   // keep standard output (small: the fixture's line)
};

// One run: wait4's figures, and the standard output when captured.
struct Run {
  long long wall_us = 0;
  long long start_ns = 0;  // wall clock at the start, as the fixture's entry stamp
  long long maxrss_kb = 0;
  int status = 0;
  std::string output;
};

// Standard error of a run: its own file, or (INHERIT_ERRORS) the benchmark's own standard error.
constexpr const char *INHERIT_ERRORS = "";
// Runs a command with standard input /dev/null and standard error into `errors`.
Run run_command(const Command &command, const std::string &errors = "/dev/null");
// The same, throwing a Failure that carries the standard error unless the status is 0.
Run run_checked(const Command &command, const std::string &errors);
// `sh -c SCRIPT` as a command: for the peers that are pipelines.
Command shell(const std::string &script);

// ---- Recorded runs -----------------------------------------------------------------------------

// The runs of every name, in order, and the values read from them.
class Samples {
public:
  void add(const std::string &name, const Run &run) { runs_[name].push_back(run); }
  void clear(const std::string &name) { runs_.erase(name); }
  const std::vector<Run> &of(const std::string &name) const;
  // wall_us or maxrss_kb of each run, or a "key=value" field of its captured output.
  std::vector<double> field(const std::string &name, const std::string &key) const;

private:
  std::map<std::string, std::vector<Run>> runs_;
};

// "key=N" in a line of output; -1 when missing.
long long output_field(const std::string &output, const std::string &key);

struct Stats {
  double median = 0, min = 0, max = 0;
  bool empty = true;
};
Stats stats(std::vector<double> values);
// Per position the larger of two series, as stats.
Stats stats_of_larger(const std::vector<double> &a, const std::vector<double> &b);

// Of a packed launch and the tiny payload's: per run the time to the entry and the time after
// it, less the tiny payload's medians of the same, so that both process starts cancel out.
struct Split {
  std::vector<double> unpack_us, removal_us;
};
Split split_runs(const Samples &samples, const std::string &big, const std::string &tiny);

// ---- Packed executables ------------------------------------------------------------------------

struct PayloadFacts {
  uint64_t blob_offset = 0;  // the blob's position in the file
  uint64_t table_size = 0;
  uint64_t stream_size = 0;
  uint64_t window = 0;  // the largest frame window, bytes
  uint32_t frames = 0;  // the frame index's count: 0 for a stream of one frame
};
// Finds the embedded record in a packed executable (either target) and reads its frame header.
PayloadFacts read_payload_facts(const std::string &executable);

// ---- Files ---------------------------------------------------------------------------------------

struct TreeCount {
  uint64_t files = 0, directories = 0, bytes = 0;
};
TreeCount count_tree(const std::string &root);  // below root, root itself not counted
uint64_t file_size(const std::string &path);
bool exists(const std::string &path);
void make_directories(const std::string &path);
void remove_tree(const std::string &path);
bool is_empty_directory(const std::string &path);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);
// A short hex digest of files' contents and some text: the key of a generated input.
std::string content_key(const std::vector<std::string> &files, const std::string &text);
// One sequential fstatat per file below root, the list of names made beforehand; nanoseconds.
long long time_stat_walk(const std::string &root, uint64_t *files);

// ---- CPUs ----------------------------------------------------------------------------------------

std::vector<int> parse_cpu_list(const std::string &list);
std::string cpu_list(const std::vector<int> &cpus);
std::vector<int> own_cpus();
void pin_self(const std::string &list);

// ---- Markdown --------------------------------------------------------------------------------------

std::string ms(double us);        // microseconds as milliseconds
std::string mib(double kb);       // kibibytes as mebibytes
std::string us_of_ns(double ns);  // nanoseconds as microseconds
std::string ratio(double a, double b);
std::string thousands(uint64_t n);
std::string format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));
// | LABEL | median ms | min–max | NOTE |
std::string row(const std::string &label, const Stats &s, const std::string &note = "");
// | LABEL | **a/b of medians** | of minima | TARGET |
std::string ratio_row(const std::string &label, const Stats &a, const Stats &b,
                      const std::string &target = "");

// Puts `text` between the markers of `section` in the Markdown file, or at its end when the
// markers are not there yet; the prose around stays.
void replace_generated_section(const std::string &path, const std::string &section,
                               const std::string &text);

}  // namespace bench
