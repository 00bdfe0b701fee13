// The cores this process may run on (sched_getaffinity): what a benchmark
// pinned with taskset has, where the machine's count (nproc's --all,
// hardware_concurrency) would overstate it.
#pragma once

#include <sched.h>

#include <vector>

inline std::vector<int> AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cores.push_back(cpu);
  }
  return cores;
}
