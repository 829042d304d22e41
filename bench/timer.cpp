// Runs one command and reports what a benchmark needs of it, on one line:
//   wall_us=<monotonic> start_ns=<wall clock at start> maxrss_kb=<peak> user_us= sys_us= status=
// maxrss_kb comes from wait4, as GNU time's "Maximum resident set size": the larger of the
// command's own peak and that of every descendant it waited for.
//
//   ombrix-bench-timer OUTPUT ERRORS -- PROGRAM ARGS...
// The command reads /dev/null and writes to the files OUTPUT and ERRORS.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

static long long now_ns(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

static long long micros(const timeval &t) {
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec;
}

int main(int argc, char **argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: %s OUTPUT ERRORS -- PROGRAM ARGS...\n", argv[0]);
    return 2;
  }
  int in_fd = open("/dev/null", O_RDONLY);
  int out_fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err_fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in_fd < 0 || out_fd < 0 || err_fd < 0) {
    std::perror("ombrix-bench-timer: open");
    return 2;
  }
  long long start_wall = now_ns(CLOCK_REALTIME);
  long long start = now_ns(CLOCK_MONOTONIC);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execvp(argv[4], argv + 4);
    std::perror(argv[4]);
    _exit(127);
  }
  if (pid < 0) {
    std::perror("ombrix-bench-timer: fork");
    return 2;
  }
  int status = 0;
  rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) {
    std::perror("ombrix-bench-timer: wait4");
    return 2;
  }
  long long wall = now_ns(CLOCK_MONOTONIC) - start;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("wall_us=%lld start_ns=%lld maxrss_kb=%ld user_us=%lld sys_us=%lld status=%d\n",
              wall / 1000, start_wall, usage.ru_maxrss, micros(usage.ru_utime),
              micros(usage.ru_stime), code);
  return 0;
}
