// The federation's wire alone, per message: what sealing and opening cost
// and where the time goes, beside the same without the key. No sockets, no
// cluster: one thread encoding and reading in a loop. Prints ns per message
// (median of five runs); asserts nothing.
//   build/bench/ens_federation_wire_bench [MESSAGES]
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ens_server/federation_wire.h"
#include "notification_core/wire_records.h"

namespace {

using Clock = std::chrono::steady_clock;
using ens_server::FederationSecret;
using ens_server::FederationWire;
using ens_server::ServerId;

constexpr ServerId kSender{1, 1, 1, 1, 1, 1, 1, 1};
constexpr ServerId kReceiver{2, 2, 2, 2, 2, 2, 2, 2};

// Wall-clock time, unlike the steady Clock that times the runs.
std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The median over five runs of `count` calls, in ns per call.
double NsPerCall(int count, const std::function<void(int)>& call) {
  std::vector<double> runs;
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) call(i);
    runs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count);
  }
  std::sort(runs.begin(), runs.end());
  // The middle of the five sorted runs, so a single disturbed run does not shift the result: 90,
  // 91, 92, 95 and 300 give 92.
  return runs[2];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 200000;
  // Must come before any other libsodium use. It returns 1 if the library is already initialised,
  // so only a negative result is a failure.
  if (sodium_init() < 0) return 1;
  FederationSecret secret;
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
  const ens::EnsMessage update = ens::MakeUpdate("bench.x", "a value of some length", sockaddr_in{});

  std::printf("federation wire, %d messages a run, median of 5 runs, ns per message\n", count);
  std::printf("%-44s %10s %10s\n", "", "plain", "keyed");
  // The labels also select the work: the first word picks the branch below, and "subscription"
  // picks the Read that is given the name's subscription. Rewording one can change what is
  // measured.
  for (const char* what : {"Encode (subject, number, seal)", "Read (open, checks, replay guard)",
                           "Read on the name's subscription", "Subject (hex, or keyed BLAKE2b-128)"}) {
    double ns[2];
    for (const bool keyed : {false, true}) {
      const std::optional<FederationSecret> key = keyed ? std::optional(secret) : std::nullopt;
      // A new pair for each measurement, so no state from an earlier one, such as the replay
      // guard's, carries over.
      FederationWire sender("ens", key, kSender), receiver("ens", key, kReceiver);
      // Taken once and used for both encoding and reading, so the clock's cost stays out of the
      // figures and messages do not age while they are prepared.
      const std::uint64_t now = NowMs();
      const std::string which = what;
      if (which.rfind("Encode", 0) == 0) {
        ns[keyed] = NsPerCall(count, [&](int) { (void)sender.Encode(update, now); });
      } else if (which.rfind("Read", 0) == 0) {
        std::vector<FederationWire::Outgoing> messages;
        messages.reserve(static_cast<std::size_t>(count) * 5);
        // NsPerCall makes five runs of count calls and `next` runs on through all of them, so each
        // message is read once and the replay guard never meets a repeat. The default 200000 needs
        // 1000000 messages, encoded before timing starts.
        for (int i = 0; i < count * 5; ++i) messages.push_back(sender.Encode(update, now));
        std::size_t next = 0;
        // The subject is worked out once here, outside the timed calls.
        const FederationWire::Subscribed subscribed{"bench.x", receiver.Subject("bench.x"), 1};
        const bool known = which.find("subscription") != std::string::npos;
        ns[keyed] = NsPerCall(count, [&](int) {
          const auto& m = messages[next++];
          if (known) {
            (void)receiver.Read(subscribed, m.subject, m.bytes.data(), m.length, now);
          } else {
            (void)receiver.Read(m.subject, m.bytes.data(), m.length, now);
          }
        });
      } else {
        ns[keyed] = NsPerCall(count, [&](int) { (void)sender.Subject("bench.x"); });
      }
    }
    // `keyed` served as the index, so ns[0] is plain and ns[1] is keyed.
    std::printf("%-44s %10.0f %10.0f\n", what, ns[0], ns[1]);
  }
  // The library calls alone, on the same sizes.
  unsigned char key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES] = {};
  unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES] = {};
  // The ciphertext is as long as the record, and the authentication tag follows it: 120 + 16
  // bytes.
  unsigned char sealed[sizeof(ens::EnsMessage) + crypto_aead_xchacha20poly1305_ietf_ABYTES];
  // 96 bytes that are authenticated but not encrypted; their number affects the cost, their
  // content does not.
  const std::string additional(56 + 40, 'a');
  const double aead = NsPerCall(count, [&](int i) {
    nonce[0] = static_cast<unsigned char>(i);
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed, nullptr, reinterpret_cast<const unsigned char*>(&update),
                                               sizeof update, reinterpret_cast<const unsigned char*>(additional.data()),
                                               additional.size(), nullptr, nonce, key);
  });
  unsigned char hash[16];
  // A 16-byte keyed hash of the 7 characters of "bench.x", without the hex or other work that
  // Subject may add.
  const double blake = NsPerCall(count, [&](int) {
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>("bench.x"), 7, key, sizeof key);
  });
  // Printed under "keyed" with "plain" left blank, to be set against the keyed figures above.
  std::printf("%-44s %10s %10.0f\n", "libsodium: XChaCha20-Poly1305, 120 bytes", "", aead);
  std::printf("%-44s %10s %10.0f\n", "libsodium: BLAKE2b-128 of the name", "", blake);
  return 0;
}
