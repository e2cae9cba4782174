// A lean HTTP/2 client for the large-answer benchmark: prior knowledge over
// loopback, windows opened as wide as the protocol allows so the client
// sends nothing while answers arrive, DATA counted and dropped.
//
//   h2_fetch PORT PATH STREAMS ROUNDS
//
// Each round asks PATH on STREAMS streams at once, on one connection, and
// waits for every answer. Prints "<bytes> <seconds>": the answers' body
// bytes and the wall time of all rounds. Exits 1 when an answer is not a
// whole 200.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Shared with the nghttp2 callbacks through the user pointer. open counts requests submitted but
// not yet closed. failed counts answers whose status is not 200 and streams closed with an error.
// bytes sums the DATA payload.
struct Client {
  int fd = -1;
  nghttp2_session* session = nullptr;
  int open = 0;
  int failed = 0;
  std::uint64_t bytes = 0;
};

// Looks only at the :status field of HEADERS frames. Any value other than exactly "200" counts as
// a failure; "204", for example, fails.
int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
  auto* c = static_cast<Client*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS && namelen == 7 && std::memcmp(name, ":status", 7) == 0 &&
      !(valuelen == 3 && std::memcmp(value, "200", 3) == 0)) {
    ++c->failed;
  }
  return 0;
}

int on_data(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t len, void* user) {
  static_cast<Client*>(user)->bytes += len;
  return 0;
}

// Every stream close lowers open whatever its outcome, so the wait loop in main always ends. A
// close with an error code also counts as a failure.
int on_close(nghttp2_session*, std::int32_t, std::uint32_t error, void* user) {
  auto* c = static_cast<Client*>(user);
  --c->open;
  if (error != NGHTTP2_NO_ERROR) ++c->failed;
  return 0;
}

// Drains nghttp2's output: mem_send hands out chunks until it returns 0, and each chunk is sent in
// a loop because send may write only part of it. Returns false on a library or socket error.
bool flush(Client& c) {
  while (true) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(c.session, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      ssize_t w = ::send(c.fd, data + at, static_cast<std::size_t>(n - at), MSG_NOSIGNAL);
      if (w < 0) return false;
      at += w;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT PATH STREAMS ROUNDS\n", argv[0]);
    return 2;
  }
  // atoi yields 0 for text that is not a number; a STREAMS value of 0 submits nothing in any
  // round.
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  const int streams = std::atoi(argv[3]);
  const int rounds = std::atoi(argv[4]);

  Client c;
  c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 1;
  }
  // Turns off Nagle so small frames such as requests and settings go out at once. A failure here
  // is ignored.
  int one = 1;
  ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
  nghttp2_session_client_new(&c.session, callbacks, &c);
  nghttp2_session_callbacks_del(callbacks);
  // 2^30 + (2^30 - 1) = 2^31 - 1, the largest window HTTP/2 allows, written as a sum so no step
  // overflows int32.
  constexpr std::int32_t kWide = (std::int32_t{1} << 30) + ((std::int32_t{1} << 30) - 1);
  // SETTINGS sets the initial window of each stream only. The connection window, stream 0, is
  // widened separately below, so the server never has to wait on a WINDOW_UPDATE.
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kWide)}};
  nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, 1);
  nghttp2_session_set_local_window_size(c.session, NGHTTP2_FLAG_NONE, 0, kWide);

  const std::string method = "GET", scheme = "http", authority = "bench";
  // Builds a field that points into the given strings without copying them. Every string it points
  // to lives until main returns.
  auto nv = [](const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  const std::string k_method = ":method", k_path = ":path", k_scheme = ":scheme", k_authority = ":authority";
  std::vector<nghttp2_nv> head = {nv(k_method, method), nv(k_path, path), nv(k_scheme, scheme),
                                  nv(k_authority, authority)};

  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < streams; ++i) {
      // A null data provider makes each request a GET with no body.
      if (nghttp2_submit_request(c.session, nullptr, head.data(), head.size(), nullptr, nullptr) < 0) return 1;
      ++c.open;
    }
    // Sends the round's requests; on the first round this also sends the SETTINGS submitted above.
    if (!flush(c)) return 1;
    // Feeds each read to nghttp2 and flushes whatever it queues in reply, until every stream of
    // the round has closed.
    while (c.open > 0) {
      ssize_t n = ::recv(c.fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        std::fprintf(stderr, "connection closed with %d answers open\n", c.open);
        return 1;
      }
      if (nghttp2_session_mem_recv(c.session, buffer.data(), static_cast<std::size_t>(n)) < 0) return 1;
      if (!flush(c)) return 1;
    }
  }
  // The timing covers only the rounds, not connecting or setting up the session.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(c.bytes), seconds);
  nghttp2_session_del(c.session);
  ::close(c.fd);
  // Exits 0 only if no answer failed.
  return c.failed == 0 ? 0 : 1;
}
