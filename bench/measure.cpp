// Runs one command and prints its wall time in seconds and its peak resident memory in bytes, as
// the kernel counted them. Usage: bulkjoin_measure STDOUT_PATH COMMAND [ARGUMENTS...]
// The command's standard input is /dev/null and its standard output goes to STDOUT_PATH.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s STDOUT_PATH COMMAND [ARGUMENTS...]\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0) {
      std::perror("redirect");
      ::_exit(127);
    }
    ::execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child) {
    std::perror("fork");
    return 1;
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[2]);
    return 1;
  }
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  // Wall seconds, peak resident bytes, user seconds, system seconds.
  std::printf("%.6f %ld %.6f %.6f\n", wall.count(), usage.ru_maxrss * 1024L,
              seconds(usage.ru_utime), seconds(usage.ru_stime));
  return 0;
}
