#include "ens_server/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ens_server {
namespace {

// The fields of /proc/self/stat after the command's name, which is in
// parentheses and may hold blanks: [0] is field 3 (state).
std::vector<std::string> StatFields() {
  std::ifstream file("/proc/self/stat");
  std::string line;
  if (!std::getline(file, line)) return {};
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Seconds since the epoch at which the system booted (/proc/stat's btime).
std::optional<std::uint64_t> BootTime() {
  std::ifstream file("/proc/stat");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("btime ", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> OpenDescriptors() {
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  const int own = ::dirfd(directory);
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) != own) ++count;  // not the one this listing holds open
  }
  ::closedir(directory);
  return count;
}

}  // namespace

std::optional<ProcessStats> ReadProcessStats() {
  // utime, stime (fields 14, 15), starttime (22), vsize (23), rss (24).
  const std::vector<std::string> fields = StatFields();
  if (fields.size() < 22) return std::nullopt;
  const auto field = [&fields](std::size_t number) { return std::strtoull(fields[number - 3].c_str(), nullptr, 10); };
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto boot = BootTime();
  const auto open = OpenDescriptors();
  if (ticks <= 0 || !boot || !open) return std::nullopt;
  ProcessStats stats;
  stats.cpuSeconds = static_cast<double>(field(14) + field(15)) / ticks;
  stats.startTimeSeconds = static_cast<double>(*boot) + static_cast<double>(field(22)) / ticks;
  stats.virtualBytes = field(23);
  stats.residentBytes = field(24) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  stats.openFds = *open;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) stats.maxFds = limit.rlim_cur;
  return stats;
}

std::optional<std::uint64_t> ReadResidentBytes() {
  // statm: size, resident, ... in pages.
  std::ifstream file("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(file >> size >> resident)) return std::nullopt;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace ens_server
