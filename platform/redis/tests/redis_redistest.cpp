// Tests against real Redis servers: the shared one of the "redis" fixture (OSS_TEST_REDIS_ADDR) and
// throw-away ones that a test starts and stops itself through scripts/redis.sh.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/redis/client.h"
#include "platform/redis/scan.h"
#include "platform/redis/script.h"
#include "platform/testing/env.h"
#include "platform/testing/eventually.h"
#include "platform/testing/peers.h"
#include "platform/testing/ports.h"
#include "platform/testing/process.h"

namespace platform::redis {
namespace {

using platform::testing::EnvOr;
using platform::testing::Eventually;
using platform::testing::FreePort;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;
using Peer = platform::testing::TcpPeer;
using ThrowawayRedis = platform::testing::ScriptServer;

// Every call that needs no deadline of its own passes this context; tests that do need one derive
// it with WithDeadline, which leaves kCtx itself unchanged.
const base::Context kCtx = base::Context::Background();

// Only the address is set, so time-outs and pool size keep the defaults of Options. Tests that
// need a small pool or another database take a copy and change that one field.
Options testOptions() {
  Options o;
  o.address = EnvOr("OSS_TEST_REDIS_ADDR", "127.0.0.1:16379");
  return o;
}

// A key prefix of this test alone; every key under it is deleted when the scope ends.
class KeyScope {
 public:
  // Keeps a reference to the client, so the client must outlive the scope: declare it first.
  explicit KeyScope(Client& client) : client_(client) {
    static std::atomic<int> counter{0};
    // The process id keeps test processes that share the server apart, the counter keeps apart the
    // scopes within one process: "test:redis:4242:0:", then "test:redis:4242:1:". The closing
    // colon matters for the clean-up, because without it the pattern of scope 1 would also match
    // the keys of scope 10.
    prefix_ = "test:redis:" + std::to_string(::getpid()) + ":" + std::to_string(counter++) + ":";
  }
  // Lists the keys by pattern and deletes them one at a time. A failure is ignored, since a
  // destructor has no way to report it; keys written with an expiry then go away by themselves.
  ~KeyScope() {
    auto keys = client_.Keys(kCtx, prefix_ + "*");
    if (!keys.ok()) return;
    for (const auto& k : *keys) (void)client_.Del(kCtx, k);
  }
  // A copy would share the prefix and delete the keys at its own end, while the first scope still
  // uses them.
  KeyScope(const KeyScope&) = delete;
  KeyScope& operator=(const KeyScope&) = delete;

  // The name is copied with its length, so a name holding NUL bytes arrives in the key complete.
  std::string operator()(std::string_view name) const { return prefix_ + std::string(name); }
  const std::string& prefix() const { return prefix_; }

 private:
  Client& client_;
  std::string prefix_;
};

// The server numbers its connections and does not hand out a number twice while it runs, so equal
// ids from two calls mean the same connection. A failed call is recorded as a test failure and
// gives -1.
int64_t clientId(Client& c) {
  auto r = c.Do(kCtx, {"CLIENT", "ID"});
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? r->integer : -1;
}

// Scripted Redis peers beside the silent and the resetting one: okThenClose answers the first command
// with +OK and closes; trickle answers it with a 200-byte bulk string sent one byte every 20 ms (each
// read sees progress, the whole reply takes four seconds).
void okThenClose(int c, const std::atomic<bool>&) {
  char buf[4096];
  pollfd in{c, POLLIN, 0};
  // The poll gives up after a second, so a client that sends nothing cannot hold the peer's
  // thread. The odd (void)! discards the result of write even where the compiler insists on its
  // use.
  if (::poll(&in, 1, 1000) > 0 && ::read(c, buf, sizeof buf) > 0) (void)!::write(c, "+OK\r\n", 5);
}

void trickle(int c, const std::atomic<bool>& stop) {
  char buf[4096];
  pollfd in{c, POLLIN, 0};
  if (::poll(&in, 1, 1000) <= 0 || ::read(c, buf, sizeof buf) <= 0) return;
  // 6 bytes of header, 200 of value and 2 of line end make 208 bytes, at 20 ms each a little over
  // four seconds.
  const std::string reply = "$200\r\n" + std::string(200, 'v') + "\r\n";
  for (char ch : reply) {
    // The client is expected to hang up midway. MSG_NOSIGNAL turns the SIGPIPE of that into a
    // failed send, which ends the loop. The stop flag is read before each byte, so ending the peer
    // waits for about one pause, not for the rest of the reply.
    if (stop || ::send(c, &ch, 1, MSG_NOSIGNAL) != 1) return;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

class RedisTest : public ::testing::Test {
 protected:
  // The order of these two members matters: key_ is built from client_ and is destroyed before it,
  // when its destructor still needs the client to delete the keys.
  Client client_{testOptions()};
  KeyScope key_{client_};
};

TEST_F(RedisTest, ValuesRoundTripByteForByte) {
  std::string all_bytes;
  // All 256 byte values, so anything that treats NUL, line ends or bytes above 127 specially shows
  // up.
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  const std::vector<std::string> values = {
      "plain",
      std::string("nul\0inside\0", 11),
      "crlf\r\nline\r\n",
      "*3\r\n$3\r\nSET\r\n$1\r\nx\r\n$1\r\ny\r\n",  // looks like a command on the wire
      "%s %n %d",                                   // looks like a format string
      all_bytes,
      std::string(1 << 20, 'v'),
      "",
  };
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    // The length 6 counts "bin", the NUL, CR and LF. Without it the string would end at the NUL
    // and the key would carry no awkward bytes.
    const std::string key = key_(std::string("bin\0\r\n", 6) + std::to_string(i));
    // An Error without text means success. Comparing the text with "" rather than testing the
    // Error makes a failure print its message.
    ASSERT_EQ(client_.Set(kCtx, key, values[i], seconds(60)).Text(), "");
    auto got = client_.Get(kCtx, key);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, values[i]);
  }
}

TEST_F(RedisTest, MissingKeyReadsAsEmpty) {
  auto got = client_.Get(kCtx, key_("never-written"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Get maps the nil reply to an empty string, so through Get a missing key and a stored "" look
  // the same. A caller that must tell them apart uses Do and IsNil, as below.
  EXPECT_EQ(*got, "");
  auto raw = client_.Do(kCtx, {"GET", key_("never-written")});
  ASSERT_TRUE(raw.ok());
  EXPECT_TRUE(raw->IsNil());
}

TEST_F(RedisTest, SetAndSetEXReplaceAndExpire) {
  const std::string k = key_("total");
  ASSERT_EQ(client_.Set(kCtx, k, "first", seconds(600)).Text(), "");
  // The second expiry is the shorter one on purpose: had the first survived, TTL would still be
  // near 600 and fail the upper bound of 300.
  ASSERT_EQ(client_.Set(kCtx, k, "second", seconds(300)).Text(), "");
  // "?" is a value no test stores, so a failed Get cannot pass for a right answer.
  EXPECT_EQ(client_.Get(kCtx, k).value_or("?"), "second");
  auto ttl = client_.Do(kCtx, {"TTL", k});
  ASSERT_TRUE(ttl.ok());
  // TTL answers -1 for a key without expiry and -2 for a missing key, so a positive number rules
  // out both.
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 300);

  const std::string e = key_("ex");
  // SetEX takes the expiry before the value, Set after it.
  ASSERT_EQ(client_.SetEX(kCtx, e, seconds(42), "v1").Text(), "");
  ASSERT_EQ(client_.SetEX(kCtx, e, seconds(42), "v2").Text(), "");
  EXPECT_EQ(client_.Get(kCtx, e).value_or("?"), "v2");
  ttl = client_.Do(kCtx, {"TTL", e});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 42);
}

TEST_F(RedisTest, SetNXStoresOnlyWhenAbsent) {
  const std::string k = key_("lock");
  auto first = client_.SetNX(kCtx, k, "1", seconds(60));
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(*first);
  auto second = client_.SetNX(kCtx, k, "2", seconds(60));
  ASSERT_TRUE(second.ok()) << second.error().Text();
  // Finding the key taken is a normal result: the call is ok and holds false. An error is kept for
  // calls that failed.
  EXPECT_FALSE(*second);
  EXPECT_EQ(client_.Get(kCtx, k).value_or("?"), "1");
  auto ttl = client_.Do(kCtx, {"TTL", k});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(ttl->integer, 0);

  // Deleting the key makes it absent, so the next SetNX stores again, as when a lock is released.
  EXPECT_EQ(client_.Del(kCtx, k).value_or(-1), 1);
  auto again = client_.SetNX(kCtx, k, "3", seconds(60));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);
}

// The lone test server has no replica: a write that asks for one is stored on it and reported as
// done but unacknowledged; a SET NX that stored nothing asks for no acknowledgement.
TEST_F(RedisTest, AcknowledgedWritesWaitForReplicas) {
  const std::string k = key_("acked");
  // With no replica to answer, WAIT uses up its whole 50 ms, which is why the elapsed time below
  // has a lower bound.
  const Acks one{.replicas = 1, .timeout = std::chrono::milliseconds(50)};
  const auto started = steady_clock::now();
  const base::Error e = client_.Set(kCtx, k, "v", seconds(60), one);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "redis WAIT: 0 of 1 replicas acknowledged");
  // kDone tells the caller that the write took effect in spite of the error. Get confirms it just
  // below.
  EXPECT_EQ(e.Outcome(), base::Outcome::kDone);
  EXPECT_GE(steady_clock::now() - started, std::chrono::milliseconds(50));
  EXPECT_EQ(client_.Get(kCtx, k).value_or("?"), "v");
  // The key already exists, so nothing is stored, no WAIT follows, and the result is a plain false
  // instead of an acknowledgement error.
  auto nx = client_.SetNX(kCtx, k, "w", seconds(60), one);
  ASSERT_TRUE(nx.ok()) << nx.error().Text();
  EXPECT_FALSE(*nx);
  // A fresh key is stored, so here the missing replica does turn the result into an error.
  auto stored = client_.SetNX(kCtx, key_("acked-nx"), "w", seconds(60), one);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().Text(), "redis WAIT: 0 of 1 replicas acknowledged");
  // An Error converts to true when it holds an error, so EXPECT_FALSE means success. Zero replicas
  // behaves like leaving the argument out.
  EXPECT_FALSE(client_.Set(kCtx, k, "x", seconds(60), Acks{.replicas = 0}));
  EXPECT_FALSE(client_.Set(kCtx, k, "x", seconds(60)));
}

TEST_F(RedisTest, KeysMatchesPatternAndDelCounts) {
  for (const char* name : {"total:1", "total:22", "total:3", "other:1"}) {
    ASSERT_EQ(client_.Set(kCtx, key_(name), "x", seconds(60)).Text(), "");
  }
  auto keys = client_.Keys(kCtx, key_("total:*"));
  ASSERT_TRUE(keys.ok()) << keys.error().Text();
  // KEYS promises no order, so the names are sorted before they are compared.
  std::sort(keys->begin(), keys->end());
  EXPECT_EQ(*keys, (std::vector<std::string>{key_("total:1"), key_("total:22"), key_("total:3")}));

  auto none = client_.Keys(kCtx, key_("nothing:*"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  EXPECT_EQ(client_.Del(kCtx, key_("total:1")).value_or(-1), 1);
  EXPECT_EQ(client_.Del(kCtx, key_("total:1")).value_or(-1), 0);
  // The fallback is an empty list, whose size 0 differs from the expected 2, so a failed call
  // fails the check too.
  EXPECT_EQ(client_.Keys(kCtx, key_("total:*")).value_or(std::vector<std::string>{}).size(), 2U);
}

TEST_F(RedisTest, ScanGivesEveryMatchingKeyOnceAcrossPages) {
  // Enough keys for many pages of 10; only the "total:" ones match, and glob characters in a pattern
  // whose only wildcard is "*" stand for themselves.
  std::set<std::string> want;
  // 300 matching and 300 other keys: a walk in steps of 10 needs many pages, and some of what it
  // passes has to be filtered out.
  for (int i = 0; i < 300; ++i) {
    const std::string k = key_("total:" + std::to_string(i));
    ASSERT_EQ(client_.Set(kCtx, k, "x", seconds(60)).Text(), "");
    want.insert(k);
    ASSERT_EQ(client_.Set(kCtx, key_("other:" + std::to_string(i)), "x", seconds(60)).Text(), "");
  }
  // Read as a glob, "q[1]?" wants a 1 right after the q and would miss this key, which has a
  // bracket there. Finding it, and it alone, shows that StarGlob escaped everything but the star.
  ASSERT_EQ(client_.Set(kCtx, key_("q[1]?:a"), "x", seconds(60)).Text(), "");
  ASSERT_EQ(client_.Set(kCtx, key_("q1:a"), "x", seconds(60)).Text(), "");
  // SCAN itself may return a key more than once. A multiset keeps the repeats, so comparing its
  // size with the wanted set reveals them, while the set built from it checks that nothing is
  // missing or extra.
  std::multiset<std::string> got;
  int pages = 0;
  ASSERT_FALSE(Scan(
      client_, kCtx, StarGlob(key_("total:*")),
      [&](const std::vector<std::string>& keys) {
        ++pages;
        got.insert(keys.begin(), keys.end());
        return base::Error();
      },
      10));
  EXPECT_GT(pages, 1);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  EXPECT_EQ(got.size(), want.size()) << "a key given twice";
  EXPECT_EQ(ScanAll(client_, kCtx, StarGlob(key_("q[1]?:*"))).value_or(std::vector<std::string>{}),
            std::vector<std::string>{key_("q[1]?:a")});
  EXPECT_TRUE(ScanAll(client_, kCtx, StarGlob(key_("none:*")))->empty());

  // The page's error ends the walk.
  int calls = 0;
  base::Error stop = Scan(
      client_, kCtx, StarGlob(key_("*")),
      [&](const std::vector<std::string>&) {
        ++calls;
        // Over 600 keys match, so a walk that ignored this error would call again and push the
        // count past 1.
        return base::Error::New("stop");
      },
      10);
  EXPECT_EQ(stop.Text(), "stop");
  EXPECT_EQ(calls, 1);
}

TEST_F(RedisTest, ScriptRunsBySha1AndLoadsItselfWhenTheServerForgot) {
  const Script s("return {KEYS[1], ARGV[1]}");
  auto loaded = client_.Do(kCtx, {"SCRIPT", "LOAD", s.Text()});
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  // SCRIPT LOAD answers with the server's own digest of the text, which must equal Sha() or the
  // script could not be called by it.
  EXPECT_EQ(loaded->str, s.Sha());
  // The flush comes first: that round makes the server forget the script just loaded, so Run has
  // to supply the text. The second round then finds what the first one left behind.
  for (bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "forgotten" : "known");
    if (flush) {
      ASSERT_TRUE(client_.Do(kCtx, {"SCRIPT", "FLUSH"}).ok());
    }
    auto r = s.Run(client_, kCtx, {key_("k")}, {"v"});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, Reply::Array({Reply::String(key_("k")), Reply::String("v")}));
  }
  // A script's own error comes back as it is, not retried in full.
  auto bad = Script("return redis.error_reply('BAD no')").Run(client_, kCtx, {}, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Text(), HasSubstr("BAD no"));
}

TEST_F(RedisTest, DoReturnsEveryReplyType) {
  const std::string k = key_("counter");
  EXPECT_EQ(client_.Do(kCtx, {"PING"}).value_or(Reply{}), Reply::Status("PONG"));
  EXPECT_EQ(client_.Do(kCtx, {"INCRBY", k, "5"}).value_or(Reply{}), Reply::Integer(5));
  // The expiry is a second line of clean-up, in case the scope cannot delete the key.
  EXPECT_EQ(client_.Do(kCtx, {"EXPIRE", k, "60"}).value_or(Reply{}), Reply::Integer(1));

  const std::string nul_arg("a\0b", 3);
  const std::string script =
      "return {tonumber(ARGV[1]), ARGV[2], {KEYS[1]}, redis.status_reply('FINE'), redis.error_reply('BAD thing')}";
  // The "1" is the number of keys: k becomes KEYS[1], and "7" and the NUL string become ARGV[1]
  // and ARGV[2]. tonumber turns the text "7" into an integer reply.
  auto r = client_.Do(kCtx, {"EVAL", script, "1", k, "7", nul_arg});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The error is an element inside the array, so the call as a whole stays ok. Only an error as
  // the top-level reply fails a call.
  EXPECT_EQ(*r, Reply::Array({Reply::Integer(7), Reply::String(nul_arg), Reply::Array({Reply::String(k)}),
                              Reply::Status("FINE"), Reply::ErrorReply("BAD thing")}));
}

TEST_F(RedisTest, ErrorRepliesBecomeErrorsAndKeepTheConnection) {
  Options one = testOptions();
  // With a single connection, an unchanged client id at the end proves that no error in between
  // made the client reconnect.
  one.max_connections = 1;
  Client c(one);
  KeyScope key(c);
  const std::string list = key("list");
  // GET on a list makes the server answer WRONGTYPE, a reliable way to get an error reply.
  ASSERT_TRUE(c.Do(kCtx, {"RPUSH", list, "a"}).ok());
  const int64_t id = clientId(c);

  auto get = c.Get(kCtx, list);
  ASSERT_FALSE(get.ok());
  EXPECT_THAT(get.error().Text(), HasSubstr("redis: GET: WRONGTYPE"));
  EXPECT_EQ(get.error().Outcome(), base::Outcome::kNotDone) << "the server refused the command";
  auto unknown = c.Do(kCtx, {"NOSUCHCOMMAND", "x"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.error().Text(), HasSubstr("redis: NOSUCHCOMMAND: ERR unknown command"));
  auto bad_expiry = c.Set(kCtx, key("k"), "v", seconds(0));
  EXPECT_THAT(bad_expiry.Text(), HasSubstr("invalid expire time"));
  auto script_error = c.Do(kCtx, {"EVAL", "return redis.error_reply('MYERR custom')", "0"});
  ASSERT_FALSE(script_error.ok());
  EXPECT_THAT(script_error.error().Text(), HasSubstr("MYERR custom"));
  // A command without even a name is refused, and this too must leave the connection usable.
  EXPECT_FALSE(c.Do(kCtx, {}).ok());

  EXPECT_EQ(clientId(c), id) << "an error reply must not cost the connection";
}

TEST_F(RedisTest, SentCommandsAreReadLaterAndAnUnreadOneCostsItsConnection) {
  Options two = testOptions();
  // A sent command holds its connection until its reply is read, so two unread ones need two
  // connections.
  two.max_connections = 2;
  Client c(two);
  KeyScope key(c);
  const std::string k = key("pending");
  // Two commands in flight at once, read in the other order.
  auto set = c.Send(kCtx, {"SET", k, "v"});
  ASSERT_TRUE(set.ok()) << set.error().Text();
  auto bad = c.Send(kCtx, {"INCR", k});
  ASSERT_TRUE(bad.ok()) << bad.error().Text();
  // INCR on a missing key would answer 1. It fails because k holds "v", which shows that SET ran
  // although its reply is still unread.
  auto incr = bad->Wait();
  ASSERT_FALSE(incr.ok()) << "INCR ran before SET, or its error reply was taken for a value";
  EXPECT_THAT(incr.error().Text(), HasSubstr("redis: INCR:"));
  auto ok = set->Wait();
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(*ok, Reply::Status("OK"));
  EXPECT_FALSE(set->Wait().ok()) << "a reply is read once";

  // A pipeline: one write, its replies as one array in order, an error reply among them as an element.
  auto piped = c.SendPipeline(kCtx, {{"SET", k, "w"}, {"INCR", k}, {"GET", k}});
  ASSERT_TRUE(piped.ok()) << piped.error().Text();
  auto replies = piped->Wait();
  ASSERT_TRUE(replies.ok()) << replies.error().Text();
  ASSERT_EQ(replies->elements.size(), 3u);
  EXPECT_EQ(replies->elements[0], Reply::Status("OK"));
  EXPECT_EQ(replies->elements[1].type, Reply::Type::kError);
  EXPECT_EQ(replies->elements[2], Reply::String("w"));
  EXPECT_FALSE(c.SendPipeline(kCtx, {{"GET", k}, {}}).ok()) << "an empty command";
  ASSERT_EQ(c.Set(kCtx, k, "v", seconds(60)).Text(), "");

  // Dropped unread: its connection is closed, so the next call never reads the old reply as its own.
  const int64_t before = clientId(c);
  {
    // The reply object ends with this block, without a Wait. Were its connection lent on, the Get
    // below would read "stale".
    auto dropped = c.Send(kCtx, {"ECHO", "stale"});
    ASSERT_TRUE(dropped.ok());
  }
  EXPECT_EQ(c.Get(kCtx, k).value_or("?"), "v");
  std::set<int64_t> ids;
  // Calls made one after another are expected to get the same idle connection, hence one id in
  // four calls. It must differ from the one seen before the drop.
  for (int i = 0; i < 4; ++i) ids.insert(clientId(c));
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_NE(*ids.begin(), before) << "the connection of the unread reply was lent again";

  // A server that is gone fails the send or the wait, never both silently.
  Options none = testOptions();
  none.address = "127.0.0.1:1";
  Client down(none);
  // Send needs a connection before it can write, so the refusal shows here and no Wait is needed.
  EXPECT_FALSE(down.Send(kCtx, {"PING"}).ok());
}

TEST_F(RedisTest, DatabasesAreSeparate) {
  Options db1 = testOptions();
  db1.db = 1;
  Client other(db1);
  // This scope works through the client of database 1, because client_ would not see these keys
  // and could not delete them.
  KeyScope other_key(other);
  const std::string k = other_key("only-in-db1");
  ASSERT_EQ(other.Set(kCtx, k, "one", seconds(60)).Text(), "");
  EXPECT_EQ(other.Get(kCtx, k).value_or("?"), "one");
  EXPECT_EQ(client_.Get(kCtx, k).value_or("?"), "");
  // The fallback list is not empty, so a failed Keys is not mistaken for finding nothing.
  EXPECT_TRUE(client_.Keys(kCtx, other_key.prefix() + "*").value_or(std::vector<std::string>{"?"}).empty());
  auto db = other.Do(kCtx, {"CLIENT", "INFO"});
  ASSERT_TRUE(db.ok());
  // The spaces on both sides keep "db=10" from matching.
  EXPECT_THAT(db->str, HasSubstr(" db=1 "));
}

TEST_F(RedisTest, ManyThreadsShareABoundedPool) {
  Options o = testOptions();
  // Sixteen threads compete for four connections, so most calls have to wait for one to come back.
  o.max_connections = 4;
  Client c(o);
  KeyScope key(c);
  constexpr int kThreads = 16;
  constexpr int kRounds = 50;
  std::mutex mu;
  std::set<int64_t> ids;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string k = key("t" + std::to_string(t) + ":" + std::to_string(i));
        // Each value is unique, as rounds stay below 1000: thread 3 in round 7 writes 3007. A
        // reply handed to the wrong thread therefore shows as a mismatch.
        const std::string v = std::string("v\0", 2) + std::to_string(t * 1000 + i);
        if (c.Set(kCtx, k, v, seconds(60))) ++failures;
        if (c.Get(kCtx, k).value_or("?") != v) ++failures;
        if (c.Del(kCtx, k).value_or(-1) != 1) ++failures;
        auto id = c.Do(kCtx, {"CLIENT", "ID"});
        if (!id.ok()) {
          ++failures;
          continue;
        }
        // Taken after the server calls, so the lock guards the set without making the threads run
        // one by one.
        std::lock_guard lock(mu);
        ids.insert(id->integer);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GE(ids.size(), 1U);
  // Counts every connection seen over the whole run. It also catches connections dropped and
  // reopened, since each new one has a new id.
  EXPECT_LE(ids.size(), o.max_connections) << "more connections than the pool allows";
}

TEST_F(RedisTest, WaitForAFreeConnectionIsBounded) {
  Options o = testOptions();
  o.max_connections = 1;
  Client c(o);
  KeyScope key(c);
  // The only connection is busy for two seconds in a server-side blocking pop.
  std::thread busy([&] { EXPECT_TRUE(c.Do(kCtx, {"BLPOP", key("empty"), "2"}).ok()); });
  // Once the server holds the pop, its connection is taken.
  ASSERT_TRUE(Eventually([&] {
    // Asked through the fixture's client, as the only connection of c is taken by the pop.
    auto clients = client_.Do(kCtx, {"CLIENT", "LIST"});
    return clients.ok() && clients->str.find("cmd=blpop") != std::string::npos;
  }));

  const auto start = steady_clock::now();
  auto r = c.Get(kCtx.WithDeadline(steady_clock::now() + milliseconds(100)), key("k"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Text(), HasSubstr("no free connection"));
  // The bound lies between the 100 ms deadline and the two seconds of the pop: a Get that waited
  // for the pop to end would exceed it.
  EXPECT_LT(steady_clock::now() - start, milliseconds(1500)) << "waited past its deadline";

  // Without a short deadline a caller waits until the connection comes back.
  EXPECT_TRUE(c.Get(kCtx, key("k")).ok());
  // The thread uses c and key by reference, so it must end before they do.
  busy.join();
}

TEST(RedisOptionsTest, BadOptionsGiveClearErrors) {
  // Missing host, missing or non-numeric port, ports just outside 1 to 65535, and IPv6 hosts
  // without brackets or with nothing between them.
  for (const char* address : {"", "localhost", "localhost:", ":6379", "host:port", "host:0", "host:65536", "::1:6379",
                              "[]:6379", "host:63 79"}) {
    SCOPED_TRACE(address);
    Options o;
    o.address = address;
    // Constructing the client reports nothing; bad options come out as the error of the first
    // call.
    Client c(o);
    auto r = c.Get(kCtx, "k");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), HasSubstr("redis: invalid address"));
  }
  Options o = testOptions();
  o.max_connections = 0;
  Client c(o);
  EXPECT_THAT(c.Get(kCtx, "k").error().Text(), HasSubstr("max_connections"));
}

TEST(RedisFailureTest, NothingListeningFailsFast) {
  Options o;
  // A port found free a moment ago, so the connect is refused at once rather than left unanswered.
  o.address = "127.0.0.1:" + std::to_string(FreePort());
  Client c(o);
  const auto start = steady_clock::now();
  auto get = c.Get(kCtx, "k");
  ASSERT_FALSE(get.ok());
  EXPECT_THAT(get.error().Text(), HasSubstr("redis: connect to " + o.address + ": Connection refused"));
  const base::Error set = c.Set(kCtx, "k", "v", seconds(1));
  EXPECT_THAT(set.Text(), HasSubstr("Connection refused"));
  // kNotDone tells the caller that repeating the write cannot store it twice.
  EXPECT_EQ(set.Outcome(), base::Outcome::kNotDone) << "the command never left";
  EXPECT_FALSE(c.SetNX(kCtx, "k", "v", seconds(1)).ok());
  EXPECT_FALSE(c.Keys(kCtx, "*").ok());
  EXPECT_FALSE(c.Del(kCtx, "k").ok());
  // Five calls: had a refusal waited for the connect time-out, they would have taken five times that.
  EXPECT_LT(steady_clock::now() - start, 3 * o.connect_timeout) << "a refused connect must not wait";
}

TEST(RedisFailureTest, SilentServerTimesOutAndItsConnectionIsDropped) {
  Peer server(Peer::Mode::kSilent);
  Options o;
  o.address = server.Address();
  o.command_timeout = milliseconds(200);
  // With one connection allowed, reusing the timed-out one would keep Accepted() at 1.
  o.max_connections = 1;
  Client c(o);
  for (int call = 1; call <= 2; ++call) {
    const auto start = steady_clock::now();
    auto r = c.Get(kCtx, "k");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), HasSubstr("redis: GET timed out after"));
    EXPECT_LT(steady_clock::now() - start, seconds(2));
  }
  // Each call had to open a fresh connection: a timed-out one is never reused. (The server's thread
  // may take the second one from the backlog only after the call gave up.)
  EXPECT_TRUE(Eventually([&] { return server.Accepted() >= 2; }));
  // Waiting for at least two and then asking for exactly two also shows that no call retried
  // behind the caller's back.
  EXPECT_EQ(server.Accepted(), 2);
}

// The time-out bounds the call, not each read: a reply that keeps trickling in still ends at the deadline.
TEST(RedisFailureTest, TricklingReplyEndsAtTheCallsDeadline) {
  Peer server(Peer::Mode::kScripted, trickle);
  Options o;
  o.address = server.Address();
  // A new byte comes every 20 ms, so a limit of 300 ms on each read would never run out. Counted
  // over the call, it ends after about 15 of the 208 bytes.
  o.command_timeout = milliseconds(300);
  Client c(o);
  auto r = c.Get(kCtx, "k");
  ASSERT_FALSE(r.ok()) << "the whole reply came although it took far longer than the call's time-out";
  EXPECT_THAT(r.error().Text(), HasSubstr("redis: GET timed out after"));
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::kTimeout);
  EXPECT_TRUE(r.error().Retryable());
  EXPECT_EQ(r.error().Outcome(), base::Outcome::kUnknown);  // the command was sent: the server may have run it
}

TEST(RedisFailureTest, ContextDeadlineShortensTheCommandTimeout) {
  Peer server(Peer::Mode::kSilent);
  Options o;
  o.address = server.Address();
  // Far above the 200 ms of the context, so the ten-second bound holds only if the shorter of the
  // two limits wins.
  o.command_timeout = seconds(30);
  Client c(o);
  auto start = steady_clock::now();
  auto r = c.Get(kCtx.WithDeadline(steady_clock::now() + milliseconds(200)), "k");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Text(), HasSubstr("timed out"));
  EXPECT_LT(steady_clock::now() - start, seconds(10));

  // A deadline already past gives its own message, not that of a command that timed out.
  auto past = c.Get(kCtx.WithDeadline(steady_clock::now() - milliseconds(1)), "k");
  ASSERT_FALSE(past.ok());
  EXPECT_THAT(past.error().Text(), HasSubstr("deadline exceeded"));
}

TEST(RedisFailureTest, PasswordNeverAppearsInErrors) {
  Peer server(Peer::Mode::kSilent);
  Options o;
  o.address = server.Address();
  // With a password set, AUTH is the first exchange on a new connection, so the silence is met
  // there and the error names AUTH instead of GET.
  o.password = "pa55-secret";
  o.command_timeout = milliseconds(200);
  Client c(o);
  auto r = c.Get(kCtx, "k");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Text(), HasSubstr("redis: AUTH timed out"));
  EXPECT_THAT(r.error().Detailed(), Not(HasSubstr("pa55-secret")));
}

// Writing to a connection the server has closed raises SIGPIPE, which would end the whole process.
TEST(RedisFailureTest, ServerGoneDuringALargeWriteIsAnErrorNotASignal) {
  // 16 MiB is meant to be more than the socket buffers take at once, so the client is still
  // writing when the other end goes away.
  const std::string big(16 << 20, 'x');
  for (bool reset : {true, false}) {
    Peer server(reset ? Peer::Mode::kReset : Peer::Mode::kScripted, okThenClose);
    Options o;
    o.address = server.Address();
    o.password = "pw";  // answered by okThenClose, which closes right after
    Client c(o);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(c.Set(kCtx, "k", big, seconds(1))) << "a closed connection cannot have stored the value";
    }
  }
}

TEST(RedisRestartTest, StoppedServerFailsAndARestartedOneServesAgain) {
  ThrowawayRedis server("redis.sh");
  ASSERT_TRUE(server.Start());
  Options o;
  o.address = server.Address();
  o.max_connections = 4;
  Client c(o);
  // Several pooled connections, all of which the restart leaves dead.
  std::vector<std::thread> busy;
  // The three pops overlap for 0.2 s, so each needs a connection of its own; run in turn they
  // could share one. A pop that runs out answers nil, which counts as ok.
  for (int i = 0; i < 3; ++i) busy.emplace_back([&] { EXPECT_TRUE(c.Do(kCtx, {"BLPOP", "nothing", "0.2"}).ok()); });
  for (auto& t : busy) t.join();
  ASSERT_EQ(c.Set(kCtx, "k", "before", seconds(60)).Text(), "");

  ASSERT_TRUE(server.Stop());
  auto down = c.Get(kCtx, "k");
  ASSERT_FALSE(down.ok());
  // The error names the refused reconnect, not the broken pooled connection that the client may
  // have tried first.
  EXPECT_THAT(down.error().Text(), HasSubstr("Connection refused"));

  ASSERT_TRUE(server.Start());
  // The very first call after the restart has to succeed: the caller is not expected to retry
  // until the dead connections are used up.
  auto after = c.Get(kCtx, "k");
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_EQ(*after, "") << "the throw-away server keeps nothing across a restart";
  ASSERT_EQ(c.Set(kCtx, "k", "after", seconds(60)).Text(), "");
  EXPECT_EQ(c.Get(kCtx, "k").value_or("?"), "after");
}

TEST(RedisRestartTest, PasswordIsSentOnEveryNewConnection) {
  ThrowawayRedis server("redis.sh");
  ASSERT_TRUE(server.Start());
  Options admin;
  admin.address = server.Address();
  Client setup(admin);
  // Done on a throw-away server, since a password on the shared one would lock out the other
  // tests. The space in it checks that the password travels as one argument.
  ASSERT_TRUE(setup.Do(kCtx, {"CONFIG", "SET", "requirepass", "s3cret pass"}).ok());

  Options good = admin;
  good.password = "s3cret pass";
  // A second step when connecting: the server refuses to select a database before AUTH, so the
  // order of the two is tested as well.
  good.db = 2;
  Client authed(good);
  ASSERT_EQ(authed.Set(kCtx, "k", "v", seconds(60)).Text(), "");
  EXPECT_EQ(authed.Get(kCtx, "k").value_or("?"), "v");

  Options wrong = admin;
  wrong.password = "not-it";
  auto denied = Client(wrong).Get(kCtx, "k");
  ASSERT_FALSE(denied.ok());
  EXPECT_THAT(denied.error().Text(), HasSubstr("redis: AUTH: WRONGPASS"));
  EXPECT_THAT(denied.error().Text(), Not(HasSubstr("not-it")));

  auto anonymous = Client(admin).Get(kCtx, "k");
  ASSERT_FALSE(anonymous.ok());
  // Without a password the client sends no AUTH, so the refusal comes from the server's answer to
  // a later command.
  EXPECT_THAT(anonymous.error().Text(), HasSubstr("NOAUTH"));
}

}  // namespace
}  // namespace platform::redis
