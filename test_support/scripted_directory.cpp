/*
 * Recognises resolve requests by size and content, and builds the reply that a test sends through
 * the UDP peer.
 */
#include "test_support/scripted_directory.h"

#include <cstring>

#include "notification_core/wire_records.h"

namespace test_support {

bool IsResolveRequest(const Datagram& datagram) {
  ens::ResolveRequest request{};
  // The exact size is checked first, so the copy below stays within both buffers.
  if (datagram.bytes.size() != sizeof request) return false;
  std::memcpy(&request, datagram.bytes.data(), sizeof request);
  return ens::IsResolveRequest(request);
}

void ScriptedDirectory::Answer(const sockaddr_in& to, const sockaddr_in& server) const {
  const ens::ResolveReply reply = ens::MakeResolveReply(server.sin_addr, ntohs(server.sin_port));
  m_peer.Send(to, &reply, sizeof reply);
}

}  // namespace test_support
