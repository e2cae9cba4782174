/*
 * Decodes mDNS datagrams and encodes queries with libldns. decode_message first walks the raw
 * bytes itself (check_wire, check_name, check_rdata), refusing bad name pointers, overlong labels
 * or names and record data that overruns its length, and only then lets libldns parse the packet.
 * collect then copies PTR, SRV, TXT and A records of class IN from the answer, authority and
 * additional sections into a Message. Each name carries its raw text and a lowercase key built
 * from libldns's text form, the same kind of key name_key makes from typed text. encode_query
 * builds a question-only packet.
 */
#include "src/network/mdns_message.hpp"

#include <ldns/ldns.h>

#include "text/ascii.hpp"

#include <cstdlib>
#include <memory>

namespace zederid_or::network::mdns {
namespace {

// Deleters so packets, rdata and library-allocated strings are freed on every return path.
struct PktFree {
  void operator()(ldns_pkt* p) const noexcept { ldns_pkt_free(p); }
};
struct RdfFree {
  void operator()(ldns_rdf* r) const noexcept { ldns_rdf_deep_free(r); }
};
struct CharFree {
  void operator()(char* c) const noexcept { std::free(c); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;
using RdfPtr = std::unique_ptr<ldns_rdf, RdfFree>;

// Big-endian 16-bit read; callers have already checked that both bytes lie inside w.
std::uint16_t read16(std::span<const std::uint8_t> w, std::size_t pos) {
  return static_cast<std::uint16_t>((w[pos] << 8) | w[pos + 1]);
}

// Checks the name at `pos` whose in-place bytes must end by `limit`: labels
// of at most 63 bytes, at most 255 bytes in all, each pointer strictly
// before everything read of the name so far (so no loops), at most
// kMaxPointerHops of them. Returns where the in-place part ends.
std::optional<std::size_t> check_name(std::span<const std::uint8_t> w, std::size_t pos,
                                      std::size_t limit) {
  std::size_t cur = pos;
  std::size_t lowest = pos;
  std::size_t end_in_place = 0;
  bool jumped = false;
  int hops = 0;
  std::size_t total = 0;
  for (;;) {
    // In place the name must end by limit; after a pointer it may lie anywhere in the message,
    // since each pointer target is checked against lowest instead.
    const std::size_t bound = jumped ? w.size() : limit;
    if (cur >= bound) return std::nullopt;
    const std::uint8_t len = w[cur];
    // A length byte with both top bits set starts a two-byte pointer whose remaining 14 bits give
    // an offset from the message start.
    if ((len & 0xC0) == 0xC0) {
      if (cur + 1 >= bound) return std::nullopt;
      const std::size_t target = static_cast<std::size_t>(((len & 0x3F) << 8) | w[cur + 1]);
      // The in-place name ends right after the first pointer; later pointers do not move that end.
      if (!jumped) end_in_place = cur + 2;
      jumped = true;
      // Example: a name at offset 12 that begins with the bytes C0 0C points at 12 itself; 12 is
      // not below lowest (12), so it is refused, as is any pointer that does not move strictly
      // backward.
      if (target >= lowest || ++hops > kMaxPointerHops) return std::nullopt;
      lowest = target;
      cur = target;
      continue;
    }
    if (len > LDNS_MAX_LABELLEN) return std::nullopt;  // also the 0x40 and 0x80 forms
    // total counts each length byte with its label, the root's zero byte included: "ab.c." takes 3
    // + 2 + 1 = 6 bytes.
    total += 1u + len;
    if (total > LDNS_MAX_DOMAINLEN) return std::nullopt;
    // For a name with a pointer, the end reported is the in-place one, not where the root label
    // was found.
    if (len == 0) return jumped ? end_in_place : cur + 1;
    if (cur + 1 + len > bound) return std::nullopt;
    cur += 1u + len;
  }
}

// Names inside record data that a decoder may decompress, by type: how many
// names follow how many fixed bytes. Types absent here whose data holds a
// name are refused.
struct RdataNames {
  std::uint16_t type;
  std::size_t offset;
  int names;
};
// Offsets skip the fixed fields before the name: MX, AFSDB, RT and KX start with a 2-byte field,
// SRV with 6 bytes of priority, weight and port; SOA, MINFO and RP hold two names in a row.
constexpr RdataNames kRdataNames[] = {
    {LDNS_RR_TYPE_NS, 0, 1},    {LDNS_RR_TYPE_MD, 0, 1},    {LDNS_RR_TYPE_MF, 0, 1},
    {LDNS_RR_TYPE_CNAME, 0, 1}, {LDNS_RR_TYPE_SOA, 0, 2},   {LDNS_RR_TYPE_MB, 0, 1},
    {LDNS_RR_TYPE_MG, 0, 1},    {LDNS_RR_TYPE_MR, 0, 1},    {LDNS_RR_TYPE_PTR, 0, 1},
    {LDNS_RR_TYPE_MINFO, 0, 2}, {LDNS_RR_TYPE_MX, 2, 1},    {LDNS_RR_TYPE_RP, 0, 2},
    {LDNS_RR_TYPE_AFSDB, 2, 1}, {LDNS_RR_TYPE_RT, 2, 1},    {LDNS_RR_TYPE_KX, 2, 1},
    {LDNS_RR_TYPE_SRV, 6, 1},   {LDNS_RR_TYPE_DNAME, 0, 1}, {LDNS_RR_TYPE_NSEC, 0, 1},
};

// Asks libldns whether the type's rdata layout includes a domain name; a type with no descriptor
// counts as having none.
bool type_has_names(std::uint16_t type) {
  const ldns_rr_descriptor* d = ldns_rr_descript(type);
  if (d == nullptr) return false;
  const std::size_t fields = ldns_rr_descriptor_maximum(d);
  // Variable-length descriptors repeat their last field; the first few
  // fields tell.
  for (std::size_t i = 0; i < fields && i < 16; ++i) {
    if (ldns_rr_descriptor_field_type(d, i) == LDNS_RDF_TYPE_DNAME) return true;
  }
  return false;
}

// Names of a listed type must lie inside [start, end), each starting where the previous one ended;
// bytes after the last name are not inspected here. Other types pass only when they hold no names.
bool check_rdata(std::span<const std::uint8_t> w, std::uint16_t type, std::size_t start,
                 std::size_t end) {
  for (const auto& entry : kRdataNames) {
    if (entry.type != type) continue;
    std::size_t pos = start + entry.offset;
    // An offset past the data means the rdata is shorter than its fixed fields.
    if (pos > end) return false;
    for (int i = 0; i < entry.names; ++i) {
      auto next = check_name(w, pos, end);
      if (!next) return false;
      pos = *next;
    }
    return true;
  }
  return !type_has_names(type);
}

// Walks the whole message before libldns sees it.
bool check_wire(std::span<const std::uint8_t> w) {
  // Anything shorter than the 12-byte header or longer than kMaxDatagram is refused before any
  // count is read.
  if (w.size() < LDNS_HEADER_SIZE || w.size() > kMaxDatagram) return false;
  const std::size_t questions = read16(w, 4);
  // Answer, authority and additional counts are summed as size_t, so three counts of 65535 cannot
  // wrap; a count larger than the data fails as soon as a name would start past the end.
  const std::size_t records =
      std::size_t{read16(w, 6)} + std::size_t{read16(w, 8)} + std::size_t{read16(w, 10)};
  std::size_t pos = LDNS_HEADER_SIZE;
  for (std::size_t i = 0; i < questions; ++i) {
    auto next = check_name(w, pos, w.size());
    // A question is its name plus 4 bytes of type and class.
    if (!next || *next + 4 > w.size()) return false;
    pos = *next + 4;
  }
  for (std::size_t i = 0; i < records; ++i) {
    auto next = check_name(w, pos, w.size());
    // A record is its name, then type (2), class (2), TTL (4) and rdata length (2); the length
    // sits 8 bytes after the name.
    if (!next || *next + 10 > w.size()) return false;
    const std::uint16_t type = read16(w, *next);
    const std::size_t start = *next + 10;
    const std::size_t end = start + read16(w, *next + 8);
    if (end > w.size() || !check_rdata(w, type, start, end)) return false;
    pos = end;
  }
  // Bytes after the last counted record are accepted.
  return true;
}

// ldns_rdf2str allocates the text with malloc; the lowercased copy is the key, so "Lab-7.local."
// and "lab-7.local." share one key.
std::optional<std::string> presentation_key(const ldns_rdf* dname) {
  std::unique_ptr<char, CharFree> text(ldns_rdf2str(dname));
  if (!text) return std::nullopt;
  return vumi::text::ascii_lower(text.get());
}

// Builds the text by appending each label's bytes and a dot, so the labels 5 "lab-7", 5 "local", 0
// give "lab-7.local."; the root name becomes ".". Label bytes are copied unescaped, so the text
// may hold any byte.
std::optional<Name> to_name(const ldns_rdf* rdf) {
  if (rdf == nullptr || ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_DNAME) return std::nullopt;
  const std::uint8_t* data = ldns_rdf_data(rdf);
  const std::size_t size = ldns_rdf_size(rdf);
  Name name;
  // Uncompressed wire form, already checked by libldns.
  for (std::size_t pos = 0; pos < size && data[pos] != 0;) {
    const std::size_t len = data[pos];
    if (pos + 1 + len > size) return std::nullopt;
    name.text.append(reinterpret_cast<const char*>(data + pos + 1), len);
    name.text += '.';
    pos += 1 + len;
  }
  if (name.text.empty()) name.text.push_back('.');
  auto key = presentation_key(rdf);
  if (!key) return std::nullopt;
  name.key = std::move(*key);
  return name;
}

void collect(const ldns_rr_list* list, Message& out) {
  // A missing section counts as empty.
  const std::size_t count = list ? ldns_rr_list_rr_count(list) : 0;
  for (std::size_t i = 0; i < count; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(list, i);
    const auto rr_class = static_cast<std::uint16_t>(ldns_rr_get_class(rr));
    // The top class bit, the mDNS cache-flush flag, is masked off so flagged records still count
    // as IN; an A record keeps it as its last field.
    if ((rr_class & 0x7FFF) != LDNS_RR_CLASS_IN) continue;
    auto owner = to_name(ldns_rr_owner(rr));
    if (!owner) continue;
    const std::uint32_t ttl = ldns_rr_ttl(rr);
    switch (static_cast<std::uint16_t>(ldns_rr_get_type(rr))) {
      // PTR: exactly one field, the target name; a target that cannot be converted drops just this
      // record.
      case kTypePtr: {
        if (ldns_rr_rd_count(rr) != 1) break;
        auto target = to_name(ldns_rr_rdf(rr, 0));
        if (target) out.ptr.push_back({std::move(*owner), std::move(*target), ttl});
        break;
      }
      case kTypeSrv: {
        // SRV fields are priority, weight, port and target; only the two-byte port, converted from
        // network order, and the target are kept.
        if (ldns_rr_rd_count(rr) != 4) break;
        const ldns_rdf* port = ldns_rr_rdf(rr, 2);
        auto host = to_name(ldns_rr_rdf(rr, 3));
        if (!host || port == nullptr || ldns_rdf_size(port) != 2) break;
        out.srv.push_back({std::move(*owner), std::move(*host), ldns_rdf2native_int16(port), ttl});
        break;
      }
      case kTypeTxt: {
        TxtRecord txt{std::move(*owner), {}, ttl};
        bool ok = true;
        for (std::size_t f = 0; f < ldns_rr_rd_count(rr); ++f) {
          const ldns_rdf* s = ldns_rr_rdf(rr, f);
          const std::size_t size = s ? ldns_rdf_size(s) : 0;
          const std::uint8_t* data = s ? ldns_rdf_data(s) : nullptr;
          // A character-string: its length byte, then that many bytes.
          if (size == 0 || std::size_t{data[0]} + 1 != size) {
            ok = false;
            break;
          }
          txt.strings.emplace_back(reinterpret_cast<const char*>(data + 1), size - 1);
        }
        if (ok) out.txt.push_back(std::move(txt));
        break;
      }
      case kTypeA: {
        if (ldns_rr_rd_count(rr) != 1) break;
        const ldns_rdf* a = ldns_rr_rdf(rr, 0);
        if (a == nullptr || ldns_rdf_size(a) != 4) break;
        // The four address bytes are copied in wire order.
        ARecord rec{std::move(*owner), {}, ttl, (rr_class & 0x8000) != 0};
        for (std::size_t b = 0; b < 4; ++b) rec.address[b] = ldns_rdf_data(a)[b];
        out.a.push_back(std::move(rec));
        break;
      }
      // Other types are ignored.
      default:
        break;
    }
  }
}

}  // namespace

// Parses presentation text with libldns; text that is not a valid domain name yields nothing, and
// otherwise the key comes from presentation_key, as in to_name.
std::optional<std::string> name_key(const std::string& text) {
  RdfPtr rdf(ldns_dname_new_frm_str(text.c_str()));
  if (!rdf) return std::nullopt;
  return presentation_key(rdf.get());
}

std::optional<Message> decode_message(std::span<const std::uint8_t> wire) {
  // libldns parses only what check_wire accepted.
  if (!check_wire(wire)) return std::nullopt;
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, wire.data(), wire.size()) != LDNS_STATUS_OK) {
    ldns_pkt_free(raw);
    return std::nullopt;
  }
  PktPtr pkt(raw);
  Message message;
  message.response = ldns_pkt_qr(pkt.get());
  // A query comes back without records; receive_until drops it by this flag.
  if (!message.response) return message;
  collect(ldns_pkt_answer(pkt.get()), message);
  collect(ldns_pkt_authority(pkt.get()), message);
  collect(ldns_pkt_additional(pkt.get()), message);
  return message;
}

std::optional<std::vector<std::uint8_t>> encode_query(std::span<const Question> questions) {
  if (questions.empty()) return std::nullopt;
  PktPtr pkt(ldns_pkt_new());
  if (!pkt) return std::nullopt;
  // ID zero and RD clear; each question below is class IN.
  ldns_pkt_set_id(pkt.get(), 0);
  ldns_pkt_set_rd(pkt.get(), false);
  for (const auto& q : questions) {
    ldns_rdf* owner = ldns_dname_new_frm_str(q.name.c_str());
    if (owner == nullptr) return std::nullopt;
    ldns_rr* rr = ldns_rr_new();
    if (rr == nullptr) {
      ldns_rdf_deep_free(owner);
      return std::nullopt;
    }
    // From here the owner belongs to rr, and after a successful push rr belongs to the packet and
    // is freed with it; on a failed push, freeing rr frees the owner as well.
    ldns_rr_set_owner(rr, owner);
    ldns_rr_set_type(rr, static_cast<ldns_rr_type>(q.type));
    ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
    ldns_rr_set_question(rr, true);
    if (!ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, rr)) {
      ldns_rr_free(rr);
      return std::nullopt;
    }
  }
  std::uint8_t* buffer = nullptr;
  std::size_t size = 0;
  // ldns_pkt2wire allocates buffer with malloc; it is copied into the vector and freed on both
  // paths.
  if (ldns_pkt2wire(&buffer, pkt.get(), &size) != LDNS_STATUS_OK) {
    std::free(buffer);
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

}  // namespace zederid_or::network::mdns
