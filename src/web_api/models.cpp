/*
 * Turns the connection layer's link and device records into their JSON answer forms, builds the
 * connection answer, and converts board packets between byte vectors and hex text. The two variant
 * models dispatch with std::visit to each alternative's to_json, and the package pair wraps
 * text/hex.hpp one string per packet.
 */
#include "src/web_api/models.hpp"

#include "text/hex.hpp"

namespace zederid_or::web_api {
namespace {

using nlohmann::ordered_json;

}  // namespace

const char* connection_type(const ConnectionInfo& info) noexcept {
  // Indexed by the variant's alternative index, so these names must follow the alternatives of
  // ConnectionInfo in the same order and be as many.
  static constexpr const char* kNames[] = {"udp", "serial", "d2xx", "d3xx"};
  return kNames[info.index()];
}

ConnectionInfoResponse ConnectionInfoResponse::from(std::optional<ConnectionInfo> info) {
  ConnectionInfoResponse out;
  if (info) {
    out.connected = true;
    out.connection_type = web_api::connection_type(*info);
    // Moved only after the type name has been read from *info above.
    out.connection_info = std::move(info);
  }
  return out;
}

// Inside the Model members, a bare to_json would name the member itself.
ordered_json Model<ConnectionInfo>::to_json(const ConnectionInfo& value) {
  return std::visit([](const auto& link) { return web_api::to_json(link); }, value);
}

ordered_json Model<DeviceListEntry>::to_json(const DeviceListEntry& value) {
  return std::visit(
      [](const auto& entry) {
        ordered_json out;
        // remove_cvref_t strips the const& of decltype(entry), so a serial entry is keyed by
        // Model<SerialListEntry>::tag, giving {"Serial": {...}}.
        out[std::string(Model<std::remove_cvref_t<decltype(entry)>>::tag)] = web_api::to_json(entry);
        return out;
      },
      value);
}

ordered_json to_json(const AllAcquisitionDetails& value) {
  ordered_json out = ordered_json::object();
  // object() makes an empty list answer {} rather than null; a name listed twice keeps its first
  // position but takes the later details.
  for (const auto& [name, details] : value) out[name] = to_json(details);
  return out;
}

std::optional<std::vector<std::vector<std::uint8_t>>> decode_packages(const DataPackages& packages) {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(packages.packages.size());
  for (const auto& text : packages.packages) {
    auto bytes = vumi::text::decode_hex(text);
    // A single bad string discards every packet decoded so far.
    if (!bytes) return std::nullopt;
    out.push_back(std::move(*bytes));
  }
  return out;
}

DataPackages encode_packages(const std::vector<std::vector<std::uint8_t>>& packets) {
  DataPackages out;
  out.packages.reserve(packets.size());
  for (const auto& packet : packets) out.packages.push_back(vumi::text::encode_hex(packet));
  return out;
}

}  // namespace zederid_or::web_api
