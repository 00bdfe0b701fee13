// timeclient's command line: exactly one argument, read as atoi reads it
// (blanks, a sign, digits up to the first non-digit), choosing entry 1 to 12.
// The oracle reads the argument its own way and names the entries itself.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/command_line.h"
#include "fuzz/fuzz_support.h"
#include "timeclient/time_client_program.h"

namespace {

using ens_fuzz::Check;

const char* const kHostNames[12] = {
    "time.nist.gov",         "nist1-ny.ustiming.org", "nist1-nj.ustiming.org",
    "nist1-atl.ustiming.org", "nist1-chi.ustiming.org", "nist1-lnk.binary.net",
    "time-a-b.nist.gov",     "ntp-nist.ldsbc.edu",    "nist1-lv.ustiming.org",
    "nist1-la.ustiming.org", "time.windows.com",      "wolfnisttime.com",
};

// The entry the argument names, or 0 for none.
int EntryOf(const std::string& argument) {
  std::size_t i = 0;
  while (i < argument.size() && std::strchr(" \t\n\v\f\r", argument[i]) != nullptr) ++i;
  bool negative = false;
  if (i < argument.size() && (argument[i] == '+' || argument[i] == '-')) {
    negative = argument[i] == '-';
    ++i;
  }
  long long value = 0;
  bool digits = false;
  for (; i < argument.size() && std::isdigit(static_cast<unsigned char>(argument[i])); ++i) {
    digits = true;
    value = value * 10 + (argument[i] - '0');
    if (value > 12) return 0;  // any longer run of digits is larger still
  }
  if (!digits || negative || value < 1) return 0;
  return static_cast<int>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ens_fuzz::CommandLine commandLine("timeclient", data, size, 3);
  const TimeServerChoice choice = ChooseTimeServer(commandLine.argc(), commandLine.argv());
  if (commandLine.argc() != 2) {
    Check(choice.hostName == nullptr && choice.status == -1, "one argument, or status -1");
    return 0;
  }
  const int entry = EntryOf(commandLine[1]);
  if (entry == 0) {
    Check(choice.hostName == nullptr && choice.status == -2, "no such entry: status -2");
  } else {
    Check(choice.hostName != nullptr && std::strcmp(choice.hostName, kHostNames[entry - 1]) == 0,
          "the entry's host name");
    Check(choice.status == 0, "a chosen entry: status 0");
  }
  return 0;
}
