/*
 * Opens a serial port as a raw terminal and drives it. create runs open_terminal off the runtime,
 * wraps the descriptor in a SerialDevice that every copy of the connection shares, and switches
 * flow control off through the shared line controls. Awaitable calls pass their device work
 * through the device's gate. The reader thread polls with wait_readable without the lock, then
 * reads under the gate's lock. Baud rate and RTS/CTS state live in shared atomics that the line
 * controls update and that info and debug_text read.
 */
#include "src/connection/serial.hpp"

#include "logging/src/log.hpp"
#include "src/connection/device_gate.hpp"
#include "src/connection/link_log.hpp"
#include "src/connection/serial_speed.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <vector>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace zederid_or::connection {

// The open descriptor and its gate; each open port has one, owned through shared_ptr by every
// connection copy, so the descriptor closes with the last copy.
struct SerialDevice {
  explicit SerialDevice(int f) : fd(f) {}
  ~SerialDevice() { ::close(fd); }
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;

  int fd;
  DeviceGate gate;
};

namespace {

// Whether (major, minor) belongs to a tty driver, as the kernel lists them.
bool is_tty_device(dev_t rdev) {
  std::ifstream drivers("/proc/tty/drivers");
  std::string line;
  const unsigned maj = major(rdev);
  const unsigned min = minor(rdev);
  while (std::getline(drivers, line)) {
    std::istringstream fields(line);
    std::string name, path, range;
    unsigned driver_major = 0;
    // Lines that do not parse as name, path, major and range are skipped; a range that is not a
    // number makes stoul throw, which open_terminal turns into a refusal.
    if (!(fields >> name >> path >> driver_major >> range)) continue;
    if (driver_major != maj) continue;
    unsigned first = 0, last = 0;
    if (auto dash = range.find('-'); dash != std::string::npos) {
      first = static_cast<unsigned>(std::stoul(range.substr(0, dash)));
      last = static_cast<unsigned>(std::stoul(range.substr(dash + 1)));
    } else {
      first = last = static_cast<unsigned>(std::stoul(range));
    }
    // For example, a range "64-111" with minor 65 matches; a single number "5" matches only minor
    // 5.
    if (min >= first && min <= last) return true;
  }
  return false;
}

// Opens `port` as a raw 8N1 terminal at `baud`; -1 on any failure. Paths
// that are not tty character devices are refused before being opened.
int open_terminal(const std::string& port, std::uint32_t baud) {
  // A NUL would make c_str() name a shorter path than the one given.
  if (port.empty() || port.find('\0') != std::string::npos) return -1;
  struct stat before {};
  // The path is checked before it is opened, so opening never reaches a device that is not a
  // character device of a tty driver.
  if (::stat(port.c_str(), &before) != 0 || !S_ISCHR(before.st_mode)) return -1;
  try {
    if (!is_tty_device(before.st_rdev)) return -1;
  } catch (...) {
    return -1;
  }
  // O_NONBLOCK keeps open from waiting on the line; the same flag makes later reads and writes
  // single attempts.
  const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat after {};
  struct termios line {};
  // The device opened must be the one checked: the path could have been replaced between stat and
  // open.
  bool ok = ::fstat(fd, &after) == 0 && S_ISCHR(after.st_mode) && after.st_rdev == before.st_rdev &&
            ::isatty(fd) == 1 && ::tcgetattr(fd, &line) == 0;
  if (ok) {
    ::cfmakeraw(&line);
    line.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    line.c_cflag |= CS8 | CLOCAL | CREAD;
    line.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With VMIN and VTIME 0, a read returns at once, with 0 bytes when nothing waits.
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 0;
    ok = ::tcsetattr(fd, TCSANOW, &line) == 0 && set_line_speed(fd, baud);
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool apply_flow_control(int fd, bool enabled) {
  struct termios line {};
  if (::tcgetattr(fd, &line) != 0) return false;
  line.c_iflag &= ~(IXON | IXOFF | IXANY);
  if (enabled) line.c_cflag |= CRTSCTS;
  else line.c_cflag &= ~CRTSCTS;
  if (::tcsetattr(fd, TCSANOW, &line) != 0) return false;
  // RTS is raised with flow control on and dropped with it off.
  int rts = TIOCM_RTS;
  // Ptys and some adapters have no modem lines; nothing to drive there.
  if (::ioctl(fd, enabled ? TIOCMBIS : TIOCMBIC, &rts) != 0 && errno != ENOTTY && errno != EINVAL)
    return false;
  return true;
}

}  // namespace

template <>
struct LineCalls<SerialDevice> {
  static bool set_baud_rate(SerialDevice& d, std::uint32_t rate) { return set_line_speed(d.fd, rate); }
  static bool set_flow_control_rts_cts(SerialDevice& d, bool enabled) { return apply_flow_control(d.fd, enabled); }
  static bool clear(SerialDevice& d, LineBuffer which) {
    return ::tcflush(d.fd, which == LineBuffer::Input ? TCIFLUSH : TCOFLUSH) == 0;
  }
};

template class LineControls<SerialConnection>;

boost::asio::awaitable<std::expected<SerialConnection, ConnectionError>> SerialConnection::create(
    std::string port, std::uint32_t baud_rate, vlog::Span parent) {
  vlog::Span span(parent, kLinkTarget, "new", {{"port", port}, {"baud_rate", std::to_string(baud_rate)}});
  vlog::emit(vlog::Level::Info, kLinkTarget, span, "Attempting to connect serial device");
  // Opening and configuring a tty can wait on the driver: off the runtime.
  auto open_job = [port, baud_rate] { return open_terminal(port, baud_rate); };
  const int fd = co_await call_off_runtime(std::move(open_job));
  if (fd < 0) co_return failed(span, ConnectionError::ConnectFailed);
  SerialConnection conn{{}, std::make_shared<SerialDevice>(fd), port,
                        std::make_shared<std::atomic<std::uint32_t>>(baud_rate),
                        std::make_shared<std::atomic<bool>>(false)};
  // A refusal is logged in the flow-control span and again in this span; conn is dropped here,
  // which closes the port.
  if (auto flow = co_await conn.set_flow_control_rts_cts(false, span); !flow) co_return failed(span, flow.error());
  co_return conn;
}

boost::asio::awaitable<void> SerialConnection::set_timeout(std::chrono::nanoseconds timeout,
                                                           vlog::Span parent) const {
  vlog::Span span(parent, kLinkTarget, "set_timeout", {{"timeout", fmt::format("{}ns", timeout.count())}});
  auto dev = inner;
  // Nothing to change; this only waits its turn at the gate, behind any call already queued.
  auto job = [] { return true; };
  (void)co_await dev->gate.call(dev, std::move(job));
}

boost::asio::awaitable<std::expected<std::size_t, ConnectionError>> SerialConnection::write(
    std::span<const std::uint8_t> bytes) const {
  auto dev = inner;
  // The job owns its bytes: it may outlive an abandoned caller.
  auto job = [dev = dev.get(), bytes = std::vector<std::uint8_t>(bytes.begin(), bytes.end())]()
      -> std::expected<std::size_t, ConnectionError> {
    const ssize_t n = ::write(dev->fd, bytes.data(), bytes.size());
    // Any write error, EAGAIN included, is reported as Timeout.
    if (n < 0) return std::unexpected(ConnectionError::Timeout);
    return static_cast<std::size_t>(n);
  };
  co_return co_await dev->gate.call(dev, std::move(job));
}

SerialConnection::Readiness SerialConnection::wait_readable(std::chrono::milliseconds limit) const {
  struct pollfd p {inner->fd, POLLIN, 0};
  // No lock is held while polling, so writers and line controls are not held up by the wait.
  const int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  // A poll error counts as Idle, the same as running out of time.
  if (r <= 0) return Readiness::Idle;
  // Hang-up and error take precedence over data that may still be waiting.
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return Readiness::HungUp;
  return Readiness::Readable;
}

std::expected<std::size_t, ConnectionError> SerialConnection::read(std::span<std::uint8_t> buffer) const {
  std::lock_guard guard(inner->gate.lock());
  const ssize_t n = ::read(inner->fd, buffer.data(), buffer.size());
  if (n > 0) return static_cast<std::size_t>(n);
  // A raw line with VMIN 0 reads 0 when nothing waits (and at end of file
  // once hung up, which wait_readable reports).
  if (n < 0 && errno == EIO) return std::unexpected(ConnectionError::Disconnected);
  // Zero bytes, or any error other than EIO, is Other.
  return std::unexpected(ConnectionError::Other);
}

SerialConnectionInfo SerialConnection::info() const {
  // A connection whose shared state is null, such as one moved from, reports a rate of 0 and flow
  // control off.
  return {port, baud_rate ? baud_rate->load() : 0u, rts_cts_enabled ? rts_cts_enabled->load() : false};
}

std::string SerialConnection::debug_text() const {
  return fmt::format(
      "SerialConnection {{ inner: SerialDevice, port: \"{}\", baud_rate: {}, rts_cts_enabled: {} }}",
      port, baud_rate ? baud_rate->load() : 0u,
      rts_cts_enabled ? rts_cts_enabled->load() : false);
}

}  // namespace zederid_or::connection
