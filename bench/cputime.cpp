// Processor time of whole processes, to the nanosecond, for the benchmarks that read it from outside: each line of
// process ids on standard input is answered with one line of their processor times in ns (-1 for one that is
// gone). A process's CPU clock counts every thread it ever had, those that ended too; the kernel's per-thread
// figures (schedstat) lose a thread's time when it ends, and /proc/<pid>/stat counts in 10 ms ticks.
#include <time.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream ids(line);
    std::string out;
    for (long pid; ids >> pid;) {
      clockid_t clock;
      timespec t{};
      long long ns = -1;
      if (clock_getcpuclockid(static_cast<pid_t>(pid), &clock) == 0 && clock_gettime(clock, &t) == 0)
        ns = static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
      if (!out.empty()) out += ' ';
      out += std::to_string(ns);
    }
    std::cout << out << '\n' << std::flush;
  }
  return 0;
}
