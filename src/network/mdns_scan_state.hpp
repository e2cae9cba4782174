// What one mDNS scan has heard of the board service type: the services, the
// hosts they name and what is still to ask about them. Announcements come
// from anyone on the link, so what is kept is bounded:
// - a service only while a live PTR of the type names it, at most
//   kMaxServices; when full, a newly named service takes the place of the
//   oldest one that could not be listed yet (no SRV, no address, a name that
//   is not UTF-8) and is dropped only when every kept one could;
// - a host only while a kept SRV names it (so no more hosts than services),
//   with at most kMaxAddressesPerHost addresses;
// - one SRV and one TXT per service.
// Records about anything else are dropped. Each apply costs at most one pass
// over the kept services per record that names a new service when full.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/network/mdns.hpp"
#include "src/network/mdns_message.hpp"

namespace zederid_or::network {

// Follow-up questions about one name go out at most this often, the first
// a little after the name was first heard: a large answer comes in several
// datagrams, records of one service spread over them.
inline constexpr std::chrono::milliseconds kAskAgain{1000};
inline constexpr std::chrono::milliseconds kFirstAsk{150};

class ScanState {
 public:
  using Clock = std::chrono::steady_clock;

  // `type_key`: mdns::name_key of the service type.
  explicit ScanState(std::string type_key);

  // Takes one response heard at `now`: PTRs first, then SRVs, TXTs and As,
  // so the records of one message complete each other.
  void apply(const mdns::Message& m, Clock::time_point now);

  // Whether a kept service still lacks its SRV, TXT or an address.
  bool incomplete() const;
  // Questions for what kept services still lack, each name asked at most
  // every kAskAgain; marks them asked at `now`.
  std::vector<mdns::Question> follow_ups(Clock::time_point now);
  // The services that can be listed, in the order of sort_boards.
  std::vector<MdnsBoard> boards() const;

  std::size_t services() const { return instances_.size(); }
  std::size_t hosts() const { return hosts_.size(); }

 private:
  struct Host {
    std::set<std::uint32_t> addresses;
    Clock::time_point asked{};
    std::size_t named_by = 0;  // kept SRVs naming it; none: the host goes
  };
  struct Instance {
    std::string full_name;
    std::uint64_t age = 0;  // its key in by_age_
    std::optional<mdns::SrvRecord> srv;
    Host* host = nullptr;       // the host srv names, while srv is set
    bool host_text_ok = false;  // srv's host name is UTF-8
    std::optional<std::vector<std::string>> txt;
    Clock::time_point asked{};  // when last asked (or as if)
  };

  Clock::time_point first_asked() const { return now_ - kAskAgain + kFirstAsk; }
  bool of_type(const std::string& key) const;
  static bool listable(const Instance& i) { return i.srv && i.host_text_ok && !i.host->addresses.empty(); }
  void add(const mdns::Name& name);
  bool evict_one();
  void remove(const std::string& key);
  void set_srv(Instance& i, std::optional<mdns::SrvRecord> srv);

  std::string type_key_;
  std::map<std::string, Instance> instances_;
  std::map<std::uint64_t, std::string> by_age_;  // keys of instances_, oldest first
  std::uint64_t next_age_ = 0;
  std::map<std::string, Host> hosts_;
  Clock::time_point now_{};
};

}  // namespace zederid_or::network
