/*
 * Keeps a bounded table of published names and renders the parts a watcher lacks as JSON. Merge
 * folds in publishes and Second recomputes rates; both pass a changed entry through Touch, which
 * stamps it with a new version and moves it to the list's tail. The renderers compare those stamps
 * with what a watcher holds: RenderSince walks the tail of the list, RenderCatchUp goes round the
 * names in first-seen order. HeldAfter turns the position reached by the first into the per-name
 * versions the second needs.
 */
#include "ens_server/live_view_state.h"

#include <charconv>
#include <cmath>
#include <numeric>

#include "ens_server/json_text.h"
#include "ens_server/log_text.h"

namespace ens_server {
namespace {

void AppendNumber(std::string& out, double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

void AppendNumber(std::string& out, std::uint64_t value) { out += std::to_string(value); }
void AppendNumber(std::string& out, std::int64_t value) { out += std::to_string(value); }

}  // namespace

bool ParseNumber(std::string_view text, double* number) {
  if (text.empty()) return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), *number);
  // The end pointer check refuses a number with text after it, such as "12 C". from_chars also
  // accepts "inf" and "nan", which JSON cannot carry, hence isfinite.
  return result.ec == std::errc() && result.ptr == text.data() + text.size() && std::isfinite(*number);
}

LiveViewState::LiveViewState(std::size_t nameLimit) : m_nameLimit(nameLimit) {}

void LiveViewState::Merge(const NotedPublishes& publishes, std::int64_t nowMs) {
  for (const auto& [name, noted] : publishes) {
    auto found = m_index.find(name);
    if (found == m_index.end()) {
      if (m_index.size() >= m_nameLimit) {
        // Counts publishes, not names: one refused name noted with count 3 adds 3.
        m_refused += noted.count;
        continue;
      }
      m_byVersion.push_back(Entry{});
      auto entry = std::prev(m_byVersion.end());
      entry->name = name;
      // The key is a view, so it must point at the entry's own string, which stays put in its list
      // node, and not at the caller's map.
      found = m_index.emplace(entry->name, entry).first;
      m_firstSeen.push_back(entry);
    }
    const auto entry = found->second;
    entry->value = noted.value;
    entry->sender = noted.sender;
    entry->timeMs = nowMs;
    entry->publishes += noted.count;
    entry->thisSecond += noted.count;
    if (!entry->rating) {
      entry->rating = true;
      m_rating.push_back(entry);
    }
    // Comes before the point is stored, so that the point carries the new version and a watcher at
    // the previous one is given it.
    Touch(entry);
    double number = 0;
    if (!ParseNumber(entry->value, &number)) continue;
    const Point point{entry->version, nowMs, number};
    if (entry->points.size() < kLiveViewChartPoints) {
      entry->points.push_back(point);
    } else {
      // Once full, nextPoint is the oldest point: the 61st value replaces slot 0, and reading then
      // starts at slot 1.
      entry->points[entry->nextPoint] = point;
      entry->nextPoint = (entry->nextPoint + 1) % kLiveViewChartPoints;
    }
  }
}

void LiveViewState::Second() {
  m_second = (m_second + 1) % kLiveViewRateSeconds;
  std::erase_if(m_rating, [this](std::list<Entry>::iterator entry) {
    // Overwrites the count from five seconds ago. A single burst of 10 publishes thus gives a rate
    // of 2 for five calls; the sixth brings the sum to 0, and the name leaves m_rating with every
    // slot zero.
    entry->perSecond[m_second] = entry->thisSecond;
    entry->thisSecond = 0;
    const std::uint32_t sum = std::accumulate(entry->perSecond.begin(), entry->perSecond.end(), 0u);
    const double rate = static_cast<double>(sum) / kLiveViewRateSeconds;
    // A steady rate takes no new version, so it is not sent again each second.
    if (rate != entry->rate) {
      entry->rate = rate;
      Touch(entry);
    }
    entry->rating = sum != 0;
    return !entry->rating;
  });
}

void LiveViewState::Touch(std::list<Entry>::iterator entry) {
  entry->version = ++m_version;
  // Splicing relinks the node without copying it, so the iterators in the index and the other
  // lists stay valid.
  m_byVersion.splice(m_byVersion.end(), m_byVersion, entry);
}

std::string LiveViewState::RenderSince(std::uint64_t since, std::size_t budget, std::uint64_t* upTo) const {
  *upTo = since;
  auto first = m_byVersion.end();
  while (first != m_byVersion.begin() && std::prev(first)->version > since) --first;
  std::string out = "[";
  for (auto entry = first; entry != m_byVersion.end(); ++entry) {
    if (entry != first) out += ',';
    AppendEntry(out, *entry, since, since == 0);
    *upTo = entry->version;
    // Tested after appending, so even an entry larger than the budget goes out and the watcher
    // advances.
    if (out.size() >= budget) break;
  }
  out += ']';
  return out;
}

std::string LiveViewState::RenderCatchUp(std::vector<std::uint64_t>& held, std::size_t* cursor, std::size_t budget,
                                         bool* complete) const {
  const std::size_t names = m_firstSeen.size();
  held.resize(names, 0);  // names first seen since: never given
  *complete = true;
  std::string out = "[";
  for (std::size_t looked = 0; looked < names; ++looked) {
    const std::size_t i = (*cursor + looked) % names;
    const Entry& entry = *m_firstSeen[i];
    if (entry.version <= held[i]) continue;
    // Reached only for a name that has changed, so complete turns false only when something is
    // really left over; the cursor then rests on that name.
    if (out.size() >= budget) {
      *complete = false;
      *cursor = i;
      break;
    }
    if (out.size() > 1) out += ',';
    AppendEntry(out, entry, held[i], held[i] == 0);
    held[i] = entry.version;
  }
  out += ']';
  return out;
}

std::vector<std::uint64_t> LiveViewState::HeldAfter(std::uint64_t since, std::uint64_t upTo) const {
  std::vector<std::uint64_t> held(m_firstSeen.size());
  // With since 10 and upTo 20, a name at version 15 was rendered and is held at 20; one at 25 was
  // not and stays at 10.
  for (std::size_t i = 0; i < held.size(); ++i) held[i] = m_firstSeen[i]->version <= upTo ? upTo : since;
  return held;
}

void LiveViewState::AppendEntry(std::string& out, const Entry& entry, std::uint64_t since, bool allPoints) const {
  out += "{\"name\":";
  AppendJsonString(out, entry.name);
  out += ",\"value\":";
  AppendJsonString(out, entry.value);
  out += ",\"sender\":\"";
  out += FormatAddress(entry.sender);
  out += "\",\"time\":";
  AppendNumber(out, entry.timeMs);
  out += ",\"publishes\":";
  AppendNumber(out, entry.publishes);
  out += ",\"rate\":";
  AppendNumber(out, entry.rate);
  out += allPoints ? ",\"allPoints\":true" : ",\"allPoints\":false";
  out += ",\"points\":[";
  bool first = true;
  for (std::size_t i = 0; i < entry.points.size(); ++i) {
    const Point& point = entry.points[(entry.nextPoint + i) % entry.points.size()];
    if (!allPoints && point.version <= since) continue;
    if (!first) out += ',';
    first = false;
    out += '[';
    AppendNumber(out, point.timeMs);
    out += ',';
    AppendNumber(out, point.value);
    out += ']';
  }
  out += "]}";
}

}  // namespace ens_server
