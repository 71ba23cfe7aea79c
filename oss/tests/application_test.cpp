// The application object: starts in order, stops in reverse, and a failed start (an error or a thrown
// exception) is one fatal line that undoes what had started.
#include "oss/main/application.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/db/db.h"
#include "common/redis/redis.h"
#include "platform/base/context.h"
#include "platform/log/log.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace log = platform::log;

// What the steps of one run did, in call order. Steps hold a reference to it, so a test declares
// it before the application that owns them.
struct Journal {
  std::vector<std::string> events;
  std::vector<oss::StopRequest> stops;
};

// A component that records its calls and can fail its start in either of the two ways the
// application must handle: a returned error or an exception.
class Step final : public oss::Component {
 public:
  enum class Fail { kNo, kError, kThrow };
  Step(Journal& j, std::string name, Fail fail = Fail::kNo) : j_(j), name_(std::move(name)), fail_(fail) {}
  std::string_view Name() const override { return name_; }
  platform::base::Error Start() override {
    // Recorded before the failure is raised, so a failed start still shows up as an event, and the
    // missing "stop" for the same name proves that it was not stopped.
    j_.events.push_back("start " + name_);
    if (fail_ == Fail::kError) return platform::base::Error::New("port 1 in use");
    if (fail_ == Fail::kThrow) throw std::runtime_error("bad_alloc of a kind");
    return {};
  }
  void Stop(const oss::StopRequest& r) override {
    j_.events.push_back("stop " + name_);
    j_.stops.push_back(r);
  }

 private:
  Journal& j_;
  std::string name_;
  Fail fail_;
};

struct FatalLines {
  FatalLines() {
    // The sink captures this, so the object must stay where it is until the destructor takes the
    // sink out again.
    log::SetSinkForTesting([this](log::Level l, std::string_view line) {
      if (l == log::Level::kFatal) lines.emplace_back(line);
    });
  }
  ~FatalLines() { log::SetSinkForTesting(nullptr); }
  std::vector<std::string> lines;
};

TEST(Application, StartsInOrderServesAndStopsInReverseWithTheServingDeadline) {
  Journal j;
  // Seven seconds ahead is an arbitrary value that the stops can be compared with exactly: the
  // deadline returned by the serving function must reach each component unchanged.
  const auto deadline = Clock::now() + std::chrono::seconds(7);
  oss::Application app([&] {
    j.events.emplace_back("serve");
    return deadline;
  });
  for (const char* n : {"a", "b", "c"}) app.Add<Step>(j, n);
  EXPECT_EQ(app.Run(), 0);
  EXPECT_EQ(j.events,
            (std::vector<std::string>{"start a", "start b", "start c", "serve", "stop c", "stop b", "stop a"}));
  for (const auto& s : j.stops) {
    EXPECT_TRUE(s.served);
    EXPECT_EQ(s.deadline, deadline);
  }
}

TEST(Application, AFailedStartIsOneFatalLineAndStopsWhatStartedInReverse) {
  for (auto fail : {Step::Fail::kError, Step::Fail::kThrow}) {
    Journal j;
    FatalLines fatal;
    bool served = false;
    oss::Application app([&] {
      served = true;
      return Clock::now();
    });
    app.Add<Step>(j, "a");
    app.Add<Step>(j, "b");
    // The failing step sits between two started ones and one not yet reached, so the expected
    // events show both that "server" is never started and that neither it nor "admin" is stopped.
    app.Add<Step>(j, "admin", fail);
    app.Add<Step>(j, "server");
    // Together with the clock read after the run, this brackets the deadline: not earlier than the
    // start of the run, and at most kFailedStartStopBound past the moment of the check.
    const auto before = Clock::now();
    EXPECT_EQ(app.Run(), 1);
    EXPECT_FALSE(served);
    EXPECT_EQ(j.events, (std::vector<std::string>{"start a", "start b", "start admin", "stop b", "stop a"}));
    for (const auto& s : j.stops) {
      EXPECT_FALSE(s.served);
      EXPECT_LE(s.deadline, Clock::now() + oss::Application::kFailedStartStopBound);
      EXPECT_GE(s.deadline, before);
    }
    // An assertion rather than an expectation, because the next line indexes the first element.
    ASSERT_EQ(fatal.lines.size(), 1u);
    EXPECT_NE(fatal.lines[0].find(fail == Step::Fail::kError ? "admin: port 1 in use" : "admin: bad_alloc of a kind"),
              std::string::npos)
        << fatal.lines[0];
  }
}

// Owns registries as the service's pools component does: installed at its start, closed at its stop,
// gone with the application.
class Registries final : public oss::Component {
 public:
  // Takes the caller's pointer by reference, so the address noted in Start is still readable after
  // the application and this component are destroyed.
  explicit Registries(platform::redis::Client*& seen) : seen_(seen) {}
  std::string_view Name() const override { return "pools"; }
  platform::base::Error Start() override {
    common::db::Install(&groups_);
    common::redis::Install(&clients_);
    seen_ = &common::redis::Default();
    return {};
  }
  void Stop(const oss::StopRequest&) override {
    groups_.Close();
    clients_.Close();
  }

 private:
  platform::redis::Client*& seen_;
  common::db::Groups groups_;
  common::redis::Clients clients_;
};

TEST(Application, ARunThatFailedToStartLeavesNoClosedPoolForTheNextRun) {
  const auto bg = platform::base::Context::Background();
  // The second pass does in the same process what the first did, so a registry left installed by
  // the first would show up there.
  for (int run = 0; run < 2; ++run) {
    Journal j;
    FatalLines fatal;
    platform::redis::Client* seen = nullptr;
    {
      oss::Application app([] { return Clock::now(); });
      app.Add<Registries>(seen);
      app.Add<Step>(j, "admin", Step::Fail::kError);
      EXPECT_EQ(app.Run(), 1);
    }
    // Proves that Start ran and noted an address; otherwise the comparison below would hold
    // trivially against null.
    ASSERT_NE(seen, nullptr);
    // The run's clients are gone with it: the accessor no longer points at them.
    EXPECT_NE(&common::redis::Default(), seen);
    // The groups the run closed went with it: a group is not configured here, never closed.
    const std::string text = common::db::DB(bg, "default").GetAll(bg, "SELECT 1").error().Text();
    EXPECT_NE(text.find("is not configured"), std::string::npos) << "run " << run << ": " << text;
  }
}

}  // namespace
