// A blocking HTTP/2 client (prior knowledge, plain TCP) on nghttp2 for the
// web API tests: requests and body bytes go out when asked, frames are read
// while pump() runs, and what came back is kept per stream.
#pragma once

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace zederid_or::web_api::testing {

class H2Client {
 public:
  using Clock = std::chrono::steady_clock;

  struct Stream {
    std::optional<unsigned> status;
    std::string body;
    bool ended = false;                  // the answer came whole
    std::optional<std::uint32_t> reset;  // the error code it was reset or closed with
    bool closed = false;
    std::string outbox;  // request body bytes not yet sent
    bool out_end = true;
  };

  // `socket` is connected. `window`: the initial window of every stream
  // (what the server may send on one before the client takes it); past the
  // protocol's default, the connection's is that or 16 MiB, the larger.
  explicit H2Client(boost::asio::ip::tcp::socket socket, std::uint32_t window = 65535) : socket_(std::move(socket)) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    // A client that takes a lot at once opens the connection's window too.
    if (window > 65535) {
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                            static_cast<std::int32_t>(std::max(window, std::uint32_t{16} << 20)));
    }
    flush();
  }
  ~H2Client() { nghttp2_session_del(session_); }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // A request; with `body` set its bytes follow (more with send()), and the
  // request ends with them when `end`.
  std::int32_t request(const std::string& method, const std::string& path,
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       std::optional<std::string> body = std::nullopt, bool end = true) {
    headers.insert(headers.begin(), {{":method", method}, {":path", path}, {":scheme", "http"}, {":authority", "t"}});
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : headers) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = read_outbox;
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body ? &provider : nullptr, nullptr);
    if (id < 0) throw std::runtime_error("nghttp2_submit_request failed");
    Stream& s = streams_[id];
    if (body) {
      s.outbox = std::move(*body);
      s.out_end = end;
    }
    flush();
    return id;
  }

  // More body bytes for `id`.
  void send(std::int32_t id, std::string_view bytes, bool end = false) {
    Stream& s = streams_[id];
    s.outbox.append(bytes);
    s.out_end = end;
    nghttp2_session_resume_data(session_, id);
    flush();
  }

  // Lets the server send `bytes` more on stream `id`.
  void open_window(std::int32_t id, std::int32_t bytes) {
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, bytes);
    flush();
  }

  void reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    flush();
  }

  // Reads what arrives until `done()` holds, the connection closes or
  // `limit` passes; true when `done()` holds.
  bool pump_until(const std::function<bool()>& done, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (closed_ || Clock::now() >= deadline) return done();
      pump(std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(50)));
    }
    return true;
  }

  // One read of what arrives within `wait`, of at most `most` bytes: how
  // many it took.
  std::size_t pump(Clock::duration wait, std::size_t most = 65536) {
    if (closed_) return 0;
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    if (::poll(&fd, 1, static_cast<int>(std::max<long long>(ms, 0))) <= 0) return 0;
    std::uint8_t buffer[65536];
    const ssize_t n = ::recv(socket_.native_handle(), buffer, std::min(most, sizeof buffer), 0);
    if (n <= 0) {
      closed_ = true;
      return 0;
    }
    if (nghttp2_session_mem_recv(session_, buffer, static_cast<std::size_t>(n)) < 0) closed_ = true;
    flush();
    return static_cast<std::size_t>(n);
  }

  Stream& stream(std::int32_t id) { return streams_[id]; }
  bool closed() const noexcept { return closed_; }
  bool goaway() const noexcept { return goaway_; }

 private:
  static H2Client& self(void* user_data) { return *static_cast<H2Client*>(user_data); }

  void flush() {
    while (!closed_) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const ssize_t sent = ::send(socket_.native_handle(), data + at, static_cast<std::size_t>(n - at), MSG_NOSIGNAL);
        if (sent <= 0) {
          closed_ = true;
          return;
        }
        at += sent;
      }
    }
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      self(user_data).streams_[frame->hd.stream_id].status =
          static_cast<unsigned>(std::stoul(std::string(reinterpret_cast<const char*>(value), valuelen)));
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* user_data) {
    self(user_data).streams_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    H2Client& client = self(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) client.goaway_ = true;
    if (frame->hd.type == NGHTTP2_RST_STREAM) client.streams_[frame->hd.stream_id].reset = frame->rst_stream.error_code;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      client.streams_[frame->hd.stream_id].ended = true;
    }
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user_data) {
    Stream& s = self(user_data).streams_[id];
    s.closed = true;
    if (error_code != NGHTTP2_NO_ERROR && !s.reset) s.reset = error_code;
    return 0;
  }

  static ssize_t read_outbox(nghttp2_session*, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    Stream& s = self(user_data).streams_[id];
    if (s.outbox.empty() && !s.out_end) return NGHTTP2_ERR_DEFERRED;
    const std::size_t n = std::min(length, s.outbox.size());
    std::memcpy(buffer, s.outbox.data(), n);
    s.outbox.erase(0, n);
    if (s.outbox.empty() && s.out_end) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  boost::asio::ip::tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  bool closed_ = false;
  bool goaway_ = false;
};

}  // namespace zederid_or::web_api::testing
