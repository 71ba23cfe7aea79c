// The fault proxy names requests as the suites rely on, fed whole or a byte at a time, and each fault
// acts where it is placed: before a request, at a byte of it, or after it with its reply withheld.

#include "platform/testing/fault_proxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/testing/eventually.h"
#include "platform/testing/peers.h"

namespace platform::testing {
namespace {

// Returns a connected descriptor, or the negated errno, so a test can tell a refusal from other
// failures.
int dial(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close() may overwrite errno, so it is saved first.
    const int e = errno;
    ::close(fd);
    return -e;
  }
  return fd;
}

void sendText(int fd, std::string_view s) {
  // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a SIGPIPE
  // that ends the test program. The assertion returns from this helper only, not from the calling
  // test.
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
}

// What the connection says within `ms` (or until `want` bytes are in): its bytes, then "<EOF>" or
// "<RST>" if it ended.
std::string readFor(int fd, int ms, std::size_t want = std::string::npos) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    // The time limit starts anew for each chunk, so ms bounds the silence, not the whole read.
    if (::poll(&p, 1, ms) <= 0) return out;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return out + "<EOF>";
    if (n < 0) return out + (errno == ECONNRESET ? "<RST>" : "<ERR>");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Both what the peer sends and what the client expects; its size lets readFor return as soon as
// the reply is complete.
constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(FaultProxy, NamesRequestsFedWholeOrAByteAtATime) {
  struct Row {
    FaultProxy::Protocol protocol;
    std::string stream;
    std::map<std::string, int> names;
  };
  using namespace std::string_literals;
  // Big-endian, as the Postgres protocol wants its lengths: 5 becomes 00 00 00 05.
  auto be32 = [](std::size_t v) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
    return s;
  };
  // The length counts its own four bytes but not the type byte, so an empty Sync is 'S' followed
  // by 00 00 00 04.
  auto typed = [&](char type, const std::string& body) { return std::string(1, type) + be32(body.size() + 4) + body; };
  auto untyped = [&](const std::string& body) { return be32(body.size() + 4) + body; };
  // An SSL request, the start-up, an extended-protocol statement up to its Sync, and a simple query.
  const std::string pg = untyped(be32(80877103)) + untyped(be32(196608) + "user\0postgres\0\0"s) +
                         typed('P', "\0INSERT INTO t VALUES ($1)\0\0\0"s) + typed('B', std::string(8, '\0')) +
                         typed('E', std::string(5, '\0')) + typed('S', "") + typed('Q', "COMMIT\0"s);
  // Each stream puts message boundaries where a careless parser would slip: the PUT body runs
  // straight into HEAD, and the Redis value holds a line break within its four bytes. The names
  // drop object keys and query values, upper-case the Redis command, and count Parse to Sync as
  // one statement.
  const std::vector<Row> rows = {
      {FaultProxy::Protocol::kHttp,
       "PUT /b/k/l?partNumber=1&uploadId=x HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcdeHEAD /b HTTP/1.1\r\n\r\n",
       {{"PUT /b/*?partNumber&uploadId", 1}, {"HEAD /b", 1}}},
      {FaultProxy::Protocol::kRedis,
       "*3\r\n$3\r\nset\r\n$2\r\nkk\r\n$4\r\nv\r\nv\r\nPING\r\n*2\r\n$3\r\nGET\r\n$2\r\nkk\r\n",
       {{"SET kk", 1}, {"PING", 1}, {"GET kk", 1}}},
      {FaultProxy::Protocol::kPostgres, pg, {{"INSERT INTO t VALUES ($1)", 1}, {"COMMIT", 1}}},
  };
  for (const auto& row : rows) {
    for (const bool byByte : {false, true}) {
      // The silent peer never answers, so the names can come only from the client's bytes.
      TcpPeer sink(TcpPeer::Mode::kSilent);
      FaultProxy proxy(sink.Port(), row.protocol);
      const int fd = dial(proxy.Port());
      ASSERT_GE(fd, 0);
      if (byByte) {
        for (char c : row.stream) sendText(fd, std::string_view(&c, 1));
      } else {
        sendText(fd, row.stream);
      }
      // Comparing the whole map also catches a request that is counted twice or named in error.
      EXPECT_TRUE(Eventually([&] { return proxy.Requests() == row.names; }))
          << static_cast<int>(row.protocol) << (byByte ? " by byte" : " whole");
      ::close(fd);
    }
  }
}

TEST(FaultProxy, EachFaultActsWhereItIsPlaced) {
  using P = FaultProxy::Point;
  using A = FaultProxy::Action;
  struct Row {
    const char* name;
    P point;
    std::size_t byte;
    A action;
    bool refuse;
    int upstreamSees;    // whole requests the server reads
    std::string answer;  // what the client reads after the first reply
  };
  // The first PUT always passes, so upstreamSees is 1 when the second is cut and 2 when only its
  // reply is withheld. The PUT is 51 bytes long with a 41-byte head, so byte 30 falls inside the
  // Content-Length line and the server never gets a whole request. A stall leaves the connection
  // open, hence the empty answer.
  const std::vector<Row> rows = {
      {"reset before", P::kBefore, 0, A::kReset, false, 1, "<RST>"},
      {"close at byte 30", P::kAtByte, 30, A::kClose, false, 1, "<EOF>"},
      {"close after, refuse", P::kAfter, 0, A::kClose, true, 2, "<EOF>"},
      {"reset after", P::kAfter, 0, A::kReset, false, 2, "<RST>"},
      {"stall after", P::kAfter, 0, A::kStall, false, 2, ""},
  };
  for (const auto& row : rows) {
    HttpPeer peer([](const HttpRequestSeen&) { return std::string(kReply); });
    FaultProxy proxy(peer.Port(), FaultProxy::Protocol::kHttp);
    proxy.Arm({.request = FaultProxy::Prefix("PUT /b/"),
               .nth = 2,
               .point = row.point,
               .byte = row.byte,
               .action = row.action,
               .refuse_after = row.refuse});
    const int fd = dial(proxy.Port());
    ASSERT_GE(fd, 0);
    const std::string put = "PUT /b/k HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789";
    sendText(fd, put);
    // Taking exactly the first reply off the stream leaves only the fault's effect for the next
    // read.
    EXPECT_EQ(readFor(fd, 2000, kReply.size()), kReply) << row.name;
    sendText(fd, put);
    // A stalled connection uses up the full 300 ms; the other rows return as soon as the
    // connection ends.
    EXPECT_EQ(readFor(fd, 300), row.answer) << row.name;
    EXPECT_TRUE(Eventually([&] { return peer.Seen().size() == static_cast<std::size_t>(row.upstreamSees); }))
        << row.name << ": " << peer.Seen().size();
    EXPECT_EQ(proxy.Fired(), 1) << row.name;
    // A new connection shows whether the fault also shut the door: only the refusing row expects
    // ECONNREFUSED, which dial returns negated.
    const int again = dial(proxy.Port());
    EXPECT_EQ(again < 0 ? -again : 0, row.refuse ? ECONNREFUSED : 0) << row.name;
    if (again >= 0) ::close(again);
    if (row.action == A::kStall) {
      proxy.Resume();
      // The reply withheld by the stall must arrive whole on the same connection.
      EXPECT_EQ(readFor(fd, 2000, kReply.size()), kReply) << row.name;
    }
    if (row.refuse) {
      // Undoes the refusal, so the same port takes connections again.
      proxy.Accept();
      const int back = dial(proxy.Port());
      EXPECT_GE(back, 0) << row.name;
      if (back >= 0) ::close(back);
    }
    ::close(fd);
  }
}

TEST(FaultProxy, AStallKeepsWhatBothSidesSendInOrderUntilResumed) {
  HttpPeer peer([](const HttpRequestSeen&) { return std::string(kReply); });
  FaultProxy proxy(peer.Port(), FaultProxy::Protocol::kHttp);
  // Stalling before the client connects means that not even the first byte may pass.
  proxy.Stall();
  const int fd = dial(proxy.Port());
  ASSERT_GE(fd, 0);
  sendText(fd, "GET /a HTTP/1.1\r\n\r\n");
  // Once the proxy holds bytes, the silence and the empty Seen() below prove that it keeps them
  // back, not that they are still on their way.
  EXPECT_TRUE(Eventually([&] { return proxy.HeldBytes() > 0; }));
  EXPECT_EQ(readFor(fd, 200), "");
  EXPECT_TRUE(peer.Seen().empty());
  proxy.Resume();
  EXPECT_EQ(readFor(fd, 2000, kReply.size()), kReply);
  ::close(fd);
}

}  // namespace
}  // namespace platform::testing
