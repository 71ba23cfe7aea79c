#include "oss/main/application.h"

#include <exception>
#include <string>
#include <utility>

#include "oss/main/configuration.h"
#include "platform/log/log.h"

namespace oss {

namespace log = platform::log;

Application::Application(std::function<std::chrono::steady_clock::time_point()> serve) : serve_(std::move(serve)) {}

// Components still started when the object goes (an exception between Run's phases) are stopped here,
// so no thread of theirs outlives the object.
Application::~Application() {
  stopStarted({.deadline = std::chrono::steady_clock::now() + kFailedStartStopBound, .served = false});
  destroyAll();
}

// What a component owns for the process (a registry its module's accessors point at) may be used by
// those after it: they go first.
void Application::destroyAll() {
  while (!components_.empty()) components_.pop_back();
}

int Application::Run() {
  for (const auto& c : components_) {
    platform::base::Error err;
    try {
      err = c->Start();
    } catch (const std::exception& e) {
      err = platform::base::Error::New(e.what());
    } catch (...) {
      err = platform::base::Error::New("unknown exception");
    }
    if (err) {
      // One line per bad setting when there are several, each naming the component.
      const std::string text = err.Text();
      for (std::string_view line : LinesOf(text)) log::Fatal("{}: {}", c->Name(), line);
      stopStarted({.deadline = std::chrono::steady_clock::now() + kFailedStartStopBound, .served = false});
      destroyAll();
      return 1;
    }
    ++started_;
  }
  const auto deadline = serve_();
  stopStarted({.deadline = deadline, .served = true});
  destroyAll();
  return 0;
}

void Application::stopStarted(const StopRequest& request) {
  while (started_ > 0) {
    Component& c = *components_[--started_];
    try {
      c.Stop(request);
    } catch (const std::exception& e) {
      log::Error("stopping {}: {}", c.Name(), e.what());
    } catch (...) {
      log::Error("stopping {}: unknown exception", c.Name());
    }
  }
}

}  // namespace oss
