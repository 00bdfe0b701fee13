// The fan-out benchmark's fair ceiling: the least a server can do for the
// same load. It speaks just enough of the ENS record protocol for the load
// generators (a Subscribe names a subscriber's topic; Publishes are
// appended to their topic's log), runs one thread per server core and sends
// each subscriber, in one send per loop, every record of its topic released
// since its last send, straight from the log: no copy, no queue, no routing,
// so the records per segment are those the publishers' window allows and no
// server can deliver more of this load on these sockets.
#pragma once

#include <cstdint>
#include <vector>

namespace fanout_ceiling {

// Runs in a child process: listens on 127.0.0.1:port, writes 'R' to
// `reports` once it does, serves until `commands` has a byte or closes.
// Each topic's log holds up to recordsPerTopic records; inFlight is the
// records a publisher may have in flight (the generators' window); sockets
// get the send buffer ens-server gives its connections.
int Main(std::uint16_t port, long recordsPerTopic, long inFlight, int sendBuffer, const std::vector<int>& cores,
         int commands, int reports);

}  // namespace fanout_ceiling
