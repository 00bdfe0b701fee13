#include "ens_server/retention.h"

#include "ens_server/retained_store.h"

namespace ens_server {
namespace {

class NoRetention final : public Retention {
 public:
  std::uint64_t Keep(const std::string&, const ens::EnsMessage&) override { return 0; }
  std::uint64_t KeepAnswer(const std::string&, const ens::EnsMessage&) override { return 0; }
  bool Admit(const std::string&, const ens::EnsMessage&, std::uint64_t) override { return true; }
  const ens::EnsMessage* Subscribed(const std::string&, bool, bool*) override { return nullptr; }
  void Unfollowed(const std::string&) override {}
};

class StoreRetention final : public Retention {
 public:
  explicit StoreRetention(RetainedStore& store) : m_store(store) {}

  std::uint64_t Keep(const std::string& name, const ens::EnsMessage& update) override {
    return m_store.Keep(name, update);
  }

  std::uint64_t KeepAnswer(const std::string& name, const ens::EnsMessage& update) override {
    return m_store.KeepAnswer(name, update);
  }

  bool Admit(const std::string& name, const ens::EnsMessage& update, std::uint64_t sequence) override {
    // 0: a name the store refused, which nobody is given at subscribing.
    if (sequence == 0) return true;
    const auto found = m_followed.find(name);
    if (found == m_followed.end()) return true;  // no subscriber here
    Followed& followed = found->second;
    // With a floor of 7, number 7 is turned away and 8 passes. The floor itself stays at 7 until a
    // first subscriber comes again.
    if (sequence <= followed.floor) return false;
    followed.last = update;
    followed.has = true;
    return true;
  }

  const ens::EnsMessage* Subscribed(const std::string& name, bool first, bool* unknown) override {
    Followed& followed = m_followed[name];
    if (first) {
      followed = Followed{};
      // A copy the server stopped hearing may be stale: asked for as if
      // none were kept, and given only once the answers say it is the newest.
      bool heard = false;
      followed.has = m_store.Find(name, &followed.last, &followed.floor, nullptr, &heard) && heard;
      *unknown = !followed.has;
    }
    return followed.has ? &followed.last : nullptr;
  }

  void Unfollowed(const std::string& name) override { m_followed.erase(name); }

 private:
  // A name this thread has subscribers of.
  struct Followed {
    ens::EnsMessage last{};  // the newest its subscribers have been given
    bool has = false;
    std::uint64_t floor = 0;  // the store's number when the first came
  };

  RetainedStore& m_store;
  std::unordered_map<std::string, Followed> m_followed;
};

}  // namespace

std::unique_ptr<Retention> MakeRetention(RetainedStore* store) {
  if (store == nullptr) return std::make_unique<NoRetention>();
  return std::make_unique<StoreRetention>(*store);
}

}  // namespace ens_server
