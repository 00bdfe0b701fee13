// What Ostrum's tests and benchmark send as the ENS server, on top of the
// shared scripted Directory Service and ENS server.
#pragma once

#include <cstdint>
#include <string>

#include "notification_core/wire_records.h"
#include "test_support/scripted_directory.h"
#include "test_support/scripted_ens_server.h"

namespace ostrum_test {

using namespace std::chrono_literals;
using test_support::Datagram;
using test_support::Record;
using test_support::ScriptedDirectory;
using test_support::ScriptedEnsServer;

// An Update as the ENS server forwards it.
ens::EnsMessage MakeUpdate(const std::string& eventName, const std::string& eventValue);
ens::EnsMessage MakeRecordOfType(std::uint8_t type, const std::string& eventName,
                                 const std::string& eventValue);

// "Update received   Event:NAME   Value:VALUE"
std::string UpdateLine(const std::string& eventName, const std::string& eventValue);

}  // namespace ostrum_test
