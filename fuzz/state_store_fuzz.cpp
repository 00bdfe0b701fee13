// The --state-dir store as the server finds it at start: any bytes in
// DIR/state.sqlite either load (every update whole, within the bound) or
// are set aside unchanged beside it, and either way the store then takes a
// write and gives it back at the next start.
#include <arpa/inet.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ens_server/state_database.h"
#include "fuzz/fuzz_support.h"

namespace {

using ens_fuzz::Check;
namespace fs = std::filesystem;

constexpr std::size_t kBound = 16;

std::string Directory() {
  static const std::string directory = [] {
    char name[] = "/dev/shm/ens-state-fuzz-XXXXXX";
    Check(::mkdtemp(name) != nullptr, "a folder for the store");
    return std::string(name);
  }();
  return directory;
}

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string directory = Directory();
  for (const auto& entry : fs::directory_iterator(directory)) fs::remove_all(entry.path());
  const std::string path = directory + "/state.sqlite";
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::ofstream(path, std::ios::binary) << input;

  ens_server::StateDatabase::Opened opened = ens_server::StateDatabase::Open(directory);
  Check(opened.database != nullptr, "a writable folder always gives a store");
  if (!opened.setAside.empty()) Check(Bytes(opened.setAside) == input, "a bad store is set aside unchanged");
  std::size_t skipped = 0;
  const auto loaded = opened.database->LoadRetained(kBound, &skipped);
  Check(loaded.size() <= kBound, "no more than the bound is loaded");
  for (const ens_server::StoredUpdate& stored : loaded) {
    const auto update = ens::ReadUpdate(stored.update);
    Check(update.has_value() && update->eventName == stored.name && !stored.name.empty(), "a loaded update is whole");
  }
  opened.database->LoadOrigins(0);

  sockaddr_in sender{};
  sender.sin_family = AF_INET;
  const ens_server::StoredUpdate written{"Door", ens::MakeUpdate("Door", "open", sender), 1};
  // A store of this server's that another wrote may be full of names: room for one more.
  const std::string error = opened.database->Write({written}, {}, 1);
  Check(error.empty(), "the store takes a write");
  opened.database.reset();
  ens_server::StateDatabase::Opened again = ens_server::StateDatabase::Open(directory);
  Check(again.database != nullptr && again.setAside.empty(), "the store opens again as it was left");
  bool found = false;
  for (const ens_server::StoredUpdate& stored : again.database->LoadRetained(kBound + 1, &skipped)) {
    found = found || (stored.name == "Door" && ens::ReadText(stored.update.eventValue) == "open");
  }
  Check(found, "the write is there at the next start");
  return 0;
}
