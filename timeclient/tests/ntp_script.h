// What the timeclient tests script: the datagrams of an NTP peer (sent from
// test_support's UdpPeer, driven by the test itself, with what a real server
// would not send: chosen timestamps, short datagrams, late or doubled
// answers, answers from the wrong sender) and a hosts file of the test's own
// choosing.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

#include "test_support/fd.h"
#include "test_support/sockets.h"
#include "test_support/udp_peer.h"

namespace timeclient_test {

using test_support::Address;
using test_support::Dotted;
using test_support::WaitReadable;

// Writes content to a new file under $TMPDIR (or /tmp); returns its path.
std::string WriteTempFile(const std::string& content);

// Puts the calling process into a mount namespace of its own whose
// /etc/hosts is the file at path. Only system calls, so that a forked child
// may use it before exec. Returns 0 or the errno of the failing step.
int MountHostsFile(const char* path);

// The same for the whole test process: "" on success, else what failed.
std::string UsePrivateHostsFile(const std::string& content);

// A reply datagram of `length` bytes whose transmit seconds (bytes 40-43,
// when the datagram is long enough) are ntpSeconds; every other byte is
// `filler`, so that header fields hold values a client must not care about.
std::string NtpReply(std::uint32_t ntpSeconds, std::size_t length = 48,
                     unsigned char filler = 0);

// The 48-byte request every query must send: E3 and 47 zero bytes.
std::string ClientRequest();

using test_support::Datagram;
using test_support::UdpPeer;

}  // namespace timeclient_test
