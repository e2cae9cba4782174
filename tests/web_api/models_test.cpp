// Query, JSON body and error answers of the HTTP layer, without a server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "src/web_api/api_error.hpp"
#include "src/web_api/models.hpp"
#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"
#include "text/hex.hpp"

namespace zederid_or::web_api {
namespace {

// Each ApiError kind is checked against a fixed HTTP status and an exact JSON body, so a changed
// status, a reordered key or a reworded message fails here; the error_id values run from 0 to 13
// in the order the kinds are listed.
TEST(ApiErrorTest, EveryKindHasItsStatusAndBody) {
  struct Case {
    ApiError kind;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {ApiError::Unknown, 500, R"({"error_id":0,"message":"unknown error occurred"})"},
      {ApiError::InvalidArguments, 400, R"({"error_id":1,"message":"invalid arguments"})"},
      {ApiError::InvalidConnectionType, 409, R"({"error_id":2,"message":"invalid connection type"})"},
      {ApiError::ConnectionConfigFailed, 500, R"({"error_id":3,"message":"failed to configure connection"})"},
      {ApiError::NotConnected, 409, R"({"error_id":4,"message":"there is no connection"})"},
      {ApiError::ConnectFailed, 400, R"({"error_id":5,"message":"failed to open a connection"})"},
      {ApiError::DisconnectFailed, 500, R"({"error_id":6,"message":"failed to disconnect"})"},
      {ApiError::AcquisitionExists, 400, R"({"error_id":7,"message":"already exists"})"},
      {ApiError::InvalidAcquisitionName, 400, R"({"error_id":8,"message":"acquisition name is invalid"})"},
      {ApiError::NoSuchAcquisition, 400, R"({"error_id":9,"message":"no acquisition with the given name"})"},
      {ApiError::EventIndexOutOfBounds, 400, R"({"error_id":10,"message":"event index out of bounds"})"},
      {ApiError::EventReadFailed, 500, R"({"error_id":11,"message":"event could not be read"})"},
      {ApiError::WorkersNotStarted, 412, R"({"error_id":12,"message":"workers were not started"})"},
      {ApiError::ResponseTimeout, 408,
       R"({"error_id":13,"message":"timed out while waiting for a response"})"},
  };
  // The body is streamed on a status mismatch so the failing kind can be told apart, and every
  // kind must come back with the JSON content type.
  for (const auto& c : cases) {
    Response r = error_response(c.kind);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, c.body);
  }
}

// Builds a Request whose only set member is the raw query string, the input read_query parses;
// everything else keeps its default.
Request query_request(std::string query) {
  Request r;
  r.query = std::move(query);
  return r;
}

// Runs read_query on a query that must be refused and returns the refusal text for comparison;
// every refusal must be a 400 with a plain-text UTF-8 type. If the query is wrongly accepted, the
// expectation fails and the empty string returned makes the caller's comparison fail too.
template <class T>
std::string refusal(std::string query) {
  auto r = read_query<T>(query_request(std::move(query)));
  EXPECT_FALSE(r.has_value());
  if (r) return "";
  EXPECT_EQ(r.error().status, 400u);
  EXPECT_EQ(r.error().content_type, "text/plain; charset=utf-8");
  return r.error().body;
}

// Refusal texts are compared in full, prefix included, so the wording of each parse failure is
// what callers see. Keys are case sensitive ("Name=a" leaves name missing), a repeated key is
// refused, and a sign, fraction or empty value is no unsigned integer. The range cases sit one
// past each limit: 18446744073709551616 is 2^64, 4294967296 is 2^32 for baud_rate, and 256 is one
// past the 8-bit rts_cts.
TEST(QueryTest, Refusals) {
  const std::string p = "Failed to deserialize query string: ";
  struct Case {
    std::string got;
    std::string want;
  };
  // A nested struct member such as timeouts cannot be given as one query value: "timeouts=5" and a
  // bare "timeouts", read as an empty value, are both refused with the struct's name, and the D3xx
  // case names D2xxTimeouts because it holds that type.
  const Case cases[] = {
      {refusal<AcquisitionName>(""), p + "missing field `name`"},
      {refusal<AcquisitionName>("name=a&name=b"), p + "duplicate field `name`"},
      {refusal<AcquisitionName>("Name=a"), p + "missing field `name`"},
      {refusal<AcquisitionEventParams>(""), p + "missing field `acquisition`"},
      {refusal<AcquisitionEventParams>("acquisition=a&index=-1"), p + "invalid digit found in string"},
      {refusal<AcquisitionEventParams>("acquisition=a&index=5.0"), p + "invalid digit found in string"},
      {refusal<AcquisitionEventParams>("acquisition=a&index=+"), p + "invalid digit found in string"},
      {refusal<AcquisitionEventParams>("acquisition=a&index="), p + "cannot parse integer from empty string"},
      {refusal<AcquisitionEventParams>("acquisition=a&index=18446744073709551616"),
       p + "number too large to fit in target type"},
      {refusal<SerialConfiguration>("rts_cts=256"), p + "number too large to fit in target type"},
      {refusal<SerialConfiguration>("rts_cts=true"), p + "invalid digit found in string"},
      {refusal<SerialConfiguration>("baud_rate=4294967296"), p + "number too large to fit in target type"},
      {refusal<SerialConfiguration>("baud_rate="), p + "cannot parse integer from empty string"},
      {refusal<D2xxConfiguration>("timeouts=5"), p + "invalid type: string \"5\", expected struct D2xxTimeouts"},
      {refusal<D3xxConfiguration>("timeouts"), p + "invalid type: string \"\", expected struct D2xxTimeouts"},
      // The duplicate is found before the bad value of the second occurrence.
      {refusal<AcquisitionEventParams>("index=1&index=x"), p + "duplicate field `index`"},
      {refusal<UdpConnectionAddress>("board=1.2.3.4:5"), p + "missing field `receiver`"},
  };
  // Each case is evaluated while the array is built, so the status and content-type checks inside
  // refusal run before any text is compared.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A raw "+" decodes to a space and %2B to a plus, so "a+b%2Bc" reads as "a b+c". The index "%2B5"
// decodes to "+5" and is accepted as 5, whereas "index=+" above becomes a space and is refused.
// Unknown keys and empty pairs ("x=1&&") are skipped.
TEST(QueryTest, Readings) {
  auto event = read_query<AcquisitionEventParams>(query_request("acquisition=a+b%2Bc&index=%2B5&x=1&&"));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->acquisition, "a b+c");
  EXPECT_EQ(event->index, 5u);
  // Leading zeros are allowed: "007" reads as 7.
  EXPECT_EQ(read_query<AcquisitionEventParams>(query_request("acquisition=a&index=007"))->index, 7u);

  // An empty value still counts as present and gives an empty name, and a broken escape under a
  // key the model does not have ("%zz") causes no refusal.
  auto name = read_query<AcquisitionName>(query_request("name=&other=%zz"));
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->name, "");

  // Every SerialConfiguration member is optional, so an empty query succeeds with none set.
  auto serial = read_query<SerialConfiguration>(query_request(""));
  ASSERT_TRUE(serial.has_value());
  EXPECT_FALSE(serial->port || serial->baud_rate || serial->rts_cts || serial->timeout_ms);
  // A present but empty "port=" yields an empty string rather than no port, and the largest 64-bit
  // value is accepted for timeout_ms.
  serial = read_query<SerialConfiguration>(query_request("port=&rts_cts=1&timeout_ms=18446744073709551615"));
  ASSERT_TRUE(serial.has_value());
  EXPECT_EQ(serial->port, std::optional<std::string>(""));
  EXPECT_EQ(serial->rts_cts, std::optional<std::uint8_t>(1));
  EXPECT_EQ(serial->timeout_ms, std::optional<std::uint64_t>(18446744073709551615ull));

  // Zero is a real value for path, not an absent one; metadata, not given, stays unset.
  auto show = read_query<AcquisitionShowParams>(query_request("name=x&path=0&len=2"));
  ASSERT_TRUE(show.has_value());
  EXPECT_EQ(show->path, std::optional<std::uint64_t>(0));
  EXPECT_EQ(show->len, std::optional<std::uint64_t>(2));
  EXPECT_FALSE(show->metadata);

  // Invalid UTF-8 from percent escapes is replaced, not refused.
  auto bad = read_query<AcquisitionName>(query_request("name=%FF"));
  // The three bytes are U+FFFD, the replacement character, in UTF-8.
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->name, "\xEF\xBF\xBD");
}

// D2xx and D3xx configurations take the two timeouts as flat keys. They are set only when both
// keys are present, and key order does not matter: the pair is (read, write), so the third case
// expects {0, max}. A lone key leaves timeouts unset and raises unpaired_timeout instead of
// refusing the query.
TEST(QueryTest, FlatTimeoutKeys) {
  struct Case {
    std::string query;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> timeouts;
    bool unpaired;
  };
  const Case cases[] = {
      {"", std::nullopt, false},
      {"read_timeout_ms=20&write_timeout_ms=50", std::pair<std::uint64_t, std::uint64_t>{20, 50}, false},
      {"write_timeout_ms=18446744073709551615&read_timeout_ms=0",
       std::pair<std::uint64_t, std::uint64_t>{0, 18446744073709551615ull}, false},
      {"read_timeout_ms=20", std::nullopt, true},
      {"write_timeout_ms=20", std::nullopt, true},
  };
  // Turns either configuration's optional timeouts into a (read, write) pair so one expected value
  // serves both types.
  auto seen = [](const auto& model) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    if (!model.timeouts) return std::nullopt;
    return std::pair{model.timeouts->read_timeout_ms, model.timeouts->write_timeout_ms};
  };
  for (const auto& c : cases) {
    auto d2 = read_query<D2xxConfiguration>(query_request(c.query));
    auto d3 = read_query<D3xxConfiguration>(query_request(c.query));
    ASSERT_TRUE(d2.has_value() && d3.has_value()) << c.query;
    EXPECT_EQ(seen(*d2), c.timeouts) << c.query;
    EXPECT_EQ(seen(*d3), c.timeouts) << c.query;
    EXPECT_EQ(d2->unpaired_timeout, c.unpaired) << c.query;
    EXPECT_EQ(d3->unpaired_timeout, c.unpaired) << c.query;
  }
  // The members are read like any unsigned field.
  EXPECT_FALSE(read_query<D2xxConfiguration>(query_request("read_timeout_ms=-1&write_timeout_ms=1")));
}

// Builds a request carrying a body and a Content-Type, plain application/json by default; an empty
// type stands for a request without the header.
Request json_request(std::string body, std::string type = "application/json") {
  Request r;
  r.content_type = std::move(type);
  r.body = std::move(body);
  return r;
}

// The status tells three failures apart: 415 when the type is not JSON (empty or text/plain), 400
// when the text is not valid JSON, 422 when valid JSON does not fit the target type. Messages
// carry where reading stopped: `{"packages":[` is 13 characters, so it ends at column 13, and in
// `{"packages":[]} x` the x is column 17.
TEST(JsonBodyTest, Refusals) {
  struct Case {
    std::string body;
    std::string content_type;
    unsigned status;
    std::string text;
  };
  const std::string syntax = "Failed to parse the request body as JSON: ";
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  // "[]" is taken as DataPackages' sequence form, the same form Readings accepts as
  // [["ad01","ff"]], so an empty array fails on its length; errors inside the list name the path
  // to the bad item, such as packages[1].
  const Case cases[] = {
      {R"({"packages":[]})", "", 415, "Expected request with `Content-Type: application/json`"},
      {R"({"packages":[]})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"", "application/json", 400, syntax + "EOF while parsing a value at line 1 column 0"},
      {R"({"packages":[)", "application/json", 400, syntax + "EOF while parsing a list at line 1 column 13"},
      {"{\"packages\":[]} x", "application/json", 400, syntax + "trailing characters at line 1 column 17"},
      {"{}", "application/json", 422, data + "missing field `packages` at line 1 column 2"},
      {"[]", "application/json", 422,
       data + "invalid length 0, expected struct DataPackages with 1 element at line 1 column 2"},
      {R"({"packages":"ab"})", "application/json", 422,
       data + "packages: invalid type: string \"ab\", expected a sequence at line 1 column 16"},
      {R"({"packages":["ab",1]})", "application/json", 422,
       data + "packages[1]: invalid type: integer `1`, expected a string at line 1 column 19"},
      {R"({"packages":[],"packages":[]})", "application/json", 422,
       data + "duplicate field `packages` at line 1 column 25"},
      {"null", "application/json", 422,
       data + "invalid type: null, expected struct DataPackages at line 1 column 4"},
  };
  // The assertion stops at the first wrongly accepted body, since r.error() must not be read from
  // a success.
  for (const auto& c : cases) {
    auto r = read_json<DataPackages>(json_request(c.body, c.content_type));
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_EQ(r.error().body, c.text) << c.body;
  }
  // metadata must be a string, so a number is a 422 type mismatch, not a syntax error.
  auto meta = read_json<AcquisitionMetadata>(json_request(R"({"metadata":1})"));
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().status, 422u);
}

TEST(JsonBodyTest, Readings) {
  struct Case {
    std::string body;
    std::string content_type;
    std::vector<std::string> packages;
  };
  const Case cases[] = {
      {R"({"packages":[]})", "application/json", {}},
      {R"([["ad01","ff"]])", "application/json", {"ad01", "ff"}},
      {R"( {"x":{"y":[1,2.5e3,null,true]},"packages":["a\u00e9"]} )", "application/json; charset=utf-8",
       {"a\xC3\xA9"}},
      {R"({"packages":["00"]})", "application/vnd.board+json", {"00"}},
  };
  // The streamed message reads r.error() only when the assertion fails, which is exactly when r
  // holds an error.
  for (const auto& c : cases) {
    auto r = read_json<DataPackages>(json_request(c.body, c.content_type));
    ASSERT_TRUE(r.has_value()) << c.body << " -> " << r.error().body;
    EXPECT_EQ(r->packages, c.packages);
  }
  auto meta = read_json<AcquisitionMetadata>(json_request(R"({"metadata":"params: {}"})"));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->metadata, "params: {}");
}

// decode_packages takes either letter case and an empty string as an empty packet, and refuses an
// odd length, a 0x prefix, spaces and non-hex digits. One bad package fails the whole list, and an
// empty list decodes to an empty list.
TEST(HexTest, DecodePackages) {
  auto ok = decode_packages(DataPackages{{"AdFf", "", "0001"}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[0], (std::vector<std::uint8_t>{0xad, 0xff}));
  EXPECT_TRUE((*ok)[1].empty());
  for (const char* bad : {"abc", "0x00", "a b", "zz"}) {
    EXPECT_FALSE(decode_packages(DataPackages{{"00", bad}}).has_value()) << bad;
  }
  EXPECT_TRUE(decode_packages(DataPackages{})->empty());
  EXPECT_EQ(vumi::text::encode_hex(std::vector<std::uint8_t>{0xAD, 0x01}), "ad01");
}

// Each byte becomes two lowercase digits with its leading zero kept (0x0F gives "0f"), so decoding
// the output gives back the same packets, the empty one included.
TEST(HexTest, EncodePackagesAsLowercaseHexAndBack) {
  const std::vector<std::vector<std::uint8_t>> packets{{0x00, 0xAB}, {}, {0x0F}};
  auto packages = encode_packages(packets);
  EXPECT_EQ(packages.packages, (std::vector<std::string>{"00ab", "", "0f"}));
  EXPECT_EQ(decode_packages(packages), packets);
}

// Unset optionals are written as null instead of being left out, and members come out in a fixed
// order. Device entries are wrapped in an object keyed by their kind, "Serial" or "D2xx", and the
// D2xx members are not written in the order of the constructor's arguments.
TEST(ModelJsonTest, AnswersKeepOrderAndNulls) {
  EXPECT_EQ(to_json(OutputAcquisition{}).dump(), R"({"name":null})");
  EXPECT_EQ(to_json(AcquisitionDetails{.len = 12}).dump(),
            R"({"path":null,"metadata":null,"len":12,"chunk_count":null,"total_size":null})");
  EXPECT_EQ(to_json(ConnectionInfoResponse::from(std::nullopt)).dump(),
            R"({"connected":false,"connection_type":null,"connection_info":null})");
  EXPECT_EQ(to_json(ConnectionInfoResponse::from(UdpConnectionInfo{"10.0.0.2", 5000, "10.0.0.1", 6000})).dump(),
            R"({"connected":true,"connection_type":"udp","connection_info":{"board_ip":"10.0.0.2",)"
            R"("board_port":5000,"receiver_ip":"10.0.0.1","receiver_port":6000}})");
  EXPECT_EQ(to_json(DeviceList{{SerialListEntry{"/dev/ttyUSB0"}, D2xxListEntry{"FT1", "d", std::nullopt, 0}}})
                .dump(),
            R"({"devices":[{"Serial":{"port":"/dev/ttyUSB0"}},)"
            R"({"D2xx":{"serial_number":"FT1","com_port":null,"index":0,"description":"d"}}]})");
  EXPECT_EQ(to_json(MdnsBoardList{}).dump(), R"({"boards":[]})");
  // Invalid UTF-8 (a Linux file name) is replaced in the answer, not thrown on.
  Response r = json_response(to_json(AcquisitionList{{"ok", "bad\xFF"}}));
  // Invalid bytes inside a string are written as U+FFFD when the answer is dumped.
  EXPECT_EQ(r.body, "{\"acquisitions\":[\"ok\",\"bad\xEF\xBF\xBD\"]}");
}

// The scan record names the board's members for the Python binding; the
// HTTP list must name the same ones in the same order.
TEST(ModelJsonTest, BoardMembersAreThoseOfTheScanRecord) {
  // ordered_json keeps insertion order, so comparing the two dumps checks member names, values and
  // their order together.
  const MdnsBoard board{"lab-7", "lab-7.local", {"10.0.0.7"}, 4660, "b", "1.2", "aa:bb"};
  nlohmann::ordered_json scan;
  board.for_each_member([&](const char* key, const auto& member) { scan[key] = member; });
  EXPECT_EQ(to_json(board).dump(), scan.dump());
}

// Strings are quoted with their escapes, optionals appear as None or Some(...), nested structs are
// written inline and lists in brackets.
TEST(ModelDebugTest, LogForms) {
  EXPECT_EQ(debug_text(AcquisitionName{"a\"b"}), R"(AcquisitionName { name: "a\"b" })");
  EXPECT_EQ(debug_text(SerialConfiguration{std::nullopt, 9600, 1, std::nullopt}),
            R"(SerialConfiguration { port: None, baud_rate: Some(9600), rts_cts: Some(1), timeout_ms: None })");
  EXPECT_EQ(debug_text(D3xxConfiguration{"X", D2xxTimeouts{5, 6}}),
            R"(D3xxConfiguration { serial_number: Some("X"), timeouts: Some(D2xxTimeouts { read_timeout_ms: 5, write_timeout_ms: 6 }) })");
  EXPECT_EQ(debug_text(DataPackages{{"ad", "01"}}), R"(DataPackages { packages: ["ad", "01"] })");
}

}  // namespace
}  // namespace zederid_or::web_api
