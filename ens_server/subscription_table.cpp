/*
 * Holds each subscription from both sides: a topic lists its subscribers, and each subscriber maps
 * the topic to its index in that list. Subscribe and Unsubscribe have to change both sides
 * together, or a stored index would point at the wrong subscriber. A topic exists only while
 * somebody follows it.
 */
#include "ens_server/subscription_table.h"

namespace ens_server {

SubscriptionTable::Change SubscriptionTable::Subscribe(Memberships& member, const std::string& name,
                                                       std::size_t limit, bool* overLimit) {
  *overLimit = false;
  auto found = m_topics.find(name);
  if (found != m_topics.end() && member.m_positions.count(found->second.get()) > 0) return {};
  if (member.count() >= limit) {
    *overLimit = true;
    return {};
  }
  const bool newName = found == m_topics.end();
  if (newName) found = m_topics.emplace(name, std::make_unique<Topic>(Topic{name, {}})).first;
  Topic* topic = found->second.get();
  // The size before the push is the index the member is about to get, so this has to come first.
  member.m_positions.emplace(topic, topic->subscribers.size());
  topic->subscribers.push_back(&member);
  ++m_subscriptions;
  return {true, newName};
}

SubscriptionTable::Change SubscriptionTable::Unsubscribe(Memberships& member, const std::string& name) {
  const auto found = m_topics.find(name);
  if (found == m_topics.end()) return {};
  Topic* topic = found->second.get();
  const auto position = member.m_positions.find(topic);
  if (position == member.m_positions.end()) return {};
  // Swap with the last subscriber so removal stays O(1) with many of them.
  const std::size_t index = position->second;
  Memberships* last = topic->subscribers.back();
  topic->subscribers[index] = last;
  // With A, B and C listed and A leaving, C moves to index 0. If the member is itself the last,
  // this rewrites its own index, which is erased below.
  last->m_positions[topic] = index;
  topic->subscribers.pop_back();
  member.m_positions.erase(position);
  --m_subscriptions;
  if (!topic->subscribers.empty()) return {true, false};
  m_topics.erase(found);
  return {true, true};
}

const std::string& SubscriptionTable::AnyNameOf(const Memberships& member) const {
  // The member must follow at least one name. The reference is into the topic and ends with it.
  return member.m_positions.begin()->first->name;
}

std::vector<std::string> SubscriptionTable::NamesOf(const Memberships& member) const {
  std::vector<std::string> names;
  names.reserve(member.m_positions.size());
  for (const auto& [topic, position] : member.m_positions) names.push_back(topic->name);
  return names;
}

const std::vector<SubscriptionTable::Memberships*>* SubscriptionTable::Subscribers(const std::string& name) const {
  const auto found = m_topics.find(name);
  return found == m_topics.end() ? nullptr : &found->second->subscribers;
}

}  // namespace ens_server
