// Cuts a connection's byte stream into whole records: a boundary falls
// every 120 bytes from the start of the connection, however the stream was
// split into segments.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "notification_core/wire_records.h"

namespace ens_server {

class RecordAssembler {
 public:
  static constexpr std::size_t kRecordSize = sizeof(ens::EnsMessage);

  // Hands each record that the bytes complete to onRecord, in order, as
  // long as it returns true; false stops there (the connection is being
  // refused, or that record is to be handed in again later). Returns how
  // many of the bytes were used: all of them, or those up to the end of
  // the record that stopped it.
  template <class OnRecord>
  std::size_t Feed(const char* data, std::size_t length, OnRecord&& onRecord) {
    auto* partialBytes = reinterpret_cast<char*>(&m_partial);
    const std::size_t total = length;
    while (length > 0) {
      if (m_partialLength > 0 || length < kRecordSize) {
        const std::size_t take = std::min(length, kRecordSize - m_partialLength);
        std::memcpy(partialBytes + m_partialLength, data, take);
        m_partialLength += take;
        data += take;
        length -= take;
        if (m_partialLength < kRecordSize) break;
        m_partialLength = 0;
        if (!onRecord(static_cast<const ens::EnsMessage&>(m_partial))) break;
      } else {
        ens::EnsMessage record;
        std::memcpy(&record, data, kRecordSize);
        data += kRecordSize;
        length -= kRecordSize;
        if (!onRecord(static_cast<const ens::EnsMessage&>(record))) break;
      }
    }
    return total - length;
  }

  // True while the bytes so far end inside a record.
  bool insideRecord() const { return m_partialLength > 0; }

 private:
  ens::EnsMessage m_partial{};
  std::size_t m_partialLength = 0;
};

}  // namespace ens_server
