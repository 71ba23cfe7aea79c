// A fault proxy in front of one server, for the fault runs (scripts/faults.sh long):
//
//   oss-fault-proxy --listen PORT --upstream PORT --protocol http|redis|postgres
//
// It passes everything on and takes commands, one a line, on standard input; each timed one runs
// beside the next:
//   reset                       resets every open connection
//   stall MS                    holds what both sides send for MS milliseconds, then hands it on
//   refuse MS                   refuses new connections and resets the open ones for MS milliseconds
//   arm POINT ACTION PREFIX     acts on the next request whose name begins with PREFIX (the rest of the
//                               line): POINT before, after or byte=N; ACTION reset, close or stall (a
//                               stall ends at the next "resume" or stall's end)
//   resume                      hands on whatever a stall holds
//   disarm                      takes back the armed fault
// It prints one line per command taken and, at the end of its input, the requests it saw by name.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/fault_proxy.h"

namespace {

using platform::testing::FaultProxy;

int usage() {
  std::cerr << "usage: oss-fault-proxy --listen PORT --upstream PORT --protocol http|redis|postgres\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int listen = -1;
  int upstream = -1;
  std::string protocol;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--listen") {
      listen = std::atoi(argv[i + 1]);
    } else if (flag == "--upstream") {
      upstream = std::atoi(argv[i + 1]);
    } else if (flag == "--protocol") {
      protocol = argv[i + 1];
    } else {
      return usage();
    }
  }
  FaultProxy::Protocol p;
  if (protocol == "http") {
    p = FaultProxy::Protocol::kHttp;
  } else if (protocol == "redis") {
    p = FaultProxy::Protocol::kRedis;
  } else if (protocol == "postgres") {
    p = FaultProxy::Protocol::kPostgres;
  } else {
    return usage();
  }
  if (listen <= 0 || listen > 65535 || upstream <= 0 || upstream > 65535) return usage();
  FaultProxy proxy(static_cast<std::uint16_t>(upstream), p, static_cast<std::uint16_t>(listen));
  std::cout << "listening on " << proxy.Address() << std::endl;

  std::vector<std::thread> timers;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "reset") {
      proxy.ResetAll();
    } else if (command == "stall" || command == "refuse") {
      int ms = 0;
      in >> ms;
      if (command == "stall") {
        proxy.Stall();
      } else {
        proxy.Refuse();
        proxy.ResetAll();
      }
      timers.emplace_back([&proxy, command, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (command == "stall") {
          proxy.Resume();
        } else {
          proxy.Accept();
        }
      });
    } else if (command == "resume") {
      proxy.Resume();
    } else if (command == "disarm") {
      proxy.Disarm();
    } else if (command == "arm") {
      std::string point, action, prefix;
      in >> point >> action;
      std::getline(in, prefix);
      if (!prefix.empty() && prefix[0] == ' ') prefix.erase(0, 1);
      FaultProxy::Fault f{.request = FaultProxy::Prefix(prefix)};
      if (point == "before") {
        f.point = FaultProxy::Point::kBefore;
      } else if (point == "after") {
        f.point = FaultProxy::Point::kAfter;
      } else if (point.starts_with("byte=")) {
        f.point = FaultProxy::Point::kAtByte;
        f.byte = std::strtoull(point.c_str() + 5, nullptr, 10);
      } else {
        std::cout << "bad point: " << line << std::endl;
        continue;
      }
      if (action == "reset") {
        f.action = FaultProxy::Action::kReset;
      } else if (action == "close") {
        f.action = FaultProxy::Action::kClose;
      } else if (action == "stall") {
        f.action = FaultProxy::Action::kStall;
      } else {
        std::cout << "bad action: " << line << std::endl;
        continue;
      }
      proxy.Arm(std::move(f));
    } else if (!command.empty()) {
      std::cout << "unknown command: " << line << std::endl;
      continue;
    }
    if (!command.empty()) std::cout << "done: " << line << " (fired so far " << proxy.Fired() << ")" << std::endl;
  }
  for (auto& t : timers) t.join();
  proxy.Resume();
  for (const auto& [name, n] : proxy.Requests()) std::cout << n << "\t" << name << "\n";
  return 0;
}
