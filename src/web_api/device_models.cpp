/*
 * Writes the connection and device models as ordered JSON. A connection record becomes its inner
 * object with no tag, while a device list entry is wrapped under one key naming its kind. Lists
 * become an array under a single member. An absent optional is written as null, so every member
 * appears in each object.
 */
#include "src/web_api/device_models.hpp"

namespace zederid_or::web_api {
namespace {

using nlohmann::ordered_json;

// Merges the lambdas into one visitor, so std::visit calls the one whose parameter matches the
// alternative held.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Writes null rather than leaving the member out, so readers see the same keys whether or not a
// COM port is known.
ordered_json opt_json(const std::optional<std::uint32_t>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

const char* connection_type(const ConnectionInfo& info) noexcept {
  // Indexed by the variant's alternative index, so these names must stay in the order of
  // ConnectionInfo's alternatives; index 2 yields "d2xx".
  static constexpr const char* kNames[] = {"udp", "serial", "d2xx", "d3xx"};
  return kNames[info.index()];
}

// With no info, connected stays false and both optionals stay empty, which to_json writes as null.
ConnectionInfoResponse ConnectionInfoResponse::from(std::optional<ConnectionInfo> info) {
  ConnectionInfoResponse out;
  if (info) {
    out.connected = true;
    // Qualified so that the free function is called, not the member of the same name that is being
    // assigned.
    out.connection_type = web_api::connection_type(*info);
    out.connection_info = std::move(info);
  }
  return out;
}

ordered_json to_json(const ConnectionInfo& value) {
  // Each alternative writes only its own fields and no tag names the kind; connection_type beside
  // it in the response tells them apart.
  return std::visit(
      Overload{
          [](const UdpConnectionInfo& v) {
            ordered_json o;
            o["board_ip"] = v.board_ip;
            o["board_port"] = v.board_port;
            o["receiver_ip"] = v.receiver_ip;
            o["receiver_port"] = v.receiver_port;
            return o;
          },
          [](const SerialConnectionInfo& v) {
            ordered_json o;
            o["port"] = v.port;
            o["baud_rate"] = v.baud_rate;
            o["rts_cts"] = v.rts_cts;
            return o;
          },
          [](const D2xxConnectionInfo& v) {
            ordered_json o;
            o["serial_number"] = v.serial_number;
            o["com_port"] = opt_json(v.com_port);
            o["baud_rate"] = v.baud_rate;
            o["rts_cts"] = v.rts_cts;
            return o;
          },
          [](const D3xxConnectionInfo& v) {
            ordered_json o;
            o["serial_number"] = v.serial_number;
            o["description"] = v.description;
            return o;
          },
      },
      value);
}

ordered_json to_json(const ConnectionInfoResponse& value) {
  ordered_json o;
  o["connected"] = value.connected;
  o["connection_type"] = value.connection_type ? ordered_json(*value.connection_type) : ordered_json(nullptr);
  o["connection_info"] = value.connection_info ? to_json(*value.connection_info) : ordered_json(nullptr);
  return o;
}

ordered_json to_json(const DeviceListEntry& value) {
  ordered_json o;
  // Captures o by reference: each branch sets one keyed member, so o ends up with exactly one key.
  std::visit(Overload{
                 [&](const SerialListEntry& v) {
                   ordered_json inner;
                   inner["port"] = v.port;
                   o["Serial"] = std::move(inner);
                 },
                 [&](const D2xxListEntry& v) {
                   ordered_json inner;
                   inner["serial_number"] = v.serial_number;
                   inner["com_port"] = opt_json(v.com_port);
                   inner["index"] = v.index;
                   inner["description"] = v.description;
                   o["D2xx"] = std::move(inner);
                 },
                 [&](const D3xxListEntry& v) {
                   ordered_json inner;
                   inner["serial_number"] = v.serial_number;
                   inner["description"] = v.description;
                   o["D3xx"] = std::move(inner);
                 },
             },
             value);
  return o;
}

ordered_json to_json(const DeviceList& value) {
  ordered_json o;
  o["devices"] = ordered_json::array();
  // An empty list still writes "devices": [] because the array is created before the loop.
  for (const auto& d : value.devices) o["devices"].push_back(to_json(d));
  return o;
}

ordered_json to_json(const MdnsBoard& value) {
  ordered_json o;
  // Each member that MdnsBoard's for_each_member yields is written under its own key, in the order
  // it is given.
  value.for_each_member([&](const char* key, const auto& member) { o[key] = member; });
  return o;
}

ordered_json to_json(const MdnsBoardList& value) {
  ordered_json o;
  o["boards"] = ordered_json::array();
  for (const auto& b : value.boards) o["boards"].push_back(to_json(b));
  return o;
}

}  // namespace zederid_or::web_api
