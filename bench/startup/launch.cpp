// Runs one command and prints its wall time from fork to exit and the
// processor time it used (user and system, microseconds), and its peak
// resident memory (kilobytes):
//
//   startup_launch COMMAND [ARGS...]   ->   "<wall us> <cpu us> <max rss kB>\n"
//
// On a busy machine the processor time varies much less than the wall time:
// starting a process is mostly page faults and relocations, work that waits
// for nothing but the processor.
// The start-up benchmark launches every measured process through this small
// program rather than from Python: a child's peak-memory figure starts at
// the size of the process that forked it, and an interpreter is larger than
// the programs measured. The command's output goes to /dev/null; a command
// that fails makes this program fail with its status.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: startup_launch COMMAND [ARGS...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 2;
  const auto wall = std::chrono::steady_clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "startup_launch: %s ended with status %d\n", argv[1], status);
    return 1;
  }
  const auto micros = [](const timeval& t) { return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec; };
  std::printf("%lld %lld %ld\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(wall).count()),
              micros(usage.ru_utime) + micros(usage.ru_stime), usage.ru_maxrss);
  return 0;
}
