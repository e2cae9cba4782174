// The mDNS codec against hand-built datagrams: what a response yields, and
// which hostile datagrams are refused.
#include "src/network/mdns_message.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace zederid_or::network::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Wire-format pieces, written out so the tests see every byte.
struct Wire {
  // Raw datagram bytes, built in call order with no checks, so malformed input can be written on
  // purpose.
  Bytes b;
  Wire& u8(unsigned v) { b.push_back(std::uint8_t(v)); return *this; }
  // Multi-byte values go out big-endian, as DNS requires.
  Wire& u16(unsigned v) { return u8(v >> 8).u8(v & 0xFF); }
  Wire& u32(unsigned v) { return u16(v >> 16).u16(v & 0xFFFF); }
  // Writes each label as a length byte plus its bytes, then the zero root label, with no
  // compression. Lengths are not checked, which lets tests write 64-byte labels.
  Wire& name(std::initializer_list<std::string> labels) {
    for (const auto& l : labels) {
      u8(unsigned(l.size()));
      b.insert(b.end(), l.begin(), l.end());
    }
    return u8(0);
  }
  // The top two bits of a 16-bit word mark a compression pointer, and the low 14 bits hold the
  // offset, so 0x3FFF is the furthest it can reach.
  Wire& pointer(unsigned offset) { return u16(0xC000 | offset); }
  Wire& bytes(const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); return *this; }
  std::size_t size() const { return b.size(); }
};

// The 12-byte header: id 0, a flags word the decoder reads as a response, no questions, `answers`
// answer records, and no authority or additional records.
Wire response_header(unsigned answers) {
  Wire w;
  w.u16(0).u16(0x8400).u16(0).u16(answers).u16(0).u16(0);
  return w;
}

// A response as a responder sends it: PTR, SRV, TXT, A, compressed.
Bytes lab7() {
  Wire w = response_header(4);
  // The header is 12 bytes, so the service type name starts at offset 12, where later pointers
  // refer back.
  const unsigned type_at = unsigned(w.size());
  w.name({"_vumi", "_udp", "local"}).u16(kTypePtr).u16(1).u32(4500);
  Wire target;
  // The PTR data is the label "lab-7" plus a pointer to the type name. 1 + 5 + 2 gives the 8-byte
  // length written next.
  target.u8(5).bytes({'l', 'a', 'b', '-', '7'}).pointer(type_at);
  w.u16(unsigned(target.size()));
  // The instance name starts at the first byte of the PTR data, so later records point there for
  // "lab-7._vumi._udp.local.".
  const unsigned instance_at = unsigned(w.size());
  w.bytes(target.b);
  // Class 0x8001 is class 1 with the top bit set, which the decoder reports as cache_flush.
  w.pointer(instance_at).u16(kTypeSrv).u16(0x8001).u32(120);
  Wire srv;
  // "_vumi" takes 1 + 5 bytes and "_udp" 1 + 4, so type_at + 11 is where the label "local" begins.
  srv.u16(0).u16(0).u16(700).u8(5).bytes({'L', 'a', 'b', '-', '7'}).pointer(type_at + 11);  // "local"
  w.u16(unsigned(srv.size()));
  // Priority, weight and port take 6 bytes, so the host name "Lab-7.local." begins 6 bytes into
  // the SRV data.
  const unsigned host_at = unsigned(w.size()) + 6;
  w.bytes(srv.b);
  w.pointer(instance_at).u16(kTypeTxt).u16(0x8001).u32(4500);
  // TXT data is two strings, each with a length byte: 1 + 7 + 1 + 6 = 15.
  w.u16(15).u8(7).bytes({'b', 'o', 'a', 'r', 'd', '=', 'X'}).u8(6).bytes({'f', 'w', '=', '1', '.', '2'});
  // The A record's owner is a pointer to the SRV host name; its 4-byte address follows the length
  // 4.
  w.pointer(host_at).u16(kTypeA).u16(0x8001).u32(120).u16(4).u8(10).u8(0).u8(0).u8(9);
  return w.b;
}

TEST(MdnsMessageTest, DecodesAResponse) {
  auto m = decode_message(lab7());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->response);
  ASSERT_EQ(m->ptr.size(), 1u);
  EXPECT_EQ(m->ptr[0].owner.text, "_vumi._udp.local.");
  EXPECT_EQ(m->ptr[0].target.text, "lab-7._vumi._udp.local.");
  EXPECT_EQ(m->ptr[0].ttl, 4500u);
  ASSERT_EQ(m->srv.size(), 1u);
  // text keeps the bytes as sent, while key is the lowercase form used for matching.
  EXPECT_EQ(m->srv[0].host.text, "Lab-7.local.");
  EXPECT_EQ(m->srv[0].host.key, "lab-7.local.");
  EXPECT_EQ(m->srv[0].port, 700);
  ASSERT_EQ(m->txt.size(), 1u);
  EXPECT_EQ(m->txt[0].strings, (std::vector<std::string>{"board=X", "fw=1.2"}));
  ASSERT_EQ(m->a.size(), 1u);
  EXPECT_EQ(m->a[0].owner.key, "lab-7.local.");
  EXPECT_EQ(m->a[0].address, (std::array<std::uint8_t, 4>{10, 0, 0, 9}));
  EXPECT_TRUE(m->a[0].cache_flush);
}

TEST(MdnsMessageTest, NamesKeepTheirBytesAndKeysCompareAnyCase) {
  Wire w = response_header(1);
  w.name({"Lab 7.x", "local"}).u16(kTypeA).u16(1).u32(1).u16(4).u32(0x0A000001);
  auto m = decode_message(w.b);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->a.size(), 1u);
  EXPECT_EQ(m->a[0].owner.text, "Lab 7.x.local.");
  EXPECT_FALSE(m->a[0].cache_flush);
  // The escaped spelling names the same two labels, so the keys compare equal regardless of case.
  // Without the escapes, "lab 7.x.local." parses as three labels, so its key differs.
  EXPECT_EQ(std::optional(m->a[0].owner.key), name_key("LAB\\0327\\.X.LOCAL."));
  EXPECT_NE(std::optional(m->a[0].owner.key), name_key("lab 7.x.local."));
}

TEST(MdnsMessageTest, QueriesRoundTrip) {
  const Question qs[] = {{"_vumi._udp.local.", kTypePtr}, {"Board-3.LOCAL.", kTypeA}};
  auto wire = encode_query(qs);
  ASSERT_TRUE(wire);
  Wire expected;
  // Only the header and the first question are compared, since the encoder may compress the
  // second. The first question is written in full with class 1.
  expected.u16(0).u16(0).u16(2).u16(0).u16(0).u16(0).name({"_vumi", "_udp", "local"}).u16(kTypePtr).u16(1);
  ASSERT_GE(wire->size(), expected.size());
  EXPECT_EQ(Bytes(wire->begin(), wire->begin() + long(expected.size())), expected.b);
  auto m = decode_message(*wire);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->response);
  // An empty question list and a name with a 300-byte label cannot be encoded, so both give no
  // result.
  EXPECT_FALSE(encode_query(std::span<const Question>{}));
  const Question bad[] = {{std::string(300, 'a') + ".local.", kTypeA}};
  EXPECT_FALSE(encode_query(bad));
}

TEST(MdnsMessageTest, RefusesHostileDatagrams) {
  auto with_answer = [](auto&& owner) {
    Wire w = response_header(1);
    owner(w);
    w.u16(kTypeA).u16(1).u32(1).u16(4).u32(0x0A000001);
    return w.b;
  };
  Bytes oversized = lab7();
  // One byte past kMaxDatagram is enough to be refused, even though the message inside is valid.
  oversized.resize(kMaxDatagram + 1, 0);
  Bytes long_rdata = lab7();
  // The last six bytes are the A record's 2-byte length and 4-byte address. Setting the low length
  // byte to 5 claims a byte that is not there.
  long_rdata[long_rdata.size() - 5] = 5;  // A record claims 5 bytes, 4 follow
  Bytes truncated = lab7();
  truncated.pop_back();
  // The header announces two answers, but only one record follows.
  Wire too_many = response_header(2);  // one record announced more than sent
  too_many.name({"a", "local"}).u16(kTypeA).u16(1).u32(1).u16(4).u32(1);
  // Four labels of 63, 63, 63 and 62 bytes take 3 × 64 + 63 + 1 = 256 bytes with the terminator,
  // one over the limit. With 61 the name is exactly 255 and decodes.
  std::string l63(63, 'x');
  struct Case {
    const char* what;
    Bytes wire;
  };
  const Case cases[] = {
      {"empty", {}},
      {"header cut short", Bytes(11, 0)},
      {"larger than any mDNS message", oversized},
      {"record data past its length", long_rdata},
      {"record cut short", truncated},
      {"more records announced than sent", too_many.b},
      {"label of 64 bytes", with_answer([](Wire& w) { w.name({std::string(64, 'x'), "local"}); })},
      {"name of 256 bytes", with_answer([&](Wire& w) { w.name({l63, l63, l63, std::string(62, 'x')}); })},
      {"pointer to itself", with_answer([](Wire& w) { w.pointer(12); })},
      {"pointer forwards", with_answer([](Wire& w) { w.pointer(14).name({"a"}); })},
      {"pointer past the end", with_answer([](Wire& w) { w.pointer(0x3FFF); })},
      {"label type 0x40", with_answer([](Wire& w) { w.u8(0x41).u8('a').u8(0); })},
      {"pointer loop", [] {
         // The first answer is valid, so the refusal comes from the second record's owner name.
         Wire w = response_header(2);
         w.name({"a"}).u16(kTypeA).u16(1).u32(1).u16(4).u32(1);
         w.u8(1).u8('b').pointer(w.size() + 2);  // points at its own tail
         w.u16(kTypeA).u16(1).u32(1).u16(4).u32(1);
         return w.b;
       }()},
      {"compressed name in data past the data", [] {
         Wire w = response_header(1);
         // The PTR data claims 2 bytes, but the name "a" needs 3 with its terminator, so decoding
         // it would read past the record's data.
         w.name({"_vumi", "_udp", "local"}).u16(kTypePtr).u16(1).u32(1).u16(2).u8(1).u8('a').u8(0);
         return w.b;
       }()},
      {"name-bearing type we do not walk", [] {
         Wire w = response_header(1);
         // The decoder refuses this record type instead of skipping its data.
         w.name({"a"}).u16(35 /* NAPTR */).u16(1).u32(1).u16(2).u16(0);
         return w.b;
       }()},
  };
  // Every hostile case must decode to nothing.
  for (const auto& c : cases) EXPECT_FALSE(decode_message(c.wire)) << c.what;

  // Within bounds: a 63-byte label, a 255-byte name, a backward pointer.
  EXPECT_TRUE(decode_message(with_answer([&](Wire& w) { w.name({l63, l63, l63, std::string(61, 'x')}); })));
  // The untouched response still decodes, so the cases fail only because of their one change.
  EXPECT_TRUE(decode_message(lab7()));
}

}  // namespace
}  // namespace zederid_or::network::mdns
