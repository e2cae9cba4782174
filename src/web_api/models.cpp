#include "src/web_api/models.hpp"

#include <array>
#include <initializer_list>

#include <fmt/format.h>

#include "text/debug_quote.hpp"
#include "text/hex.hpp"

namespace zederid_or::web_api {
namespace {

using nlohmann::ordered_json;

// ---- reading helpers ----

using Values = std::vector<std::optional<QueryValue>>;

std::string take_text(Values& v, std::size_t i) { return std::get<std::string>(std::move(*v[i])); }
std::optional<std::string> take_opt_text(Values& v, std::size_t i) {
  if (!v[i]) return std::nullopt;
  return std::get<std::string>(std::move(*v[i]));
}
template <class N>
N take_number(Values& v, std::size_t i) {
  return static_cast<N>(std::get<std::uint64_t>(*v[i]));
}
template <class N>
std::optional<N> take_opt_number(Values& v, std::size_t i) {
  if (!v[i]) return std::nullopt;
  return static_cast<N>(std::get<std::uint64_t>(*v[i]));
}

constexpr QueryKey text(std::string_view name) { return {name, QueryType::Text, true}; }
constexpr QueryKey opt_text(std::string_view name) { return {name, QueryType::Text, false}; }
constexpr QueryKey opt(std::string_view name, QueryType type) { return {name, type, false}; }
constexpr QueryKey timeouts_key{"timeouts", QueryType::Nested, false, "struct D2xxTimeouts"};
constexpr QueryKey read_timeout_key{"read_timeout_ms", QueryType::U64, false};
constexpr QueryKey write_timeout_key{"write_timeout_ms", QueryType::U64, false};

// The D2xxTimeouts of the flat keys at `read` and `read + 1`: present when
// both came; `unpaired` when only one did.
std::optional<D2xxTimeouts> take_timeouts(Values& v, std::size_t read, bool& unpaired) {
  auto r = take_opt_number<std::uint64_t>(v, read);
  auto w = take_opt_number<std::uint64_t>(v, read + 1);
  unpaired = r.has_value() != w.has_value();
  if (!r || !w) return std::nullopt;
  return D2xxTimeouts{*r, *w};
}

// ---- debug helpers ----

std::string form(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> members) {
  std::string out = fmt::format("{} {{", name);
  bool first = true;
  for (const auto& [key, value] : members) {
    out += first ? " " : ", ";
    first = false;
    out += fmt::format("{}: {}", key, value);
  }
  out += " }";
  return out;
}
std::string q(std::string_view text) { return vumi::text::debug_quote(text); }
std::string opt_q(const std::optional<std::string>& v) { return v ? fmt::format("Some({})", q(*v)) : "None"; }
template <class N>
std::string opt_n(const std::optional<N>& v) {
  return v ? fmt::format("Some({})", static_cast<std::uint64_t>(*v)) : "None";
}

ordered_json opt_json(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
ordered_json opt_json(const std::optional<std::uint64_t>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

// ---- query models ----

std::expected<AcquisitionName, std::string> QueryModel<AcquisitionName>::parse(std::string_view query) {
  static constexpr std::array keys{text("name")};
  auto v = read_query_keys(query, keys);
  if (!v) return std::unexpected(std::move(v).error());
  return AcquisitionName{take_text(*v, 0)};
}

std::expected<OutputAcquisition, std::string> QueryModel<OutputAcquisition>::parse(std::string_view query) {
  static constexpr std::array keys{opt_text("name")};
  auto v = read_query_keys(query, keys);
  if (!v) return std::unexpected(std::move(v).error());
  return OutputAcquisition{take_opt_text(*v, 0)};
}

std::expected<AcquisitionShowParams, std::string> QueryModel<AcquisitionShowParams>::parse(
    std::string_view query) {
  static constexpr std::array keys{text("name"),
                                   opt("path", QueryType::U64),
                                   opt("metadata", QueryType::U64),
                                   opt("len", QueryType::U64),
                                   opt("chunk_count", QueryType::U64),
                                   opt("total_size", QueryType::U64)};
  auto v = read_query_keys(query, keys);
  if (!v) return std::unexpected(std::move(v).error());
  return AcquisitionShowParams{take_text(*v, 0),
                               take_opt_number<std::uint64_t>(*v, 1),
                               take_opt_number<std::uint64_t>(*v, 2),
                               take_opt_number<std::uint64_t>(*v, 3),
                               take_opt_number<std::uint64_t>(*v, 4),
                               take_opt_number<std::uint64_t>(*v, 5)};
}

std::expected<AcquisitionShowAllParams, std::string> QueryModel<AcquisitionShowAllParams>::parse(
    std::string_view query) {
  static constexpr std::array keys{opt("path", QueryType::U64), opt("metadata", QueryType::U64),
                                   opt("len", QueryType::U64), opt("chunk_count", QueryType::U64),
                                   opt("total_size", QueryType::U64)};
  auto v = read_query_keys(query, keys);
  if (!v) return std::unexpected(std::move(v).error());
  return AcquisitionShowAllParams{take_opt_number<std::uint64_t>(*v, 0), take_opt_number<std::uint64_t>(*v, 1),
                                  take_opt_number<std::uint64_t>(*v, 2), take_opt_number<std::uint64_t>(*v, 3),
                                  take_opt_number<std::uint64_t>(*v, 4)};
}

std::expected<AcquisitionEventParams, std::string> QueryModel<AcquisitionEventParams>::parse(
    std::string_view query) {
  static constexpr std::array keys{text("acquisition"), QueryKey{"index", QueryType::U64, true}};
  auto v = read_query_keys(query, keys);
  if (!v) return std::unexpected(std::move(v).error());
  return AcquisitionEventParams{take_text(*v, 0), take_number<std::uint64_t>(*v, 1)};
}

std::expected<AcquisitionMiscDataParams, std::string> QueryModel<AcquisitionMiscDataParams>::parse(
    std::string_view query) {
  static constexpr std::array keys{text("acquisition"), text("type")};
  auto v = read_query_keys(query, keys);
  if (!v) return std::unexpected(std::move(v).error());
  return AcquisitionMiscDataParams{take_text(*v, 0), take_text(*v, 1)};
}

std::expected<AcquisitionMoveParams, std::string> QueryModel<AcquisitionMoveParams>::parse(
    std::string_view query) {
  static constexpr std::array keys{text("source_name"), text("dest_name")};
  auto v = read_query_keys(query, keys);
  if (!v) return std::unexpected(std::move(v).error());
  return AcquisitionMoveParams{take_text(*v, 0), take_text(*v, 1)};
}

std::expected<DataFormatConfig, std::string> QueryModel<DataFormatConfig>::parse(std::string_view query) {
  static constexpr std::array keys{text("model"), text("events"), text("answers")};
  auto v = read_query_keys(query, keys);
  if (!v) return std::unexpected(std::move(v).error());
  return DataFormatConfig{take_text(*v, 0), take_text(*v, 1), take_text(*v, 2)};
}

std::expected<UdpConnectionAddress, std::string> QueryModel<UdpConnectionAddress>::parse(
    std::string_view query) {
  static constexpr std::array keys{text("board"), text("receiver")};
  auto v = read_query_keys(query, keys);
  if (!v) return std::unexpected(std::move(v).error());
  return UdpConnectionAddress{take_text(*v, 0), take_text(*v, 1)};
}

std::expected<SerialConfiguration, std::string> QueryModel<SerialConfiguration>::parse(
    std::string_view query) {
  static constexpr std::array keys{opt_text("port"), opt("baud_rate", QueryType::U32),
                                   opt("rts_cts", QueryType::U8), opt("timeout_ms", QueryType::U64)};
  auto v = read_query_keys(query, keys);
  if (!v) return std::unexpected(std::move(v).error());
  return SerialConfiguration{take_opt_text(*v, 0), take_opt_number<std::uint32_t>(*v, 1),
                             take_opt_number<std::uint8_t>(*v, 2), take_opt_number<std::uint64_t>(*v, 3)};
}

std::expected<D2xxConfiguration, std::string> QueryModel<D2xxConfiguration>::parse(std::string_view query) {
  static constexpr std::array keys{opt_text("serial_number"), opt("baud_rate", QueryType::U32),
                                   opt("rts_cts", QueryType::U8), timeouts_key,
                                   read_timeout_key,             write_timeout_key};
  auto v = read_query_keys(query, keys);
  if (!v) return std::unexpected(std::move(v).error());
  D2xxConfiguration out{take_opt_text(*v, 0), take_opt_number<std::uint32_t>(*v, 1),
                        take_opt_number<std::uint8_t>(*v, 2), std::nullopt};
  out.timeouts = take_timeouts(*v, 4, out.unpaired_timeout);
  return out;
}

std::expected<D3xxConfiguration, std::string> QueryModel<D3xxConfiguration>::parse(std::string_view query) {
  static constexpr std::array keys{opt_text("serial_number"), timeouts_key, read_timeout_key, write_timeout_key};
  auto v = read_query_keys(query, keys);
  if (!v) return std::unexpected(std::move(v).error());
  D3xxConfiguration out{take_opt_text(*v, 0), std::nullopt};
  out.timeouts = take_timeouts(*v, 2, out.unpaired_timeout);
  return out;
}

std::expected<MdnsScanParams, std::string> QueryModel<MdnsScanParams>::parse(std::string_view query) {
  static constexpr std::array keys{opt("timeout_ms", QueryType::U64)};
  auto v = read_query_keys(query, keys);
  if (!v) return std::unexpected(std::move(v).error());
  return MdnsScanParams{take_opt_number<std::uint64_t>(*v, 0)};
}

// ---- body models ----

std::expected<AcquisitionMetadata, JsonError> JsonModel<AcquisitionMetadata>::parse(std::string_view body) {
  static constexpr std::array members{JsonMember{"metadata", JsonMemberType::String}};
  auto v = read_json_struct(body, "struct AcquisitionMetadata", members);
  if (!v) return std::unexpected(std::move(v).error());
  return AcquisitionMetadata{std::get<std::string>(std::move((*v)[0]))};
}

std::expected<DataPackages, JsonError> JsonModel<DataPackages>::parse(std::string_view body) {
  static constexpr std::array members{JsonMember{"packages", JsonMemberType::StringList}};
  auto v = read_json_struct(body, "struct DataPackages", members);
  if (!v) return std::unexpected(std::move(v).error());
  return DataPackages{std::get<std::vector<std::string>>(std::move((*v)[0]))};
}

// ---- answers ----

ordered_json to_json(const OutputAcquisition& value) {
  ordered_json out;
  out["name"] = opt_json(value.name);
  return out;
}

ordered_json to_json(const AcquisitionDetails& value) {
  ordered_json out;
  out["path"] = opt_json(value.path);
  out["metadata"] = opt_json(value.metadata);
  out["len"] = opt_json(value.len);
  out["chunk_count"] = opt_json(value.chunk_count);
  out["total_size"] = opt_json(value.total_size);
  return out;
}

ordered_json to_json(const AllAcquisitionDetails& value) {
  ordered_json out = ordered_json::object();
  for (const auto& [name, details] : value) out[name] = to_json(details);
  return out;
}

ordered_json to_json(const AcquisitionList& value) {
  ordered_json out;
  out["acquisitions"] = ordered_json::array();
  for (const auto& name : value.acquisitions) out["acquisitions"].push_back(name);
  return out;
}

ordered_json to_json(const DataPackages& value) {
  ordered_json out;
  out["packages"] = ordered_json::array();
  for (const auto& p : value.packages) out["packages"].push_back(p);
  return out;
}

ordered_json to_json(const DebugInfo& value) {
  ordered_json out;
  out["system"] = value.system;
  out["disk_usage"] = value.disk_usage;
  out["working_dir"] = value.working_dir;
  return out;
}

// ---- hex ----

std::optional<std::vector<std::vector<std::uint8_t>>> decode_packages(const DataPackages& packages) {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(packages.packages.size());
  for (const auto& text : packages.packages) {
    auto bytes = vumi::text::decode_hex(text);
    if (!bytes) return std::nullopt;
    out.push_back(std::move(*bytes));
  }
  return out;
}

// ---- log forms ----

std::string debug_text(const AcquisitionName& v) { return form("AcquisitionName", {{"name", q(v.name)}}); }
std::string debug_text(const OutputAcquisition& v) { return form("OutputAcquisition", {{"name", opt_q(v.name)}}); }
std::string debug_text(const AcquisitionShowParams& v) {
  return form("AcquisitionShowParams", {{"name", q(v.name)},
                                        {"path", opt_n(v.path)},
                                        {"metadata", opt_n(v.metadata)},
                                        {"len", opt_n(v.len)},
                                        {"chunk_count", opt_n(v.chunk_count)},
                                        {"total_size", opt_n(v.total_size)}});
}
std::string debug_text(const AcquisitionShowAllParams& v) {
  return form("AcquisitionShowAllParams", {{"path", opt_n(v.path)},
                                           {"metadata", opt_n(v.metadata)},
                                           {"len", opt_n(v.len)},
                                           {"chunk_count", opt_n(v.chunk_count)},
                                           {"total_size", opt_n(v.total_size)}});
}
std::string debug_text(const AcquisitionEventParams& v) {
  return form("AcquisitionEventParams", {{"acquisition", q(v.acquisition)}, {"index", std::to_string(v.index)}});
}
std::string debug_text(const AcquisitionMiscDataParams& v) {
  return form("AcquisitionMiscDataParams", {{"acquisition", q(v.acquisition)}, {"type", q(v.type)}});
}
std::string debug_text(const AcquisitionMoveParams& v) {
  return form("AcquisitionMoveParams", {{"source_name", q(v.source_name)}, {"dest_name", q(v.dest_name)}});
}
std::string debug_text(const DataFormatConfig& v) {
  return form("DataFormatConfig", {{"model", q(v.model)}, {"events", q(v.events)}, {"answers", q(v.answers)}});
}
std::string debug_text(const UdpConnectionAddress& v) {
  return form("UdpConnectionAddress", {{"board", q(v.board)}, {"receiver", q(v.receiver)}});
}
std::string debug_text(const D2xxTimeouts& v) {
  return form("D2xxTimeouts", {{"read_timeout_ms", std::to_string(v.read_timeout_ms)},
                               {"write_timeout_ms", std::to_string(v.write_timeout_ms)}});
}
namespace {
std::string opt_timeouts(const std::optional<D2xxTimeouts>& v) {
  return v ? fmt::format("Some({})", debug_text(*v)) : "None";
}
}  // namespace
std::string debug_text(const SerialConfiguration& v) {
  return form("SerialConfiguration", {{"port", opt_q(v.port)},
                                      {"baud_rate", opt_n(v.baud_rate)},
                                      {"rts_cts", opt_n(v.rts_cts)},
                                      {"timeout_ms", opt_n(v.timeout_ms)}});
}
std::string debug_text(const D2xxConfiguration& v) {
  return form("D2xxConfiguration", {{"serial_number", opt_q(v.serial_number)},
                                    {"baud_rate", opt_n(v.baud_rate)},
                                    {"rts_cts", opt_n(v.rts_cts)},
                                    {"timeouts", opt_timeouts(v.timeouts)}});
}
std::string debug_text(const D3xxConfiguration& v) {
  return form("D3xxConfiguration", {{"serial_number", opt_q(v.serial_number)}, {"timeouts", opt_timeouts(v.timeouts)}});
}
std::string debug_text(const MdnsScanParams& v) { return form("MdnsScanParams", {{"timeout_ms", opt_n(v.timeout_ms)}}); }
std::string debug_text(const AcquisitionMetadata& v) { return form("AcquisitionMetadata", {{"metadata", q(v.metadata)}}); }
std::string debug_text(const DataPackages& v) {
  std::string list = "[";
  for (std::size_t i = 0; i < v.packages.size(); ++i) {
    if (i) list += ", ";
    list += q(v.packages[i]);
  }
  list += "]";
  return form("DataPackages", {{"packages", list}});
}

}  // namespace zederid_or::web_api
