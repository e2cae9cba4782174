// Multicast DNS messages: the queries we send and the parts of responses a
// board browser needs, encoded and decoded by libldns.
//
// Datagrams come from anyone on the link and are untrusted. `decode_message`
// refuses a datagram (nullopt) when it is larger than kMaxDatagram, when a
// label is longer than 63 bytes or a name longer than 255, when a compression
// pointer does not point strictly backwards or a name takes more than
// kMaxPointerHops pointers, when a record's data runs past the datagram or
// past its own length, or when a record of a type that may carry compressed
// names has a layout we do not walk. It never reads outside `wire`.
//
// Plain C++20, libldns and text/ascii only: the fuzz target builds these
// with another compiler.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zederid_or::network::mdns {

inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr std::size_t kMaxDatagram = 9000;  // the largest mDNS message
inline constexpr int kMaxPointerHops = 32;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeSrv = 33;

// A domain name as received.
struct Name {
  std::string text;  // labels as sent, joined by '.', with a trailing '.'
  std::string key;   // escaped presentation form in ASCII lower case: equal
                     // keys are the same DNS name
};

// The escaped presentation form of `text` ("lab-7.local.") lowered as in
// Name::key, or nullopt when it is no valid name.
std::optional<std::string> name_key(const std::string& text);

struct PtrRecord {
  Name owner;
  Name target;
  std::uint32_t ttl = 0;
};

struct SrvRecord {
  Name owner;
  Name host;
  std::uint16_t port = 0;
  std::uint32_t ttl = 0;
};

struct TxtRecord {
  Name owner;
  std::vector<std::string> strings;  // each character-string as sent
  std::uint32_t ttl = 0;
};

struct ARecord {
  Name owner;
  std::array<std::uint8_t, 4> address{};  // network byte order
  std::uint32_t ttl = 0;
  bool cache_flush = false;  // the sender holds no other A records for the name
};

// The records of one response, in the order they came (answers, then
// authority, then additional); records of other types are left out.
struct Message {
  bool response = false;
  std::vector<PtrRecord> ptr;
  std::vector<SrvRecord> srv;
  std::vector<TxtRecord> txt;
  std::vector<ARecord> a;
};

std::optional<Message> decode_message(std::span<const std::uint8_t> wire);

struct Question {
  std::string name;  // presentation form, fully qualified ("_vumi._udp.local.")
  std::uint16_t type = 0;
};

// A multicast query (id 0, no flags) asking `questions` in class IN; nullopt
// when a name does not parse or there is no question.
std::optional<std::vector<std::uint8_t>> encode_query(std::span<const Question> questions);

}  // namespace zederid_or::network::mdns
