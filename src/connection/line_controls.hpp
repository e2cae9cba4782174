// The controls a serial port and a D2XX device take alike: baud rate,
// RTS/CTS flow control and the clearing of the receive and transmit
// buffers, with the same spans, messages, shared values and failures. The
// base of SerialConnection and D2xxConnection (`Link`), which hold
// `inner` (the open device, with its `gate`), `baud_rate` and
// `rts_cts_enabled`; the device calls themselves are `LineCalls<Device>`,
// which each link's source defines before it instantiates its controls
// (`template class LineControls<...>;` there, `extern template` in its
// header).
//
// Every operation opens its INFO span (target "zederid_or::connection"), a
// child of `parent`, logs its message before it awaits the device's gate,
// runs the device call on the device pool under the gate, and logs its
// failure as ERROR with the field `error` in that span (link_log.hpp).
#pragma once

#include "src/connection/error.hpp"
#include "src/connection/link_log.hpp"
#include "logging/src/log.hpp"

#include <boost/asio/awaitable.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace zederid_or::connection {

enum class LineBuffer { Input, Output };

// Per device type: static bool set_baud_rate(Device&, std::uint32_t),
// set_flow_control_rts_cts(Device&, bool) and clear(Device&, LineBuffer),
// each true when the device took it. They run under the gate.
template <class Device>
struct LineCalls;

template <class Link>
class LineControls {
 public:
  using Done = boost::asio::awaitable<std::expected<void, ConnectionError>>;

  // Span "set_baud_rate" {baud_rate}; INFO "Setting baud rate". The shared
  // rate changes only once the device took it: ConfigureFailed leaves the
  // previous one in force and reported.
  Done set_baud_rate(std::uint32_t baud_rate, vlog::Span parent = {}) const;

  // RTS/CTS on or off. Span "set_flow_control_rts_cts" {enabled}; DEBUG
  // "Setting flow control (RTS/CTS) to true|false". The shared flag changes
  // as the rate does; ConfigureFailed leaves the previous one.
  Done set_flow_control_rts_cts(bool enabled, vlog::Span parent = {}) const;

  // Discard what was received and not read / what waits to be sent. Span
  // "clear_input_buffer" / "clear_output_buffer"; Other on failure.
  Done clear_input_buffer(vlog::Span parent = {}) const;
  Done clear_output_buffer(vlog::Span parent = {}) const;

  // Input, then output (no span of its own); stops at the first failure,
  // which it returns.
  Done clear_buffers(vlog::Span parent = {}) const;

 private:
  // The public calls copy what they use from the link and return one of
  // these: an awaitable that outlives the link it came from stays sound.
  template <class Device, class Rate>
  static Done set_baud_rate_on(std::shared_ptr<Device> dev, Rate shared, std::uint32_t rate, vlog::Span parent);
  template <class Device, class Flag>
  static Done set_flow_control_on(std::shared_ptr<Device> dev, Flag flag, bool enabled, vlog::Span parent);
  template <class Device>
  static Done clear_on(std::shared_ptr<Device> dev, LineBuffer which, const char* name, vlog::Span parent);
  static Done clear_both(Link link, vlog::Span parent);
  // `call` under the gate; once the device took `value`, it is kept in
  // `shared`. ConfigureFailed, logged in `span`, when it did not.
  template <class Device, class Shared, class Value>
  static Done apply_setting(std::shared_ptr<Device> dev, bool (*call)(Device&, Value), Shared shared, Value value,
                            vlog::Span span);

  const Link& link() const { return static_cast<const Link&>(*this); }
};

template <class Link>
auto LineControls<Link>::set_baud_rate(std::uint32_t rate, vlog::Span parent) const -> Done {
  return set_baud_rate_on(link().inner, link().baud_rate, rate, std::move(parent));
}

template <class Link>
auto LineControls<Link>::set_flow_control_rts_cts(bool enabled, vlog::Span parent) const -> Done {
  return set_flow_control_on(link().inner, link().rts_cts_enabled, enabled, std::move(parent));
}

template <class Link>
auto LineControls<Link>::clear_input_buffer(vlog::Span parent) const -> Done {
  return clear_on(link().inner, LineBuffer::Input, "clear_input_buffer", std::move(parent));
}

template <class Link>
auto LineControls<Link>::clear_output_buffer(vlog::Span parent) const -> Done {
  return clear_on(link().inner, LineBuffer::Output, "clear_output_buffer", std::move(parent));
}

template <class Link>
auto LineControls<Link>::clear_buffers(vlog::Span parent) const -> Done {
  return clear_both(link(), std::move(parent));
}

template <class Link>
template <class Device, class Rate>
auto LineControls<Link>::set_baud_rate_on(std::shared_ptr<Device> dev, Rate shared, std::uint32_t rate,
                                          vlog::Span parent) -> Done {
  vlog::Span span(parent, kLinkTarget, "set_baud_rate", {{"baud_rate", std::to_string(rate)}});
  vlog::emit(vlog::Level::Info, kLinkTarget, span, "Setting baud rate");
  co_return co_await apply_setting(std::move(dev), &LineCalls<Device>::set_baud_rate, std::move(shared), rate,
                                  std::move(span));
}

template <class Link>
template <class Device, class Flag>
auto LineControls<Link>::set_flow_control_on(std::shared_ptr<Device> dev, Flag flag, bool enabled,
                                             vlog::Span parent) -> Done {
  vlog::Span span(parent, kLinkTarget, "set_flow_control_rts_cts", {{"enabled", enabled ? "true" : "false"}});
  vlog::emit(vlog::Level::Debug, kLinkTarget, span,
             fmt::format("Setting flow control (RTS/CTS) to {}", enabled ? "true" : "false"));
  co_return co_await apply_setting(std::move(dev), &LineCalls<Device>::set_flow_control_rts_cts, std::move(flag),
                                  enabled, std::move(span));
}

template <class Link>
template <class Device, class Shared, class Value>
auto LineControls<Link>::apply_setting(std::shared_ptr<Device> dev, bool (*call)(Device&, Value), Shared shared,
                                       Value value, vlog::Span span) -> Done {
  auto job = [d = dev.get(), call, shared = std::move(shared), value] {
    if (!call(*d, value)) return false;
    shared->store(value);
    return true;
  };
  if (!co_await dev->gate.call(dev, std::move(job))) co_return failed(span, ConnectionError::ConfigureFailed);
  co_return std::expected<void, ConnectionError>{};
}

template <class Link>
template <class Device>
auto LineControls<Link>::clear_on(std::shared_ptr<Device> dev, LineBuffer which, const char* name,
                                  vlog::Span parent) -> Done {
  vlog::Span span(parent, kLinkTarget, name);
  auto job = [d = dev.get(), which] { return LineCalls<Device>::clear(*d, which); };
  if (!co_await dev->gate.call(dev, std::move(job))) co_return failed(span, ConnectionError::Other);
  co_return std::expected<void, ConnectionError>{};
}

template <class Link>
auto LineControls<Link>::clear_both(Link link, vlog::Span parent) -> Done {
  if (auto in = co_await link.clear_input_buffer(parent); !in) co_return in;
  co_return co_await link.clear_output_buffer(parent);
}

}  // namespace zederid_or::connection
