// libFuzzer entry: any datagram through the mDNS decoder, and the names it
// yields back through the query encoder.
#include <cstddef>
#include <cstdint>
#include <span>

#include "src/network/mdns_message.hpp"

namespace mdns = zederid_or::network::mdns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = mdns::decode_message(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;
  std::vector<mdns::Question> questions;
  for (const auto& r : message->ptr) questions.push_back({r.target.key, mdns::kTypeSrv});
  for (const auto& r : message->srv) questions.push_back({r.host.key, mdns::kTypeA});
  for (const auto& r : message->txt) {
    for (const auto& s : r.strings) {
      if (s.size() > 255) __builtin_trap();  // one length byte
    }
  }
  for (const auto& r : message->a) questions.push_back({r.owner.key, mdns::kTypeA});
  for (const auto& q : questions) {
    if (q.name.empty()) __builtin_trap();
    (void)mdns::name_key(q.name);
  }
  if (!questions.empty()) (void)mdns::encode_query(std::span(questions).first(std::min<std::size_t>(questions.size(), 8)));
  return 0;
}
