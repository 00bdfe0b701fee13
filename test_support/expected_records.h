// What a client on lab host 2 must send the ENS server, laid out by hand
// rather than by the code under test.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "test_support/scripted_ens_server.h"

namespace test_support {

// Kind, name at 1, value at 51, sender 127.0.0.2 port 8002 at 104; zeros elsewhere.
inline Record ExpectedClientRecord(std::uint8_t type, const std::string& eventName,
                                   const std::string& eventValue = "") {
  Record record{};
  record[0] = type;
  std::memcpy(record.data() + 1, eventName.data(), eventName.size());
  std::memcpy(record.data() + 51, eventValue.data(), eventValue.size());
  const std::uint8_t sender[8] = {0x02, 0x00, 0x1F, 0x42, 0x7F, 0x00, 0x00, 0x02};
  std::memcpy(record.data() + 104, sender, sizeof sender);
  return record;
}

}  // namespace test_support
