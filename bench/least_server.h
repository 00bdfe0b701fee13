// The fan-out benchmark's least server: the least a server can do for the
// same load, its records released as the publishers release them. It
// speaks just enough of the ENS record protocol for the load generators (a
// Subscribe names a subscriber's topic; Publishes are appended to their
// topic's log), runs one thread per server core, gathers a batch as
// ens-server's loop does and then sends each subscriber, in one send, every
// record of its topic released since its last send, straight from the log:
// no copy, no queue, no routing. Its paced latency is the floor for one
// publish in flight.
#pragma once

#include <cstdint>
#include <vector>

namespace least_server {

// Runs in a child process: listens on 127.0.0.1:port, writes 'R' to
// `reports` once it does, serves until `commands` has a byte or closes.
// Each topic's log holds up to recordsPerTopic records; sockets get the
// send buffer ens-server gives its connections.
int Main(std::uint16_t port, long recordsPerTopic, int sendBuffer, const std::vector<int>& cores, int commands,
         int reports);

}  // namespace least_server
