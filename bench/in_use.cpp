// Times the question a sweep asks before it removes anything: which of its candidate directories
// a running process still uses, answered by the launcher's own code (one pass over /proc).
//
//   ombrix-bench-in-use WORK_DIRECTORY [PROCESSES [DIRECTORIES [older|newer]]]
// Starts PROCESSES sleeping processes (default 300) of this user, makes DIRECTORIES unused
// candidate directories (default 16) in WORK_DIRECTORY, and prints
// "directories=<D> processes=<P> user_processes=<U> check_ns=<median> min_ns=<min> max_ns=<max>"
// over 101 checks. No directory is in use, so every process is read. "older" (the default)
// starts the processes well before the directories are made, as a session's processes are
// older than a killed run's directory: only their program and working directory need reading.
// "newer" makes the directories first, the worst case: every process is read whole.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_layer.h"

extern char **environ;

// The one part of the layer that in_use.cpp's helpers reach and that this program leaves out.
void record_error(int) {}

static long long now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

static int user_processes() {
  int count = 0;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent *entry = readdir(proc)) {
    struct stat status = {};
    std::string path = std::string("/proc/") + entry->d_name;
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && stat(path.c_str(), &status) == 0 &&
        status.st_uid == geteuid())
      ++count;
  }
  closedir(proc);
  return count;
}

int main(int argc, char **argv) {
  if (argc < 2 || argc > 5) {
    std::fprintf(stderr, "usage: %s WORK_DIRECTORY [PROCESSES [DIRECTORIES [older|newer]]]\n",
                 argv[0]);
    return 2;
  }
  std::string work = argv[1];
  int processes = argc > 2 ? std::atoi(argv[2]) : 300;
  int directories = argc > 3 ? std::atoi(argv[3]) : 16;
  bool processes_newer = argc > 4 && std::string(argv[4]) == "newer";

  std::vector<std::u16string> paths;
  auto make_directories = [&] {
    for (int i = 0; i < directories; ++i) {
      std::string path = work + "/onefile_" + std::to_string(i) + "_000000_BENCHINUSE0";
      mkdir(path.c_str(), 0700);
      std::string file = path + "/main.so";
      if (FILE *made = std::fopen(file.c_str(), "w")) std::fclose(made);
      paths.push_back(text_from_native(path.c_str()));
    }
  };
  if (processes_newer) make_directories();

  std::vector<pid_t> sleepers;
  char sleep_program[] = "sleep";
  char seconds[] = "600";
  char *sleep_arguments[] = {sleep_program, seconds, nullptr};
  for (int i = 0; i < processes; ++i) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, sleep_arguments, environ) != 0) break;
    sleepers.push_back(pid);
  }

  if (!processes_newer) {
    // Past the check's slack for the clocks (1 s): these processes count as older.
    timespec pause = {2, 0};
    nanosleep(&pause, nullptr);
    make_directories();
  }
  std::vector<const char16_t *> asked;
  for (const std::u16string &path : paths) asked.push_back(path.c_str());
  std::vector<char> in_use_bytes(asked.size() + 1);
  bool *in_use = reinterpret_cast<bool *>(in_use_bytes.data());

  int users = user_processes();
  std::vector<long long> times;
  bool any_in_use = false;
  for (int i = 0; i < 101; ++i) {
    long long start = now_ns();
    find_directories_in_use(asked.data(), asked.size(), in_use);
    times.push_back(now_ns() - start);
    for (size_t k = 0; k < asked.size(); ++k) any_in_use = any_in_use || in_use[k];
  }

  for (pid_t pid : sleepers) kill(pid, SIGKILL);
  for (pid_t pid : sleepers) waitpid(pid, nullptr, 0);
  for (int i = 0; i < directories; ++i) {
    std::string path = work + "/onefile_" + std::to_string(i) + "_000000_BENCHINUSE0";
    unlink((path + "/main.so").c_str());
    rmdir(path.c_str());
  }
  if (any_in_use) {
    std::fprintf(stderr, "ombrix-bench-in-use: a directory nobody uses was found in use\n");
    return 1;
  }
  std::sort(times.begin(), times.end());
  std::printf("directories=%d processes=%zu user_processes=%d check_ns=%lld min_ns=%lld max_ns=%lld\n",
              directories, sleepers.size(), users, times[times.size() / 2], times.front(),
              times.back());
  return 0;
}
