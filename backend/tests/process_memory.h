// The resident memory of a process, for the tests and benchmarks that watch the server's.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace qmtest {

// VmRSS in KiB; -1 once the process is gone.
inline long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace qmtest
