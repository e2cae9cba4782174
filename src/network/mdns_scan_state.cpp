/*
 * Keeps what one mDNS scan has learned and turns it into follow-up questions and listable boards.
 * apply feeds each response in; add, remove and set_srv keep instances_, by_age_ and hosts_ in
 * step, each kept service having one by_age_ entry and each host counting in named_by the kept
 * SRVs that name it.
 */
#include "src/network/mdns_scan_state.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <utility>

#include "text/utf8.hpp"

namespace zederid_or::network {

using boost::asio::ip::address_v4;
using vumi::text::is_valid_utf8;

ScanState::ScanState(std::string type_key) : type_key_(std::move(type_key)) {}

void ScanState::apply(const mdns::Message& m, Clock::time_point now) {
  now_ = now;
  // Only a PTR owned by the service type whose target lies under it names a service; a TTL of 0 is
  // a goodbye and drops the service along with its SRV.
  for (const auto& r : m.ptr) {
    if (r.owner.key != type_key_ || !of_type(r.target.key)) continue;
    if (r.ttl == 0) {
      remove(r.target.key);
      continue;
    }
    add(r.target);
  }
  for (const auto& r : m.srv) {
    // An SRV for a service not kept is dropped; a goodbye SRV releases the host it named.
    auto it = instances_.find(r.owner.key);
    if (it == instances_.end()) continue;
    if (r.ttl == 0) {
      set_srv(it->second, std::nullopt);
    } else {
      set_srv(it->second, r);
    }
  }
  for (const auto& r : m.txt) {
    // A goodbye TXT is ignored, so the last TXT heard stays.
    if (r.ttl == 0) continue;
    auto it = instances_.find(r.owner.key);
    if (it != instances_.end()) it->second.txt = r.strings;
  }
  // Hosts cleared by a cache-flush record of this message: only the first such record clears, so
  // two flushed A records for one host keep both addresses.
  std::set<std::string> flushed;
  for (const auto& r : m.a) {
    // The SRVs of this message came first: a host they name is known.
    auto it = hosts_.find(r.owner.key);
    if (it == hosts_.end()) continue;
    const std::uint32_t value = address_v4(r.address).to_uint();
    auto& addresses = it->second.addresses;
    if (r.ttl == 0) {
      addresses.erase(value);
      continue;
    }
    // Cache flush: this message holds every address of the host.
    if (r.cache_flush && flushed.insert(r.owner.key).second) addresses.clear();
    // A full host ignores new addresses until a goodbye removes one.
    if (addresses.size() < kMaxAddressesPerHost) addresses.insert(value);
  }
}

bool ScanState::incomplete() const {
  for (const auto& [key, i] : instances_) {
    if (!i.srv || !i.txt || i.host->addresses.empty()) return true;
  }
  return false;
}

std::vector<mdns::Question> ScanState::follow_ups(Clock::time_point now) {
  std::vector<mdns::Question> out;
  for (auto& [key, i] : instances_) {
    if ((!i.srv || !i.txt) && now - i.asked >= kAskAgain) {
      i.asked = now;
      out.push_back({key, mdns::kTypeSrv});
      out.push_back({key, mdns::kTypeTxt});
    }
    if (!i.srv) continue;
    Host& h = *i.host;
    // Hosts are shared between services, and h.asked keeps one host from being asked twice in one
    // call.
    if (h.addresses.empty() && now - h.asked >= kAskAgain) {
      h.asked = now;
      out.push_back({i.srv->host.key, mdns::kTypeA});
    }
  }
  return out;
}

std::vector<MdnsBoard> ScanState::boards() const {
  std::vector<std::pair<std::string, MdnsBoard>> found;
  for (const auto& [key, i] : instances_) {
    if (!listable(i)) continue;
    ResolvedService service{i.full_name, std::string(kBoardServiceType), i.srv->host.text, i.srv->port, {}, {}};
    for (auto value : i.host->addresses) service.addresses.emplace_back(value);
    if (i.txt) {
      for (const auto& entry : *i.txt) {
        // "key=value"; a key without '=' has no value.
        auto eq = entry.find('=');
        if (eq != std::string::npos) service.txt.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
      }
    }
    found.emplace_back(i.full_name, MdnsBoard::from_service(service));
  }
  sort_boards(found);
  std::vector<MdnsBoard> out;
  out.reserve(found.size());
  for (auto& entry : found) out.push_back(std::move(entry.second));
  return out;
}

bool ScanState::of_type(const std::string& key) const {
  // A service key has at least one character and a dot before the type: with type
  // "_vumi._udp.local.", "lab-7._vumi._udp.local." matches, while the type itself and
  // "x_vumi._udp.local." do not.
  return key.size() > type_key_.size() + 1 && key.ends_with(type_key_) &&
         key[key.size() - type_key_.size() - 1] == '.';
}

void ScanState::add(const mdns::Name& name) {
  if (instances_.contains(name.key)) return;
  // A name that is not UTF-8 is never listed: no place for it.
  if (!is_valid_utf8(name.text)) return;
  if (instances_.size() >= kMaxServices && !evict_one()) return;
  // Ages only grow, so by_age_ lists services oldest first.
  const std::uint64_t age = next_age_++;
  instances_.emplace(name.key, Instance{name.text, age, {}, nullptr, false, {}, first_asked()});
  by_age_.emplace(age, name.key);
}

// Removes the oldest service that could not be listed; false when every one
// could.
bool ScanState::evict_one() {
  for (const auto& [age, key] : by_age_) {
    if (!listable(instances_.at(key))) {
      // A copy: remove erases the by_age_ entry this key refers to.
      remove(std::string(key));
      return true;
    }
  }
  return false;
}

void ScanState::remove(const std::string& key) {
  auto it = instances_.find(key);
  if (it == instances_.end()) return;
  set_srv(it->second, std::nullopt);
  by_age_.erase(it->second.age);
  instances_.erase(it);
}

void ScanState::set_srv(Instance& i, std::optional<mdns::SrvRecord> srv) {
  Host* previous = i.srv ? i.host : nullptr;
  // Saved before srv is replaced, as the old host is erased by this key.
  std::string previous_key = i.srv ? i.srv->host.key : std::string();
  if (srv) {
    // When srv names the host already held, its named_by goes up before the old share goes down
    // (1, then 2, then 1), so the host and its addresses stay.
    auto [it, created] = hosts_.try_emplace(srv->host.key);
    if (created) it->second.asked = first_asked();
    ++it->second.named_by;
    i.host = &it->second;
    i.host_text_ok = is_valid_utf8(srv->host.text);
  } else {
    i.host = nullptr;
    i.host_text_ok = false;
  }
  i.srv = std::move(srv);
  if (previous != nullptr && --previous->named_by == 0) hosts_.erase(previous_key);
}

}  // namespace zederid_or::network
