/*
 * Turns kernel counters from /proc into metric callbacks, so a scrape reads the files afresh
 * instead of relying on stored samples. The units, ticks per second and page size, are read once
 * at registration and captured by the callbacks that need them. The start time and the build
 * labels are likewise fixed at registration. A file that can't be read yields 0 rather than an
 * error.
 */
#include "internal/platform/metrics/process.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tolvane::platform::metrics {
namespace {

// The fields of /proc/self/stat after the command name, which may hold
// blanks and parentheses of its own: field 3 (state) comes first.
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> out;
  // The last ')' ends the name: in "7 (a) b) S 1" the fields start at S.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(line.substr(close + 1));
  for (std::string f; rest >> f;) out.push_back(f);
  return out;
}

// Field n (1-based, as proc(5) counts) of /proc/self/stat.
double statField(const std::vector<std::string>& f, size_t n) {
  // Field 14 is f[11]. The n < 3 test comes first because n - 3 would wrap around.
  if (n < 3 || n - 3 >= f.size()) return 0;
  return std::strtod(f[n - 3].c_str(), nullptr);
}

double bootTimeSeconds() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double v = 0;
      in >> v;
      return v;
    }
    // Drops the rest of the line so that the next read starts at a key.
    std::string skip;
    std::getline(in, skip);
  }
  return 0;
}

double openFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  double n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Skips the "." and ".." entries.
    if (e->d_name[0] != '.') n += 1;
  }
  ::closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

}  // namespace

void RegisterProcessMetrics(Registry& registry) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Field 24 counts pages, hence the product: 100 pages of 4096 bytes give 409600.
  registry.Gauge("process_resident_memory_bytes", "Resident memory size in bytes.", {},
                 [page](GaugeSink& s) { s.Set({}, statField(statFields(), 24) * page); });
  registry.CounterRead("process_cpu_seconds_total", "User and system CPU time spent in seconds.",
                       {}, [ticks](GaugeSink& s) {
                         // One read serves both fields, so user and system time come from the same
                         // moment. At 100 ticks a second, 250 + 50 ticks give 3 seconds.
                         const auto f = statFields();
                         s.Set({}, (statField(f, 14) + statField(f, 15)) / ticks);
                       });
  registry.Gauge("process_open_fds", "Number of open file descriptors.", {},
                 [](GaugeSink& s) { s.Set({}, openFds()); });
  registry.Gauge("process_threads", "Number of OS threads in the process.", {},
                 [](GaugeSink& s) { s.Set({}, statField(statFields(), 20)); });
  // Field 22 is in ticks since boot: boot at 1000 and 500 ticks at 100 a second give 1005.
  const double start = bootTimeSeconds() + statField(statFields(), 22) / ticks;
  registry.Gauge("process_start_time_seconds",
                 "Start time of the process since unix epoch in seconds.", {},
                 [start](GaugeSink& s) { s.Set({}, start); });
}

void RegisterBuildInfo(Registry& registry, std::string_view version, std::string_view commit) {
  // The callback owns copies of both strings, since the views may not outlive this call.
  registry.Gauge("tolvane_build_info", "The version and commit this binary was built from.",
                 {"version", "commit"},
                 [version = std::string(version), commit = std::string(commit)](GaugeSink& s) {
                   s.Set({version, commit}, 1);
                 });
}

}  // namespace tolvane::platform::metrics
