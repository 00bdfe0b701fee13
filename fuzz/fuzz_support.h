// What the fuzzers share: a private network for those that open sockets
// (called first, from LLVMFuzzerInitialize), and checks that fail the run.
#pragma once

namespace ens_fuzz {

// Moves the process into a new network namespace with only loopback, up.
// Aborts when that cannot be done: a fuzzer never touches the machine's
// own network.
void EnterPrivateNetwork();

// Fails the run (abort, so libFuzzer keeps the input) when a check fails.
[[noreturn]] void Fail(const char* what);
inline void Check(bool condition, const char* what) {
  if (!condition) Fail(what);
}

}  // namespace ens_fuzz
