#include "common/consul/consul.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/config/config.h"
#include "platform/consul/testing/double.h"
#include "platform/metrics/metrics.h"

namespace common::consul {
namespace {

namespace config = platform::config;
namespace dbl = platform::consul::testing;
using namespace std::chrono_literals;

using platform::metrics::CounterValue;

// The lines meant for standard output, as they come.
class Output {
 public:
  Output() {
    testing::SetOutput([this](std::string_view line) {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mu_);
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines_.push_back(std::move(l));
      at_.push_back(now);
      cv_.notify_all();
    });
  }
  ~Output() { testing::SetOutput(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits until a line equal to (or, with prefix, beginning with) `want` has come; the lines from the
  // first one after `from` up to it.
  std::vector<std::string> WaitFor(std::string_view want, bool prefix = false, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    std::vector<std::string> seen;
    bool found = cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = from_; i < lines_.size(); ++i) {
        if (lines_[i] == want || (prefix && lines_[i].rfind(want, 0) == 0)) {
          seen.assign(lines_.begin() + static_cast<std::ptrdiff_t>(from_),
                      lines_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          from_ = i + 1;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(found) << "no line " << want;
    if (found) lastAt_ = at_[from_ - 1];
    return seen;
  }
  // When the line the last WaitFor found was printed (by the thread that printed it).
  std::chrono::steady_clock::time_point LastAt() {
    std::lock_guard lock(mu_);
    return lastAt_;
  }
  // Forgets the lines so far.
  void Skip() {
    std::lock_guard lock(mu_);
    lines_.clear();
    at_.clear();
    from_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> at_;
  std::chrono::steady_clock::time_point lastAt_;
  std::size_t from_ = 0;
};

class ConsulConfig : public ::testing::Test {
 public:
  void SetUp() override {
    dbl::Clear();
    testing::Reset();
    testing::SetRetryPause(5000ms);
    testing::SetWatchWait(60s);
    name_ = std::string("svc-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    key_ = "config/" + name_ + "/" + name_;
  }
  void TearDown() override { testing::Reset(); }

  // The local file's content: the agent's address, the service name and a key only the file has.
  void local(bool with_name = true) {
    nlohmann::json t = {{"consul", {{"address", dbl::Address()}}}, {"onlyLocal", {{"x", 1}}}};
    if (with_name) t["server"] = {{"name", name_}};
    config::Default().SetTree(t);
  }
  std::uint64_t loadedIndex() {
    auto r = loadFromConsul(key_);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->index : 0;
  }
  // Loads `doc` through the start-up step and waits until the watch's first blocking read is held.
  void startWith(const std::string& doc) {
    local();
    dbl::Put(key_, doc);
    Init();
    waitBlocked();
    out_.Skip();
  }
  void waitBlocked() {
    for (int i = 0; i < 500; ++i) {
      for (const auto& r : dbl::Requests()) {
        if (r["method"] == "GET" && r["path"] == "/v1/kv/" + key_ && r["query"].contains("index")) return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the watch never read";
  }
  // Waits until a watch read from `index` (with the given wait, when one is named) has come.
  void waitBlockedAt(std::uint64_t index, std::string_view wait = {}) {
    for (int i = 0; i < 500; ++i) {
      for (const auto& r : dbl::Requests()) {
        if (r["method"] == "GET" && r["path"] == "/v1/kv/" + key_ &&
            r["query"].value("index", "") == std::to_string(index) &&
            (wait.empty() || r["query"].value("wait", "") == wait)) {
          return;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the watch never read from index " << index;
  }
  std::string change(std::uint64_t index) {
    return "检测到 Consul 配置变更: " + key_ + ", New Index: " + std::to_string(index);
  }
  std::uint64_t currentIndex() {
    auto reply = dbl::Call("GET", "/v1/kv/" + key_);
    return std::stoull(reply.Header("x-consul-index"));
  }

  Output out_;
  std::string name_;
  std::string key_;
};

TEST_F(ConsulConfig, LoadReplacesTheLocalFileAsAWhole) {
  local();
  dbl::Put(key_, R"({"cache":{"localTTL":60},"server":{"name":")" + name_ + R"("}})");
  std::uint64_t index = currentIndex();
  Init();
  EXPECT_EQ(config::Default().Get("cache.localTTL").Int(), 60);
  EXPECT_TRUE(config::Default().Get("onlyLocal.x").IsNil());
  EXPECT_TRUE(config::Default().Get("consul.address").IsNil());
  std::vector<std::string> want = {
      "服务名称: " + name_,
      "从 Consul 读取配置键: " + key_,
      "Consul 地址: " + dbl::Address(),
      "已从 Consul 加载配置, Index: " + std::to_string(index),
      "已从 Consul 成功加载初始配置",
  };
  // The watch starts at once and may already be reporting (see below): the load's lines come first.
  std::vector<std::string> lines = out_.Lines();
  ASSERT_GE(lines.size(), want.size());
  lines.resize(want.size());
  EXPECT_EQ(lines, want);
  ASSERT_TRUE(Registry());
  // The loaded document has no consul.address: the watch goes to the default address, whatever the
  // local file said (nothing listens there, so it reports read errors).
  testing::SetRetryPause(100ms);
  out_.WaitFor("Consul 监听出错: ", true);
}

TEST_F(ConsulConfig, LoadFailuresKeepTheLocalFile) {
  struct Case {
    const char* name;
    std::function<void(ConsulConfig&)> prepare;
    bool with_name;
    std::vector<std::string> want;  // after the name, key and address lines; "*" ends in a prefix match
  };
  const std::string fallback = "从 Consul 获取配置失败，使用本地配置文件";
  const Case cases[] = {
      {"missing key", [](ConsulConfig&) {}, true, {"Consul 中未找到配置键: KEY", fallback}},
      {"empty value",
       [](ConsulConfig& t) { dbl::Put(t.key_, ""); },
       true,
       {"已从 Consul 加载配置, Index: *", fallback}},
      {"no known format",
       [](ConsulConfig& t) { dbl::Put(t.key_, "\x01\x02 not a document {"); },
       true,
       {"已从 Consul 加载配置, Index: *", "创建配置适配器失败: *"}},
      {"agent unreachable",
       [](ConsulConfig&) {
         config::Default().SetTree(
             {{"consul", {{"address", "127.0.0.1:1"}}}, {"onlyLocal", {{"x", 1}}}, {"server", {{"name", "x"}}}});
       },
       true,
       {"从 Consul 读取配置失败: *", fallback}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dbl::Delete(key_);
    local(c.with_name);
    c.prepare(*this);
    out_.Skip();
    std::size_t before = out_.Lines().size();
    loadConfigFromConsul();
    std::vector<std::string> lines = out_.Lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(lines.size(), 3 + c.want.size());
    EXPECT_EQ(lines[0].rfind("服务名称: ", 0), 0u);
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      std::string w = c.want[i];
      if (auto k = w.find("KEY"); k != std::string::npos) w.replace(k, 3, key_);
      if (!w.empty() && w.back() == '*') {
        EXPECT_EQ(lines[3 + i].rfind(w.substr(0, w.size() - 1), 0), 0u) << lines[3 + i];
      } else {
        EXPECT_EQ(lines[3 + i], w);
      }
    }
    EXPECT_EQ(config::Default().Get("onlyLocal.x").Int(), 1);
  }
}

TEST_F(ConsulConfig, KeyUsesTheNameDefault) {
  local(/*with_name=*/false);
  loadConfigFromConsul();
  auto lines = out_.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "服务名称: korvale");
  EXPECT_EQ(lines[1], "从 Consul 读取配置键: config/korvale/korvale");
}

TEST_F(ConsulConfig, WatchFollowsTheDocument) {
  auto doc = [&](const std::string& body) {
    return R"({"consul":{"address":")" + dbl::Address() + R"("},)" + body + "}";
  };
  local();
  dbl::Put(key_, doc(R"("cache":{"localTTL":60},"x":1)"));
  std::uint64_t index = currentIndex();
  Init();
  waitBlocked();
  // The first blocking read starts from the load's index with a 60 s wait.
  bool seen = false;
  for (const auto& r : dbl::Requests()) {
    if (r["method"] == "GET" && r["query"].contains("index")) {
      EXPECT_EQ(r["query"]["index"], std::to_string(index));
      EXPECT_EQ(r["query"]["wait"], "60s");
      seen = true;
      break;
    }
  }
  EXPECT_TRUE(seen);
  out_.Skip();
  const double updates = CounterValue("consul_config_updates_total"),
               errors = CounterValue("consul_watch_errors_total");

  dbl::Put(key_, doc(R"("cache":{"localTTL":120},"x":1)"));
  auto lines = out_.WaitFor("=================================");
  std::vector<std::string> want = {change(currentIndex()),
                                   "=== 检测到配置变更 (1 项) ===", "[~] 修改: [cache localTTL]: 60 -> 120",
                                   "================================="};
  EXPECT_EQ(lines, want);
  EXPECT_EQ(config::Default().Get("cache.localTTL").Int(), 120);

  dbl::Put(key_, doc(R"("cache":{"localTTL":120},"x":1)"));
  lines = out_.WaitFor("配置已热更新成功（内容无实质变化）");
  EXPECT_EQ(lines, (std::vector<std::string>{change(currentIndex()), "配置已热更新成功（内容无实质变化）"}));

  dbl::Put(key_, doc(R"("cache":{"localTTL":120},"s":{"b":[1,"two"],"a":"v"})"));
  lines = out_.WaitFor("=================================");
  EXPECT_EQ(lines, (std::vector<std::string>{change(currentIndex()),
                                             "=== 检测到配置变更 (2 项) ===", "[+] 新增: [s] = {a: v, b: [1 two]}",
                                             "[-] 删除: [x] (原值: 1)", "================================="}));

  dbl::Put(key_, doc(R"("cache":{"localTTL":"120"},"s":{"b":[1,"two"],"a":"v"})"));
  lines = out_.WaitFor("配置对比失败: ", true);
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(config::Default().Get("cache.localTTL").String(), "120");
  EXPECT_TRUE(config::Default().Get("cache.localTTL").Json().is_string());

  dbl::Put(key_, "\x01 not a document {");
  lines = out_.WaitFor("创建新配置适配器失败: ", true);
  EXPECT_EQ(config::Default().Get("s.a").String(), "v");
  // Four versions installed (one of them did not compare), one that did not parse.
  EXPECT_EQ(CounterValue("consul_config_updates_total") - updates, 4);
  EXPECT_EQ(CounterValue("consul_watch_errors_total") - errors, 1);

  dbl::Delete(key_);
  lines = out_.WaitFor("Consul 配置被删除: " + key_);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(config::Default().Get("s.a").String(), "v");

  // A document stored after the deletion is applied.
  dbl::Put(key_, doc(R"("after":"delete")"));
  out_.WaitFor("=================================");
  EXPECT_EQ(config::Default().Get("after").String(), "delete");
}

TEST_F(ConsulConfig, WatchMasksSecretValues) {
  startWith(
      R"({"consul":{"address":")" + dbl::Address() +
      R"("},"minio":{"secretKey":"old-s3cret","endpoint":"e"},"database":{"default":{"link":"postgresql://u:pw@h/db"}}})");
  dbl::Put(
      key_,
      R"({"consul":{"address":")" + dbl::Address() +
          R"("},"minio":{"secretKey":"new-s3cret","endpoint":"e2"},"database":{},"token":{"iv":"0123456789abcdef","keyPrefix":"p"},"redis":{"default":{"pass":"pw2","address":"a"}}})");
  auto lines = out_.WaitFor("=================================");
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
  EXPECT_EQ(all.find("pw"), std::string::npos) << all;
  EXPECT_EQ(all.find("0123456789abcdef"), std::string::npos) << all;
  EXPECT_NE(all.find("[~] 修改: [minio secretKey]: ****** -> ******"), std::string::npos) << all;
  EXPECT_NE(all.find("[~] 修改: [minio endpoint]: e -> e2"), std::string::npos) << all;
  EXPECT_NE(all.find("[-] 删除: [database default] (原值: {link: ******})"), std::string::npos) << all;
  EXPECT_NE(all.find("[+] 新增: [token] = {iv: ******, keyPrefix: ******}"), std::string::npos) << all;
  EXPECT_NE(all.find("[+] 新增: [redis] = {default: {address: a, pass: ******}}"), std::string::npos) << all;
}

TEST_F(ConsulConfig, WatchTimeoutsErrorsAndIndexes) {
  testing::SetWatchWait(400ms);
  startWith(R"({"consul":{"address":")" + dbl::Address() + R"("},"a":1})");
  // Quiet periods end at the wait with the same index and print nothing.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(out_.Lines().size(), 0u) << out_.Lines().front();

  // A read that fails while blocked: one line, then the same index again after about 5 s.
  testing::SetWatchWait(60s);
  std::uint64_t index = currentIndex();
  waitBlockedAt(index, "60s");  // the 400 ms read has ended and the next one waits for a minute
  dbl::Clear();
  const double errors = CounterValue("consul_watch_errors_total");
  dbl::Control({{"failBlocked", true}, {"status", 500}});
  auto lines = out_.WaitFor("Consul 监听出错: ", true);
  EXPECT_EQ(CounterValue("consul_watch_errors_total") - errors, 1);
  EXPECT_NE(lines.back().find(", 5秒后重试..."), std::string::npos) << lines.back();
  // From when the watch said so, not from when this thread got to see it.
  auto failedAt = out_.LastAt();
  for (int i = 0; i < 100; ++i) {
    bool again = false;
    for (const auto& r : dbl::Requests()) {
      if (r["method"] == "GET" && r["query"].value("index", "") == std::to_string(index)) again = true;
    }
    if (again) break;
    std::this_thread::sleep_for(100ms);
  }
  auto waited = std::chrono::steady_clock::now() - failedAt;
  EXPECT_GE(waited, 4s);
  EXPECT_LE(waited, 15s);

  // An index of 0 counts as a change and the next read waits from 1 (a wait index of 0 would not block).
  dbl::Control({{"setIndex", {{"key", key_}, {"index", 0}}}});
  lines = out_.WaitFor(change(0));
  out_.WaitFor("配置已热更新成功（内容无实质变化）");
  waitBlockedAt(1);

  // A lower index than the last one is a change too.
  dbl::Put(key_, R"({"consul":{"address":")" + dbl::Address() + R"("},"a":2})");
  out_.WaitFor("=================================");
  // The index has to move while the next read is blocked: one that arrives after the move waits on the
  // higher index it last saw, as a real agent's would.
  waitBlockedAt(currentIndex());
  dbl::Control({{"setIndex", {{"key", key_}, {"index", 3}}}});
  out_.WaitFor(change(3));
}

}  // namespace
}  // namespace common::consul
