// The connection worker and the UDP reader against the simulated board.
#include "tests/support/board_harness.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace zederid_or::workers {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using testing::BoardHarness;
using testing::loopback;
using testing::run_on;

// With no link, send_command is refused with NoConnection, while disconnect still reports success,
// so a disconnect with nothing connected is not an error.
TEST(ConnectionWorkerTest, WithoutALinkSendIsRefusedAndDisconnectSucceeds) {
  BoardHarness h;
  EXPECT_EQ(h.link(), std::nullopt);
  auto send = run_on(h.rt, h.worker.send_command({0x01}));
  ASSERT_TRUE(send);
  EXPECT_EQ(*send, std::unexpected(ConnectionWorkerError::NoConnection));
  auto disc = run_on(h.rt, h.worker.disconnect());
  ASSERT_TRUE(disc && *disc);
}

TEST(ConnectionWorkerTest, UdpConnectDescribesTheLinkAndSendsCommandsUnchanged) {
  BoardHarness h;
  auto r = h.connect();
  ASSERT_TRUE(r && *r);
  auto link = h.link();
  ASSERT_TRUE(link);
  auto info = run_on(h.rt, link->info());
  ASSERT_TRUE(info);
  auto& udp = std::get<connection::UdpConnectionInfo>(*info);
  EXPECT_EQ(udp.board_ip, "127.0.0.1");
  EXPECT_EQ(udp.board_port, h.board.port());
  EXPECT_EQ(udp.receiver_ip, "127.0.0.1");
  // A nonzero receiver port shows that a real local port was bound, even when none was asked for.
  EXPECT_NE(udp.receiver_port, 0);

  // send_command writes the bytes as given, even an 0xAD command with room for an id; stamping
  // bytes 2-3 belongs to the answer exchange, not to this path.
  auto sent = run_on(h.rt, h.worker.send_command({0xAD, 0x01, 0x77, 0x77}));
  ASSERT_TRUE(sent && *sent);
  ASSERT_TRUE(h.board.wait_for_commands(1, 5s));
  EXPECT_EQ(h.board.commands()[0], (Bytes{0xAD, 0x01, 0x77, 0x77}));
}

// Each connect on the same receiver port replaces the link; every bind after the first succeeds
// only if the replaced link has let go of the port.
TEST(ConnectionWorkerTest, ReconnectOnTheSameReceiverPortSucceeds) {
  BoardHarness h;
  const auto port = testing::free_udp_port();
  auto first = h.connect(port);
  ASSERT_TRUE(first && *first);
  auto second = h.connect(port);
  ASSERT_TRUE(second && *second);
  auto third = h.connect(port);
  ASSERT_TRUE(third && *third);

  // The new link carries data both ways.
  ASSERT_TRUE(run_on(h.rt, h.worker.send_command({0x01, 0x02})).value().has_value());
  ASSERT_TRUE(h.board.wait_for_commands(1, 5s));
  auto chunk = h.next_chunk();
  ASSERT_TRUE(chunk);
  // answer_for(command, false) is the simulated board's reply to that command; receiving it shows
  // the reader of the newest link forwards data.
  EXPECT_EQ(*chunk, vumi::testing::SimBoard::answer_for({0x01, 0x02}, false));
}

TEST(ConnectionWorkerTest, ReconnectRightAfterADisconnectOnTheSameReceiverPortSucceeds) {
  BoardHarness h;
  const auto port = testing::free_udp_port();
  // Thirty connect/disconnect rounds on one port, each with an extra copy of the link alive, so a
  // socket outliving its disconnect would make a later bind fail.
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    auto c = h.connect(port);
    ASSERT_TRUE(c && *c);
    // A copy held elsewhere (a board read under way) must not keep the
    // address either.
    auto held = h.link();
    ASSERT_TRUE(held);
    auto d = run_on(h.rt, h.worker.disconnect());
    ASSERT_TRUE(d && *d);
  }
  auto last = h.connect(port);
  ASSERT_TRUE(last && *last);
  ASSERT_TRUE(run_on(h.rt, h.worker.send_command({0x01, 0x02})).value().has_value());
  auto chunk = h.next_chunk();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, vumi::testing::SimBoard::answer_for({0x01, 0x02}, false));
}

// A reader thread polls get_connection while the main thread replaces the link 30 times; the
// replacement must swap old for new with no moment in which the worker reports no link.
TEST(ConnectionWorkerTest, AReadDuringAReplacingConnectGetsALinkNeverNone) {
  BoardHarness h;
  const auto port = testing::free_udp_port();
  ASSERT_TRUE(h.connect(port).value().has_value());
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, none{0};
  std::thread reader([&] {
    while (!done) {
      auto link = run_on(h.rt, h.worker.get_connection());
      ++reads;
      // !link is a failed request and !*link an empty connection; both count as a miss, and the
      // test expects none.
      if (!link || !*link) ++none;
    }
  });
  for (int round = 0; round < 30; ++round) {
    auto c = h.connect(port);
    ASSERT_TRUE(c && *c);
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(none.load(), 0);
}

TEST(ConnectionWorkerTest, BindFailureKeepsTheOldLinkWorking) {
  BoardHarness h;
  ASSERT_TRUE(h.connect().value().has_value());
  // A receiver port held by someone else.
  boost::asio::io_context io;
  // The squatter binds an ephemeral port and keeps it, so a connect that asks for that receiver
  // port cannot bind.
  testing::udp::socket squatter(io, loopback(0));
  auto r = h.connect(squatter.local_endpoint().port());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::unexpected(ConnectionWorkerError::ConnectionFailed));

  // After the failed bind the earlier link still carries a command and its answer both ways.
  ASSERT_TRUE(run_on(h.rt, h.worker.send_command({0x05})).value().has_value());
  auto chunk = h.next_chunk();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, vumi::testing::SimBoard::answer_for({0x05}, false));
}

TEST(ConnectionWorkerTest, ConnectFailureAfterBindLeavesNoLink) {
  BoardHarness h;
  ASSERT_TRUE(h.connect().value().has_value());
  // An IPv6 board cannot be reached from an IPv4 socket.
  auto r = run_on(h.rt, h.worker.connect_udp(
                             testing::udp::endpoint(boost::asio::ip::make_address("::1"), 9),
                             loopback(0)));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::unexpected(ConnectionWorkerError::ConnectionFailed));
  EXPECT_EQ(h.link(), std::nullopt);
}

TEST(ConnectionWorkerTest, StoppedWorkerNoLongerReplies) {
  BoardHarness h;
  ASSERT_TRUE(h.connect().value().has_value());
  // After stop the run loop ends, which the running future shows; a copy of the worker with a 50
  // ms request limit then gets kConnectionRequestFailed instead of a reply, and the short limit
  // keeps this test brief.
  run_on(h.rt, h.worker.stop());
  h.running.get();  // the loop has ended
  auto w = h.worker;
  w.set_request_timeout(50ms);
  auto r = run_on(h.rt, w.get_connection());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what, kConnectionRequestFailed);
}

// The reader drops the first 16 bytes of each datagram and forwards the rest; datagrams of 16
// bytes or fewer yield nothing, so the 17-byte one gives {0x42} and the 1500-byte one its last
// 1484 bytes.
TEST(UdpReaderTest, StripsTheHeaderAndSkipsShortDatagrams) {
  BoardHarness h;
  ASSERT_TRUE(h.connect().value().has_value());
  // The board learns where to send from a first command.
  ASSERT_TRUE(run_on(h.rt, h.worker.send_command({0x01})).value().has_value());
  // Consuming the first answer keeps it from being mistaken for one of the chunks checked below.
  ASSERT_TRUE(h.next_chunk());

  ASSERT_TRUE(h.board.send_datagram(Bytes(16, 0xEE)));  // header only: skipped
  ASSERT_TRUE(h.board.send_datagram({}));               // empty: skipped
  Bytes seventeen(17, 0x11);
  seventeen[16] = 0x42;
  ASSERT_TRUE(h.board.send_datagram(seventeen));
  Bytes big(1500);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i);
  ASSERT_TRUE(h.board.send_datagram(big));

  auto one = h.next_chunk();
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, Bytes{0x42});
  auto rest = h.next_chunk();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, Bytes(big.begin() + 16, big.end()));
}

TEST(UdpReaderTest, KeepsReadingAfterTheBoardWasNotListeningYet) {
  Runtime rt(2);
  auto [tx, data_rx] = channel<Bytes>();
  auto worker = ConnectionWorker::create(tx);
  auto running = boost::asio::co_spawn(rt.executor(), worker.run(), boost::asio::use_future);
  // The board port is free and nobody listens on it, so the first sends may come back as refusals
  // reported on a later receive; the reader must outlive them.
  const auto board_port = testing::free_udp_port();
  auto c = run_on(rt, worker.connect_udp(loopback(board_port), loopback(0)));
  ASSERT_TRUE(c && *c);
  // Nobody listens yet: the kernel reports the refusal on the next receive.
  ASSERT_TRUE(run_on(rt, worker.send_command({0x01})).value().has_value());
  ASSERT_TRUE(run_on(rt, worker.send_command({0x02})).value().has_value());

  vumi::testing::SimBoardOptions o;
  o.port = board_port;
  // The board starts on that port only now; its answer to the third command reaches data_rx,
  // showing the reader kept going.
  vumi::testing::SimBoard board(o);
  ASSERT_TRUE(run_on(rt, worker.send_command({0x03})).value().has_value());
  auto chunk = data_rx.recv_blocking_for(5s);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, vumi::testing::SimBoard::answer_for({0x03}, false));

  run_on(rt, worker.stop());
  running.wait();
}

TEST(UdpReaderTest, ForwardsABurstWholeAndInOrder) {
  BoardHarness h;
  ASSERT_TRUE(h.connect().value().has_value());
  ASSERT_TRUE(run_on(h.rt, h.worker.send_command({0x01})).value().has_value());
  ASSERT_TRUE(h.next_chunk());
  // More datagrams than one receive call takes.
  constexpr int kDatagrams = 300;
  // Each datagram carries its index little-endian in bytes 16-17; once the header is stripped,
  // every chunk is 100 bytes with the index in bytes 0-1, checked in sending order.
  for (int i = 0; i < kDatagrams; ++i) {
    Bytes d(16 + 100, 0);
    d[16] = std::uint8_t(i);
    d[17] = std::uint8_t(i >> 8);
    ASSERT_TRUE(h.board.send_datagram(d));
  }
  for (int i = 0; i < kDatagrams; ++i) {
    auto chunk = h.next_chunk();
    ASSERT_TRUE(chunk);
    ASSERT_EQ(chunk->size(), 100u);
    EXPECT_EQ((*chunk)[0] | ((*chunk)[1] << 8), i);
  }
}

// Whatever number of datagrams is queued when the reader wakes, all of it
// goes on at once: a stream's end that fills its last receive call exactly
// must not wait for a datagram that may never come.
TEST(UdpReaderTest, ForwardsEverythingQueuedWhateverItsCount) {
  // Counts on both sides of, and exactly at, multiples of 64, so that a final receive call ending
  // exactly full is covered as well as partial ones.
  for (const int count : {1, 63, 64, 65, 128, 192, 256, 257}) {
    SCOPED_TRACE(count);
    Runtime rt(2);
    boost::asio::io_context io;
    udp::socket board(io, loopback(0));
    udp::socket receiver(io, loopback(0));
    // Connecting the two sockets to each other makes the receiver take only the board socket's
    // datagrams and lets the board send without naming a destination.
    receiver.connect(board.local_endpoint());
    board.connect(receiver.local_endpoint());
    // Room for every datagram of the table, as the worker makes for a link.
    const int room = 4 << 20;
    // SO_RCVBUFFORCE can go past the system limit but needs privilege; when it fails, the plain
    // receive_buffer_size option is used, which the kernel may cap.
    if (::setsockopt(receiver.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
      receiver.set_option(boost::asio::socket_base::receive_buffer_size(room));
    // Queued before the reader starts, so its receive calls find exactly these.
    for (int i = 0; i < count; ++i) {
      Bytes d(16 + 2, 0);
      d[16] = std::uint8_t(i);
      d[17] = std::uint8_t(i >> 8);
      board.send(boost::asio::buffer(d));
    }
    auto [tx, data_rx] = channel<Bytes>();
    // The test expects that dropping alive, at the reset below, ends the reader: the reading
    // future must then become ready within 10 s.
    auto [alive, keep_alive] = channel<std::monostate>();
    // The receiver socket is moved into a shared UdpLink, so after the move the reader's link, not
    // this test, holds it.
    BoardConnection link(BoardConnection::Udp{std::make_shared<connection::UdpLink>(std::move(receiver))});
    auto reading = boost::asio::co_spawn(rt.executor(), run_reader_impl(std::move(link), std::move(tx), keep_alive),
                                         boost::asio::use_future);
    for (int i = 0; i < count; ++i) {
      auto chunk = data_rx.recv_blocking_for(10s);
      ASSERT_TRUE(chunk) << "datagram " << i << " was not forwarded";
      ASSERT_EQ(chunk->size(), 2u);
      EXPECT_EQ((*chunk)[0] | ((*chunk)[1] << 8), i);
    }
    alive.reset();
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  }
}

TEST(UdpReaderTest, ClosingTheLinkWakesAWaitingReader) {
  BoardHarness h;
  ASSERT_TRUE(h.connect().value().has_value());
  auto link = h.link();
  ASSERT_TRUE(link);
  auto socket = std::get<BoardConnection::Udp>(link->value).socket;
  // wait_readable blocks on another thread with a one-hour limit; closing from this thread must
  // wake it with Closed, after which send and local_endpoint both fail.
  auto waiting = std::async(std::launch::async, [&] { return socket->wait_readable(std::chrono::hours(1)); });
  socket->close();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), connection::UdpLink::Readiness::Closed);
  EXPECT_FALSE(socket->send(Bytes{1}));
  EXPECT_FALSE(socket->local_endpoint());
}

TEST(UdpReaderTest, DisconnectEndsTheReader) {
  BoardHarness h;
  ASSERT_TRUE(h.connect().value().has_value());
  auto link = h.link();
  ASSERT_TRUE(link);
  // A weak_ptr watches the socket without keeping it alive; resetting link drops the test's copy,
  // so only the worker's and the reader's remain.
  std::weak_ptr<connection::UdpLink> socket = std::get<BoardConnection::Udp>(link->value).socket;
  link.reset();
  ASSERT_TRUE(run_on(h.rt, h.worker.disconnect()).value().has_value());
  // With the worker's and the reader's copies gone the socket closes.
  EXPECT_TRUE(testing::eventually([&] { return socket.expired(); }));
}

}  // namespace
}  // namespace zederid_or::workers
