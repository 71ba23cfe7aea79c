#pragma once

// A loopback forwarder to stand between a client and a real server (Redis, PostgreSQL, the object
// store), so a test can break the path at a chosen point without touching the server other suites
// share: refuse connections, reset or close them, stall them as a stopped server would, at a chosen
// request (or a chosen byte of it), before it, or after it has reached the server but before its reply.
// It names the requests that pass by the protocol it carries and counts them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace platform::testing {

class FaultProxy {
 public:
  // How requests are told apart and named:
  //   kHttp      HTTP/1.1 requests (heads, bodies by Content-Length), named "METHOD /bucket",
  //              "METHOD /bucket/*" for an object, followed by the names of the query's parameters
  //              ("GET /tenantid-7?policy", "PUT /tenantid-7/*?partNumber&uploadId")
  //   kRedis     RESP commands, named by the command in capitals and its first argument
  //              ("SET oss:total:tenantId-7", "GET k", "PING")
  //   kPostgres  a simple query, or the extended-protocol messages up to their Sync, named by the
  //              statement's text ("INSERT INTO ...", "COMMIT"); a cancel request is "CANCEL"
  enum class Protocol { kHttp, kRedis, kPostgres };

  // Where an armed fault acts on its request.
  enum class Point {
    kBefore,  // no byte of the request passes
    kAtByte,  // the first `byte` bytes of the request pass, the rest does not
    kAfter,   // the whole request reaches the server; its reply does not (the action is taken when
              // the reply's first byte comes back)
  };
  enum class Action {
    kReset,  // both sides of the connection are reset (RST)
    kClose,  // both sides are closed (FIN)
    kStall,  // nothing more passes on that connection either way until Resume
  };
  using Match = std::function<bool(std::string_view name)>;
  // The names that begin with `prefix`.
  static Match Prefix(std::string prefix);

  struct Fault {
    Match request;  // which requests count; empty: every request
    int nth = 1;    // acts on the nth matching request from Arm on (1: the next one)
    int times = 1;  // and on this many in a row from there; 0: on every one
    Point point = Point::kBefore;
    std::size_t byte = 0;  // kAtByte: how many bytes of the request pass
    Action action = Action::kReset;
    // Once it acts the server is gone: new connections are refused until Accept, and the other open
    // ones are reset (a client cannot send the request again on a connection it kept).
    bool refuse_after = false;
  };

  // Listens on `listen` of 127.0.0.1 (0: a free port).
  FaultProxy(std::uint16_t upstream, Protocol protocol, std::uint16_t listen = 0);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::uint16_t Port() const;
  std::string Address() const;  // 127.0.0.1:PORT

  // One fault at a time: Arm replaces the one armed before and starts its count afresh.
  void Arm(Fault fault);
  void Disarm();
  // How often the fault armed last has acted so far.
  int Fired() const;

  // Connections are refused from now on (the port stays reserved, nothing listens), until Accept.
  // Connections already open go on.
  void Refuse();
  void Accept();
  // Every open connection is reset now.
  void ResetAll();
  // Nothing passes from now on, on open and new connections alike: what either side sends (and its
  // closing) is kept in arrival order, as in the sockets of a server stopped by SIGSTOP, until Resume
  // hands it all on in that order. Resume also ends the stalls of faults.
  void Stall();
  void Resume();
  std::size_t HeldBytes() const;

  // The requests seen so far by name (all, or those whose name begins with `prefix`), and how often.
  std::map<std::string, int> Requests(std::string_view prefix = "") const;
  void ResetRequests();
  int Accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::testing
