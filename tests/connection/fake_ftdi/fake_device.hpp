// The simulated devices behind our fake FTDI libraries: a device table,
// board data queued as transfers, loopback of written bytes, a data
// generator as fast as memcpy, and failure injection by entry-point name.
// Tests reach it through the extra functions each fake library exports
// (fake_control.hpp).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fake_ftdi {

using Clock = std::chrono::steady_clock;

// Copies `text` into a fixed field, unterminated when it fills the field, as
// the vendor libraries do.
inline void fill_field(char* field, std::size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

struct Device {
  std::string serial;
  std::string description;
  std::int32_t com_port = -1;
  bool open = false;
  bool loopback = false;
  std::deque<std::vector<std::uint8_t>> rx;  // transfers waiting for the host
  std::vector<std::uint8_t> written;         // everything the host wrote
  std::uint32_t read_timeout_ms = 0;
  std::uint32_t write_timeout_ms = 0;
  std::uint32_t out_pipe_timeout_ms = 0;
  std::uint32_t in_pipe_timeout_ms = 0;
  std::uint32_t baud_rate = 0;
  std::uint16_t flow = 0xFFFF;
  int purges_rx = 0;
  int purges_tx = 0;
  int aborts_in = 0;
  int aborts_out = 0;
  std::size_t write_limit = SIZE_MAX;  // a write takes at most this many bytes
  std::size_t fail_read_after = SIZE_MAX;  // next read moves this many, then fails
  // Generator: endless copies of `pattern` until `generate_left` runs out.
  std::vector<std::uint8_t> pattern;
  std::size_t pattern_at = 0;
  std::uint64_t generate_left = 0;
  // Generator pace in bytes per second (0: as fast as memcpy), counted
  // from the first generated read.
  double generate_rate = 0;
  std::uint64_t generated = 0;
  Clock::time_point generate_start{};
};

class Table {
 public:
  std::mutex mutex;
  std::condition_variable data;
  std::vector<std::shared_ptr<Device>> devices;
  std::map<std::string, int> fail_next;  // entry point -> calls still to fail
  std::map<std::string, std::vector<Clock::time_point>> calls;

  // Records a call; true when it is to fail. Caller holds `mutex`.
  bool call(const std::string& name) {
    calls[name].push_back(Clock::now());
    auto it = fail_next.find(name);
    if (it == fail_next.end() || it->second == 0) return false;
    if (it->second > 0) --it->second;  // negative: fail for ever
    return true;
  }

  std::shared_ptr<Device> find(const std::string& serial) {
    for (auto& d : devices)
      if (d->serial == serial) return d;
    return nullptr;
  }

  Device* from_handle(void* h) {
    for (auto& d : devices)
      if (d.get() == h && d->open) return d.get();
    return nullptr;
  }

  void reset() {
    std::lock_guard g(mutex);
    // Devices stay allocated while a handle might still be used.
    for (auto& d : devices) graveyard.push_back(d);
    devices.clear();
    fail_next.clear();
    calls.clear();
  }

  // How many bytes a read could take at once, without waiting: what is
  // queued, or what the generator has made due by now. Caller holds `mutex`.
  std::uint64_t queued(Device& d) {
    if (d.generate_left > 0) {
      if (d.generate_rate <= 0) return d.generate_left;
      if (d.generated == 0 && d.generate_start == Clock::time_point{}) d.generate_start = Clock::now();
      const double elapsed = std::chrono::duration<double>(Clock::now() - d.generate_start).count();
      const auto allowed = static_cast<std::uint64_t>(elapsed * d.generate_rate);
      return std::min<std::uint64_t>(d.generate_left, allowed > d.generated ? allowed - d.generated : 0);
    }
    std::uint64_t n = 0;
    for (const auto& t : d.rx) n += t.size();
    return n;
  }

  // Moves board data into `buffer`: one queued transfer (or a part of it)
  // when `one_transfer`, else everything queued that fits. Waits up to
  // `timeout_ms` for data. Caller holds `lock`.
  std::size_t take(std::unique_lock<std::mutex>& lock, Device& d, std::uint8_t* buffer, std::size_t len,
                   std::uint32_t timeout_ms, bool one_transfer) {
    if (d.generate_left > 0) return generate(lock, d, buffer, len, timeout_ms);
    data.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                  [&] { return !d.rx.empty() || d.generate_left > 0 || !d.open; });
    if (d.generate_left > 0) return generate(lock, d, buffer, len, timeout_ms);
    std::size_t done = 0;
    while (!d.rx.empty() && done < len) {
      auto& front = d.rx.front();
      const std::size_t n = std::min(front.size(), len - done);
      std::memcpy(buffer + done, front.data(), n);
      done += n;
      if (n == front.size()) d.rx.pop_front();
      else front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
      if (one_transfer) break;
    }
    return done;
  }

  // At a set pace, a read waits (up to its time-out) until a whole buffer
  // is due, like a device filling its FIFO.
  std::size_t generate(std::unique_lock<std::mutex>& lock, Device& d, std::uint8_t* buffer, std::size_t len,
                       std::uint32_t timeout_ms) {
    if (d.generate_rate > 0) {
      if (d.generated == 0 && d.generate_start == Clock::time_point{}) d.generate_start = Clock::now();
      const auto due_at = [&](std::uint64_t bytes) {
        return d.generate_start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(static_cast<double>(bytes) / d.generate_rate));
      };
      const auto want = std::min<std::uint64_t>(len, d.generate_left);
      data.wait_until(lock, std::min(due_at(d.generated + want), Clock::now() + std::chrono::milliseconds(timeout_ms)),
                      [&] { return !d.open; });
      const double elapsed = std::chrono::duration<double>(Clock::now() - d.generate_start).count();
      const auto allowed = static_cast<std::uint64_t>(elapsed * d.generate_rate);
      len = static_cast<std::size_t>(std::min<std::uint64_t>(want, allowed > d.generated ? allowed - d.generated : 0));
    }
    const std::size_t total = static_cast<std::size_t>(std::min<std::uint64_t>(len, d.generate_left));
    d.generated += total;
    std::size_t done = 0;
    while (done < total) {
      const std::size_t n = std::min(total - done, d.pattern.size() - d.pattern_at);
      std::memcpy(buffer + done, d.pattern.data() + d.pattern_at, n);
      done += n;
      d.pattern_at = (d.pattern_at + n) % d.pattern.size();
    }
    d.generate_left -= total;
    return total;
  }

 private:
  std::vector<std::shared_ptr<Device>> graveyard;
};

}  // namespace fake_ftdi
