#pragma once

// The process as a list of components: each started once, in the order added, and stopped once, in the
// reverse order. A start that fails ends the start with one line naming the component and its error;
// what had started is stopped again in reverse and nothing after it starts.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace oss {

// How a stop is asked for.
struct StopRequest {
  // Every stop returns by then, or as soon after as its own bounded calls allow: the drain's end after a
  // shut-down, shortly after now when a later start failed.
  std::chrono::steady_clock::time_point deadline;
  // Whether the process served (every component started and the serving phase ended); false when the
  // stop undoes a failed start.
  bool served = false;
};

// One part of the process's wiring. Start and Stop are called from the application's thread only.
class Component {
 public:
  // Destroyed in the reverse order of the adds, once every component has stopped.
  virtual ~Component() = default;
  // Shown in the line of a failed start.
  virtual std::string_view Name() const = 0;
  // Gets the component ready. An error ends the start; the component is then not stopped (a start that
  // fails half-way undoes its own half).
  virtual platform::base::Error Start() = 0;
  // Ends what Start began, within the request's deadline. Never throws.
  virtual void Stop(const StopRequest& request) { (void)request; }
};

class Application {
 public:
  // `serve` blocks for the serving phase (until a termination signal's drain has ended) and returns the
  // deadline of every stop after it.
  explicit Application(std::function<std::chrono::steady_clock::time_point()> serve);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Appends a component; its start comes after those of every component added before.
  template <class C, class... A>
  C& Add(A&&... args) {
    auto c = std::make_unique<C>(std::forward<A>(args)...);
    C& ref = *c;
    components_.push_back(std::move(c));
    return ref;
  }

  // Starts the components, serves, stops them in reverse, then destroys them in reverse (so whatever a
  // component owns for the life of the process ends with the run). Called once. 0 after a served run; 1 after a failed
  // start, which is logged at fatal level as "<name>: <error>" (an exception thrown by a start counts as its error: the
  // process never aborts on one).
  int Run();

  // How long the stops after a failed start may take.
  static constexpr std::chrono::seconds kFailedStartStopBound{2};

 private:
  void stopStarted(const StopRequest& request);
  void destroyAll();

  std::function<std::chrono::steady_clock::time_point()> serve_;
  std::vector<std::unique_ptr<Component>> components_;
  std::size_t started_ = 0;
};

}  // namespace oss
