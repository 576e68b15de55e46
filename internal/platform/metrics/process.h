// The process's own figures, read from /proc at each scrape: resident memory,
// CPU seconds, open file descriptors, threads and the start time, under the
// names Prometheus's clients use for them; and the build's version and commit
// as tolvane_build_info.
#pragma once

#include <string_view>

#include "internal/platform/metrics/registry.h"

namespace tolvane::platform::metrics {

// Registers process_resident_memory_bytes, process_cpu_seconds_total,
// process_open_fds, process_threads and process_start_time_seconds.
void RegisterProcessMetrics(Registry& registry);

// Registers tolvane_build_info{version, commit} 1.
void RegisterBuildInfo(Registry& registry, std::string_view version, std::string_view commit);

}  // namespace tolvane::platform::metrics
