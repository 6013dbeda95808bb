#include "app/start_times.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace quillmar::app {

double process_start_ms() {
  std::ifstream stat("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  std::ifstream proc_stat("/proc/stat");
  std::string line;
  double btime = 0;
  while (std::getline(proc_stat, line))
    if (line.rfind("btime ", 0) == 0) btime = std::stod(line.substr(6));
  return (btime + static_cast<double>(start_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK))) * 1000.0;
}

bool start_times_enabled() {
  static const bool on = [] {
    const char* v = std::getenv("QUILLMAR_START_TIMES");
    return v && std::string_view(v) == "1";
  }();
  return on;
}

void start_time_mark_at(const char* name, double epoch_ms) {
  if (!start_times_enabled()) return;
  static const double start = process_start_ms();
  std::printf("start-time %s %.1f\n", name, epoch_ms - start);
  std::fflush(stdout);
}

void start_time_mark(const char* name) {
  if (!start_times_enabled()) return;
  start_time_mark_at(name, std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count());
}

const char* first_paint_probe_script() {
  return R"JS(
return new Promise((resolve) => {
  const answer = () => {
    const paints = performance.getEntriesByType('paint');
    const first = paints.find((p) => p.name === 'first-contentful-paint') || paints.find((p) => p.name === 'first-paint');
    if (first) resolve(String(performance.timeOrigin + first.startTime));
    else setTimeout(answer, 20);
  };
  answer();
});)JS";
}

}  // namespace quillmar::app
