// What the live view knows: every event name it has seen published (here
// or by another server), its newest value, sender and time, its rate, and
// for numbers the recent values a chart draws. Bounded: at most a fixed
// number of names (the first ones seen stay; later ones are counted and not
// shown) and of chart points per name.
//
// Each change of a name takes the next version number and moves the name
// to the end of a list kept in version order, so what changed since a
// watcher's last version is the tail of that list: a watcher that keeps up
// gets each name's newest state once, never the changes it missed one by
// one, and its cost is bounded by the names, not by the publishes.
//
// A watcher that needs more than one chunk (a newcomer, one that lags) is
// given names in the order they were first seen instead, each when it
// changed since it was last given: in version order the names that change
// most would always be ahead of it, and under a flood of every name it
// would chase them forever and never see the rest.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ens_server/live_view_feed.h"

namespace ens_server {

inline constexpr std::size_t kLiveViewNameLimit = 4096;
inline constexpr std::size_t kLiveViewChartPoints = 60;
// The rate is the publishes of the last this many whole seconds, per second.
inline constexpr std::size_t kLiveViewRateSeconds = 5;

class LiveViewState {
 public:
  explicit LiveViewState(std::size_t nameLimit = kLiveViewNameLimit);
  LiveViewState(const LiveViewState&) = delete;
  LiveViewState& operator=(const LiveViewState&) = delete;

  // A thread's publishes, as of `nowMs` (milliseconds since the epoch).
  void Merge(const NotedPublishes& publishes, std::int64_t nowMs);
  // Once a second: the rates move on by a second.
  void Second();

  std::uint64_t version() const { return m_version; }
  std::size_t names() const { return m_index.size(); }
  std::size_t nameLimit() const { return m_nameLimit; }
  // Publishes of names past the bound, which the view does not show.
  std::uint64_t refused() const { return m_refused; }

  // A JSON array of the names changed after version `since`, oldest change
  // first, each with the chart points added after `since` ("allPoints":
  // false: a watcher holds everything up to `since`), or, from version 0,
  // with "allPoints": true (a page that lost its stream and is back holds
  // points from before, which the whole series replaces); it stops after
  // the name that takes it to `budget` bytes or more. *upTo is the version
  // of the last name in it (or `since` when none changed).
  std::string RenderSince(std::uint64_t since, std::size_t budget, std::uint64_t* upTo) const;

  // For a watcher catching up: held[i] is the version up to which it holds
  // the name first seen i-th (0: never given it). A JSON array of the names
  // changed since, from *cursor on in first-seen order, each with its
  // points added since (or all of them, for a name never given); stops after
  // the name that takes it to `budget` bytes or more, and moves *cursor and
  // held on. *complete: nothing changed that is not in it.
  std::string RenderCatchUp(std::vector<std::uint64_t>& held, std::size_t* cursor, std::size_t budget,
                            bool* complete) const;
  // What a watcher holds once given RenderSince(since, ...) up to
  // `upTo`, as RenderCatchUp counts it.
  std::vector<std::uint64_t> HeldAfter(std::uint64_t since, std::uint64_t upTo) const;

 private:
  struct Point {
    std::uint64_t version;
    std::int64_t timeMs;
    double value;
  };
  struct Entry {
    std::string name;
    std::string value;
    sockaddr_in sender{};
    std::int64_t timeMs = 0;
    std::uint64_t publishes = 0;
    std::uint64_t version = 0;
    // Publishes per whole second, the last kLiveViewRateSeconds of them,
    // and in the second under way.
    std::array<std::uint32_t, kLiveViewRateSeconds> perSecond{};
    std::uint32_t thisSecond = 0;
    double rate = 0;
    bool rating = false;  // in m_rating
    std::vector<Point> points;  // a ring once full
    std::size_t nextPoint = 0;
  };

  void Touch(std::list<Entry>::iterator entry);
  void AppendEntry(std::string& out, const Entry& entry, std::uint64_t since, bool allPoints) const;

  const std::size_t m_nameLimit;
  std::uint64_t m_version = 0;
  std::uint64_t m_refused = 0;
  std::size_t m_second = 0;  // which slot of perSecond the second under way fills
  std::list<Entry> m_byVersion;  // oldest change first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> m_index;  // keys are the entries' names
  std::vector<std::list<Entry>::iterator> m_firstSeen;  // names are never dropped: a stable order
  std::vector<std::list<Entry>::iterator> m_rating;  // names with publishes in the rate's window
};

// The value as a finite number, when the whole value is one.
bool ParseNumber(std::string_view text, double* number);

}  // namespace ens_server
