// The query, body and answer models of the HTTP API.
//
// Query models are read with read_query<T> (router.hpp), body models with
// read_json<T>; answer models are written with to_json (compact, members in
// declared order, absent optionals as null). `debug_text` gives the text
// form handlers record as span fields: `Name { key: value, ... }`, texts
// quoted, optionals as None / Some(value).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/web_api/json_reader.hpp"
#include "src/web_api/query.hpp"
#include "text/hex.hpp"

namespace zederid_or::web_api {

// ---- query models ------------------------------------------------------------

struct AcquisitionName {
  std::string name;
};

// Query model of PUT /acq/output and answer of GET /acq/output.
struct OutputAcquisition {
  std::optional<std::string> name;
};

struct AcquisitionShowParams {
  std::string name;
  std::optional<std::uint64_t> path;
  std::optional<std::uint64_t> metadata;
  std::optional<std::uint64_t> len;
  std::optional<std::uint64_t> chunk_count;
  std::optional<std::uint64_t> total_size;
};

struct AcquisitionShowAllParams {
  std::optional<std::uint64_t> path;
  std::optional<std::uint64_t> metadata;
  std::optional<std::uint64_t> len;
  std::optional<std::uint64_t> chunk_count;
  std::optional<std::uint64_t> total_size;
};

struct AcquisitionEventParams {
  std::string acquisition;
  std::uint64_t index = 0;
};

struct AcquisitionMiscDataParams {
  std::string acquisition;
  std::string type;
};

struct AcquisitionMoveParams {
  std::string source_name;
  std::string dest_name;
};

struct DataFormatConfig {
  std::string model;
  std::string events;   // event stop word, hex
  std::string answers;  // answer stop word, hex
};

struct UdpConnectionAddress {
  std::string board;
  std::string receiver;
};

struct D2xxTimeouts {
  std::uint64_t read_timeout_ms = 0;
  std::uint64_t write_timeout_ms = 0;
};

struct SerialConfiguration {
  std::optional<std::string> port;
  std::optional<std::uint32_t> baud_rate;
  std::optional<std::uint8_t> rts_cts;
  std::optional<std::uint64_t> timeout_ms;
};

// In a query string `timeouts` is given as its two members, the flat keys
// `read_timeout_ms` and `write_timeout_ms`, both or neither; one alone marks
// `unpaired_timeout` for the handler to refuse. A literal `timeouts` key is
// refused (400) by the reader.
struct D2xxConfiguration {
  std::optional<std::string> serial_number;
  std::optional<std::uint32_t> baud_rate;
  std::optional<std::uint8_t> rts_cts;
  std::optional<D2xxTimeouts> timeouts;
  bool unpaired_timeout = false;
};

struct D3xxConfiguration {
  std::optional<std::string> serial_number;
  std::optional<D2xxTimeouts> timeouts;
  bool unpaired_timeout = false;
};

struct MdnsScanParams {
  std::optional<std::uint64_t> timeout_ms;
};

// ---- body models -------------------------------------------------------------

struct AcquisitionMetadata {
  std::string metadata;  // YAML text
};

// Commands in (body of PUT/GET /board/raw), answers out (lowercase hex).
struct DataPackages {
  std::vector<std::string> packages;
};

// ---- answer models -----------------------------------------------------------

struct AcquisitionDetails {
  std::optional<std::string> path;
  std::optional<std::string> metadata;
  std::optional<std::uint64_t> len;
  std::optional<std::uint64_t> chunk_count;
  std::optional<std::uint64_t> total_size;
};

// Acquisition name -> details; members come in no promised order.
using AllAcquisitionDetails = std::vector<std::pair<std::string, AcquisitionDetails>>;

struct AcquisitionList {
  std::vector<std::string> acquisitions;
};

struct DebugInfo {
  nlohmann::ordered_json system;  // the system report
  std::uint64_t disk_usage = 0;
  std::string working_dir;
};

nlohmann::ordered_json to_json(const OutputAcquisition& value);
nlohmann::ordered_json to_json(const AcquisitionDetails& value);
nlohmann::ordered_json to_json(const AllAcquisitionDetails& value);
nlohmann::ordered_json to_json(const AcquisitionList& value);
nlohmann::ordered_json to_json(const DataPackages& value);
nlohmann::ordered_json to_json(const DebugInfo& value);

// ---- hex packages ------------------------------------------------------------

// One byte packet per string, in order; nullopt when any string is not
// valid hex (odd length or a character outside 0-9, a-f, A-F).
std::optional<std::vector<std::vector<std::uint8_t>>> decode_packages(const DataPackages& packages);
// Decodes one hex text by the same rules.
using vumi::text::decode_hex;
// Lowercase hex of `bytes`.
inline std::string encode_hex(const std::vector<std::uint8_t>& bytes) { return vumi::text::encode_hex(bytes); }

// ---- log forms ---------------------------------------------------------------

std::string debug_text(const AcquisitionName& value);
std::string debug_text(const OutputAcquisition& value);
std::string debug_text(const AcquisitionShowParams& value);
std::string debug_text(const AcquisitionShowAllParams& value);
std::string debug_text(const AcquisitionEventParams& value);
std::string debug_text(const AcquisitionMiscDataParams& value);
std::string debug_text(const AcquisitionMoveParams& value);
std::string debug_text(const DataFormatConfig& value);
std::string debug_text(const UdpConnectionAddress& value);
std::string debug_text(const D2xxTimeouts& value);
std::string debug_text(const SerialConfiguration& value);
std::string debug_text(const D2xxConfiguration& value);
std::string debug_text(const D3xxConfiguration& value);
std::string debug_text(const MdnsScanParams& value);
std::string debug_text(const AcquisitionMetadata& value);
std::string debug_text(const DataPackages& value);

// ---- readers -----------------------------------------------------------------

#define ZEDERID_QUERY_MODEL(T) \
  template <>                  \
  struct QueryModel<T> {       \
    static std::expected<T, std::string> parse(std::string_view query); \
  }
ZEDERID_QUERY_MODEL(AcquisitionName);
ZEDERID_QUERY_MODEL(OutputAcquisition);
ZEDERID_QUERY_MODEL(AcquisitionShowParams);
ZEDERID_QUERY_MODEL(AcquisitionShowAllParams);
ZEDERID_QUERY_MODEL(AcquisitionEventParams);
ZEDERID_QUERY_MODEL(AcquisitionMiscDataParams);
ZEDERID_QUERY_MODEL(AcquisitionMoveParams);
ZEDERID_QUERY_MODEL(DataFormatConfig);
ZEDERID_QUERY_MODEL(UdpConnectionAddress);
ZEDERID_QUERY_MODEL(SerialConfiguration);
ZEDERID_QUERY_MODEL(D2xxConfiguration);
ZEDERID_QUERY_MODEL(D3xxConfiguration);
ZEDERID_QUERY_MODEL(MdnsScanParams);
#undef ZEDERID_QUERY_MODEL

template <>
struct JsonModel<AcquisitionMetadata> {
  static std::expected<AcquisitionMetadata, JsonError> parse(std::string_view body);
};
template <>
struct JsonModel<DataPackages> {
  static std::expected<DataPackages, JsonError> parse(std::string_view body);
};

}  // namespace zederid_or::web_api
