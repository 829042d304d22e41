// Running and timing commands, reading packed executables, files and CPUs.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader: the window of the payload's frame
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "bench/bench.h"
#include "payload/embedded_record.h"
#include "payload/payload_format.h"

namespace bench {

void say(const std::string &message) { std::fprintf(stderr, "bench: %s\n", message.c_str()); }

namespace {

long long now_ns(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string describe(const Command &command) {
  std::string text;
  for (const auto &arg : command.argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

}  // namespace

Run run_command(const Command &command, const std::string &errors) {
  char output_name[] = "/tmp/ombrix-bench-output.XXXXXX";
  int out_fd = command.capture ? mkstemp(output_name) : open("/dev/null", O_WRONLY);
  int err_fd = errors.empty() ? dup(2) : open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int in_fd = open("/dev/null", O_RDONLY);
  if (out_fd < 0 || err_fd < 0 || in_fd < 0) throw Failure("cannot open the files of a run");
  std::vector<char *> argv;
  for (const auto &arg : command.argv) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  Run run;
  run.start_ns = now_ns(CLOCK_REALTIME);
  long long start = now_ns(CLOCK_MONOTONIC);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    for (const auto &[name, value] : command.env) setenv(name.c_str(), value.c_str(), 1);
    if (!command.cpus.empty()) pin_self(command.cpus);
    if (!command.directory.empty() && chdir(command.directory.c_str()) != 0) _exit(126);
    execvp(argv[0], argv.data());
    std::perror(argv[0]);
    _exit(127);
  }
  if (pid < 0) throw Failure("fork: " + std::string(std::strerror(errno)));
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) throw Failure("wait4: " + std::string(std::strerror(errno)));
  }
  run.wall_us = (now_ns(CLOCK_MONOTONIC) - start) / 1000;
  run.maxrss_kb = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  close(in_fd);
  close(err_fd);
  close(out_fd);
  if (command.capture) {
    run.output = read_file(output_name);
    unlink(output_name);
  }
  return run;
}

Run run_checked(const Command &command, const std::string &errors) {
  Run run = run_command(command, errors);
  if (run.status != 0) {
    throw Failure(describe(command) + ": status " + std::to_string(run.status) + "\n" +
                  (errors.empty() || errors == "/dev/null" ? "" : read_file(errors)));
  }
  return run;
}

Command shell(const std::string &script) { return Command{{"sh", "-c", script}}; }

// ---- Recorded runs -----------------------------------------------------------------------------

const std::vector<Run> &Samples::of(const std::string &name) const {
  static const std::vector<Run> none;
  auto found = runs_.find(name);
  return found == runs_.end() ? none : found->second;
}

long long output_field(const std::string &output, const std::string &key) {
  std::string needle = key + "=";
  for (size_t at = output.find(needle); at != std::string::npos; at = output.find(needle, at + 1)) {
    // A word of its own: on a terminal the progress line's erasing may come right before it.
    if (at == 0 ||
        !(std::isalnum(static_cast<unsigned char>(output[at - 1])) || output[at - 1] == '_'))
      return std::strtoll(output.c_str() + at + needle.size(), nullptr, 10);
  }
  return -1;
}

std::vector<double> Samples::field(const std::string &name, const std::string &key) const {
  std::vector<double> values;
  for (const Run &run : of(name)) {
    if (key == "wall_us")
      values.push_back(static_cast<double>(run.wall_us));
    else if (key == "maxrss_kb")
      values.push_back(static_cast<double>(run.maxrss_kb));
    else
      values.push_back(static_cast<double>(output_field(run.output, key)));
  }
  return values;
}

Stats stats(std::vector<double> values) {
  Stats s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.min = values.front();
  s.max = values.back();
  s.empty = false;
  return s;
}

Stats stats_of_larger(const std::vector<double> &a, const std::vector<double> &b) {
  std::vector<double> larger;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) larger.push_back(std::max(a[i], b[i]));
  return stats(larger);
}

Split split_runs(const Samples &samples, const std::string &big, const std::string &tiny) {
  auto to_entry = [&](const std::string &name) {
    std::vector<double> us;
    for (const Run &run : samples.of(name))
      us.push_back(static_cast<double>(output_field(run.output, "entry_ns") - run.start_ns) / 1000);
    return us;
  };
  auto after_entry = [&](const std::string &name, const std::vector<double> &entry) {
    std::vector<double> us;
    const auto &runs = samples.of(name);
    for (size_t i = 0; i < runs.size(); ++i) us.push_back(runs[i].wall_us - entry[i]);
    return us;
  };
  std::vector<double> big_entry = to_entry(big), tiny_entry = to_entry(tiny);
  std::vector<double> big_after = after_entry(big, big_entry);
  double tiny_entry_median = stats(tiny_entry).median;
  double tiny_after_median = stats(after_entry(tiny, tiny_entry)).median;
  Split split;
  for (size_t i = 0; i < big_entry.size(); ++i) {
    split.unpack_us.push_back(big_entry[i] - tiny_entry_median);
    split.removal_us.push_back(big_after[i] - tiny_after_median);
  }
  return split;
}

// ---- Packed executables ------------------------------------------------------------------------

namespace {

uint64_t little_endian(const std::string &bytes, uint64_t at, int size) {
  uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<uint64_t>(i)]);
  return value;
}

}  // namespace

PayloadFacts read_payload_facts(const std::string &executable) {
  const std::string file = read_file(executable);
  const std::string magic(reinterpret_cast<const char *>(EMBEDDED_RECORD_MAGIC),
                          EMBEDDED_RECORD_MAGIC_BYTES);
  // The record is the one whose file size says that its blob ends where the record does: a
  // copy of the magic elsewhere in the image (the placeholder's, a string) says something else.
  for (size_t at = file.find(magic); at != std::string::npos; at = file.find(magic, at + 1)) {
    if (at % EMBEDDED_RECORD_ALIGNMENT != 0 ||
        at + EMBEDDED_RECORD_BLOB_OFFSET + PAYLOAD_HEADER_SIZE > file.size())
      continue;
    uint64_t payload = little_endian(file, at + EMBEDDED_RECORD_SIZE_OFFSET, 8);
    uint64_t file_size = little_endian(file, at + EMBEDDED_RECORD_FILE_SIZE_OFFSET, 8);
    uint32_t frames =
        static_cast<uint32_t>(little_endian(file, at + EMBEDDED_RECORD_FRAME_COUNT_OFFSET, 4));
    uint64_t blob = at + EMBEDDED_RECORD_BLOB_OFFSET;
    if (payload == 0 || file_size != at + embedded_record_size(payload, frames) ||
        file_size > file.size())
      continue;
    PayloadFacts facts;
    facts.frames = frames;
    facts.blob_offset = blob;
    facts.table_size = little_endian(file, blob + HEADER_TABLE_SIZE_OFFSET, 8);
    facts.stream_size = little_endian(file, blob + HEADER_STREAM_SIZE_OFFSET, 8);
    uint64_t frame = blob + PAYLOAD_HEADER_SIZE + facts.table_size;
    if (frame + facts.stream_size > file_size) break;
    // The largest window of the stream's frames: the one frame's, or each indexed frame's.
    uint64_t index = blob + payload;
    for (uint32_t i = 0; i < (frames == 0 ? 1 : frames); ++i) {
      uint64_t start = frames == 0 ? 0
                                   : little_endian(file,
                                                   index + uint64_t{FRAME_RECORD_SIZE} * i +
                                                       FRAME_RECORD_STREAM_OFFSET_OFFSET,
                                                   8);
      if (start >= facts.stream_size) throw Failure("a frame outside the stream in " + executable);
      ZSTD_frameHeader header;
      if (ZSTD_getFrameHeader(&header, file.data() + frame + start, facts.stream_size - start) != 0)
        throw Failure("no frame header in " + executable);
      facts.window = std::max<uint64_t>(facts.window, header.windowSize);
    }
    return facts;
  }
  throw Failure("no payload found in " + executable);
}

// ---- Files ---------------------------------------------------------------------------------------

namespace fs = std::filesystem;

TreeCount count_tree(const std::string &root) {
  TreeCount count;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_symlink()) continue;
    if (entry.is_directory()) {
      ++count.directories;
    } else if (entry.is_regular_file()) {
      ++count.files;
      count.bytes += entry.file_size();
    }
  }
  return count;
}

uint64_t file_size(const std::string &path) { return fs::file_size(path); }
bool exists(const std::string &path) { return fs::exists(fs::symlink_status(path)); }
void make_directories(const std::string &path) { fs::create_directories(path); }
void remove_tree(const std::string &path) { fs::remove_all(path); }
bool is_empty_directory(const std::string &path) {
  std::error_code error;
  return !fs::is_directory(path, error) || fs::is_empty(path, error);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw Failure("cannot write " + path);
}

std::string content_key(const std::vector<std::string> &files, const std::string &text) {
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  auto add = [&](const std::string &bytes) {
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  };
  for (const auto &file : files) add(read_file(file));
  add(text);
  return format("%012llx", static_cast<unsigned long long>(h & 0xffffffffffffull));
}

long long time_stat_walk(const std::string &root, uint64_t *files) {
  // Every directory open and every name listed first: only the fstatat calls are timed, one
  // after the other, each relative to its directory's descriptor.
  std::vector<int> directories;
  std::vector<std::pair<int, std::string>> names;
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    std::string path = pending.back();
    pending.pop_back();
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *listing = fd < 0 ? nullptr : fdopendir(dup(fd));
    if (listing == nullptr) throw Failure("cannot list " + path);
    directories.push_back(fd);
    while (dirent *entry = readdir(listing)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (entry->d_type == DT_DIR)
        pending.push_back(path + "/" + name);
      else
        names.emplace_back(fd, name);
    }
    closedir(listing);
  }
  struct stat status;
  long long start = now_ns(CLOCK_MONOTONIC);
  for (const auto &[fd, name] : names) {
    if (fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
      throw Failure("fstatat " + name);
  }
  long long elapsed = now_ns(CLOCK_MONOTONIC) - start;
  for (int fd : directories) close(fd);
  *files = names.size();
  return elapsed;
}

// ---- CPUs ----------------------------------------------------------------------------------------

std::vector<int> parse_cpu_list(const std::string &list) {
  std::vector<int> cpus;
  std::stringstream parts(list);
  for (std::string part; std::getline(parts, part, ',');) {
    if (part.empty()) continue;
    size_t dash = part.find('-');
    int first = std::stoi(part.substr(0, dash));
    int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
    for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

std::string cpu_list(const std::vector<int> &cpus) {
  std::string text;
  for (int cpu : cpus) text += (text.empty() ? "" : ",") + std::to_string(cpu);
  return text;
}

std::vector<int> own_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

void pin_self(const std::string &list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : parse_cpu_list(list)) CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) throw Failure("cannot run on CPUs " + list);
}

}  // namespace bench
