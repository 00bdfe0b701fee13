#include "ens_server/outbound_queue.h"

#include <cstring>

namespace ens_server {

bool OutboundQueue::Push(const RecordRef& record, std::size_t bound) {
  bool started = false;
  if (!m_conflating && size() >= bound) {
    StartConflating();
    started = true;
  }
  if (!m_conflating) {
    m_records.push_back(record);
    return false;
  }
  const auto [found, added] = Find(record, m_popped + size());
  if (!added) {
    const std::size_t position = static_cast<std::size_t>(found->second - m_popped);
    // The record on the wire stays as it is: its first bytes are sent.
    if (position > 0 || m_firstSent == 0) {
      m_records[m_head + position] = record;
      ++m_merged;
      return started;
    }
    found->second = m_popped + size();
  }
  m_records.push_back(record);
  return started;
}

std::pair<OutboundQueue::Latest::value_type*, bool> OutboundQueue::Find(const RecordRef& record, std::uint64_t sequence) {
  // No try_emplace by a view before C++26: look first, build the key only
  // for a name the queue has not seen.
  if (m_last != nullptr && m_last->first == record.name()) return {m_last, false};
  const auto found = m_latest.find(NameOf{record.name(), record.nameHash()});
  const bool added = found == m_latest.end();
  m_last = added ? &*m_latest.emplace(std::string(record.name()), sequence).first : &*found;
  return {m_last, added};
}

void OutboundQueue::StartConflating() {
  if (m_conflating) return;
  m_conflating = true;
  m_merged = 0;
  m_latest.clear();
  m_last = nullptr;
  // The record partly sent stays first; the rest keep one update per name,
  // each where its name first came.
  std::vector<RecordRef> kept;
  std::size_t from = m_head;
  if (m_firstSent > 0) kept.push_back(std::move(m_records[from++]));
  for (std::size_t i = from; i < m_records.size(); ++i) {
    const auto [found, added] = Find(m_records[i], m_popped + kept.size());
    if (added) {
      kept.push_back(std::move(m_records[i]));
    } else {
      kept[static_cast<std::size_t>(found->second - m_popped)] = std::move(m_records[i]);
      ++m_merged;
    }
  }
  m_records.swap(kept);
  m_head = 0;
}

std::uint64_t OutboundQueue::StopConflating() {
  const std::uint64_t merged = m_merged;
  m_conflating = false;
  m_merged = 0;
  Latest().swap(m_latest);
  m_last = nullptr;
  return merged;
}

std::size_t OutboundQueue::CopyOut(char* into, std::size_t capacity) const {
  std::size_t copied = 0;
  for (std::size_t i = 0; i < size(); ++i) {
    const std::size_t skip = i == 0 ? m_firstSent : 0;
    if (capacity - copied < kRecordSize - skip) break;
    std::memcpy(into + copied, reinterpret_cast<const char*>(m_records[m_head + i].get()) + skip, kRecordSize - skip);
    copied += kRecordSize - skip;
  }
  return copied;
}

void OutboundQueue::Consume(std::size_t bytes) {
  std::size_t left = bytes + m_firstSent;
  while (left >= kRecordSize && !empty()) {
    RecordRef& front = m_records[m_head];
    if (m_conflating) {
      const auto found = m_latest.find(NameOf{front.name(), front.nameHash()});
      if (found != m_latest.end() && found->second == m_popped) {
        if (m_last == &*found) m_last = nullptr;
        m_latest.erase(found);
      }
    }
    front.reset();
    ++m_head;
    ++m_popped;
    left -= kRecordSize;
  }
  m_firstSent = left;
  if (!empty()) {
    // Reclaim the sent front once it is most of the vector.
    if (m_head >= 256 && m_head * 2 >= m_records.size()) {
      m_records.erase(m_records.begin(), m_records.begin() + static_cast<std::ptrdiff_t>(m_head));
      m_head = 0;
    }
    return;
  }
  Release();
}

void OutboundQueue::Release() {
  // An idle connection holds no buffer: with ten thousand of them the room
  // kept from past bursts would outweigh everything else.
  std::vector<RecordRef>().swap(m_records);
  Latest().swap(m_latest);
  m_last = nullptr;
  m_head = 0;
  m_firstSent = 0;
}

}  // namespace ens_server
