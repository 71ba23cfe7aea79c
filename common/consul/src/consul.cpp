#include "common/consul/consul.h"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/config/config.h"
#include "platform/config/diff.h"
#include "platform/http/registry.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

namespace common::consul {

namespace base = platform::base;
namespace config = platform::config;
namespace pc = platform::consul;
namespace log = platform::log;

namespace {

constexpr std::chrono::seconds kWatchWait{60};
constexpr const char* kDefaultAddress = "127.0.0.1:8500";

// The watch's counters, made when the watch starts so a scrape shows them at zero until then.
platform::metrics::Counter watchErrors() {
  return platform::metrics::CounterOf("consul_watch_errors_total",
                                      "Consul watch reads that failed and new versions that did not parse.");
}
platform::metrics::Counter configUpdates() {
  return platform::metrics::CounterOf("consul_config_updates_total", "New Consul configuration versions installed.");
}

// Set by the tests only.
struct Knobs {
  std::function<void(std::string_view)> out;
  std::chrono::milliseconds retry_pause{5000};
  std::chrono::milliseconds watch_wait{kWatchWait};
};

Knobs& knobs() {
  static Knobs k;
  return k;
}

std::atomic<Source*> gInstalled{nullptr};

}  // namespace

struct Source::State {
  std::mutex mu;  // serialises connectConsul
  std::string address;
  std::shared_ptr<pc::Registry> registry;
  bool installed = false;
  std::jthread watch;  // the watch task, once a document was loaded
};

namespace {

Source::State& state() {
  if (Source* s = gInstalled.load(std::memory_order_acquire)) return s->Get();
  // Never destroyed: the start-up step without an application (tests) keeps its state for the process.
  static Source* const fallback = new Source();
  return fallback->Get();
}

std::mutex gOutMu;

// The configuration-source messages go to standard output, one line each, not through the logger.
template <class... A>
void say(fmt::format_string<A...> f, A&&... a) {
  std::string line = fmt::format(f, std::forward<A>(a)...);
  line += '\n';
  std::lock_guard lock(gOutMu);
  if (knobs().out) {
    knobs().out(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Errors from reading the environment options and from building the client are both returned
// unchanged. The client is shared because the registry keeps using it after connectConsul returns.
base::Result<std::shared_ptr<pc::Client>> newClient(std::string address) {
  auto options = pc::OptionsFromEnvironment(std::move(address));
  if (!options.ok()) return options.error();
  auto client = pc::Client::New(std::move(*options));
  if (!client.ok()) return client.error();
  return std::shared_ptr<pc::Client>(std::move(*client));
}

std::string serviceName() { return config::Default().Get("server.name", "korvale").String(); }

std::string lowered(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, which a plain char can hold for
  // non-ASCII bytes, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The short names must match exactly and in this case, so "link" is masked but "linkage" is not.
// The longer words match anywhere after lowering: "dbPassword" becomes "dbpassword" and contains
// "password".
bool secretName(std::string_view name) {
  static constexpr std::string_view kExact[] = {"pass", "link", "encryptKey", "signKey", "iv"};
  for (std::string_view e : kExact) {
    if (name == e) return true;
  }
  std::string low = lowered(name);
  for (std::string_view part : {"secret", "password", "passwd", "token"}) {
    if (low.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// One secret name at any depth is enough: {"auth", "token", "ttl"} is masked because of its second
// element. An empty path is not secret.
bool IsSecretPath(const std::vector<std::string>& path) {
  for (const std::string& name : path) {
    if (secretName(name)) return true;
  }
  return false;
}

std::shared_ptr<pc::Registry> Registry() {
  std::lock_guard lock(state().mu);
  return state().registry;
}

base::Error connectConsul(const base::Context& /*ctx*/) {
  Source::State& s = state();
  std::lock_guard lock(s.mu);
  if (s.installed && s.registry) return {};
  auto client = newClient(s.address);
  if (!client.ok()) {
    log::Error("❌ Consul 连接失败: {}", client.error());
    return client.error();
  }
  s.registry = std::make_shared<pc::Registry>(*client);
  platform::http::SetDefaultRegistry(s.registry);
  s.installed = true;
  log::Info("✅ Consul 初始化成功: {}", s.address);
  return {};
}

base::Result<Document> loadFromConsul(std::string_view key) {
  std::string address = config::Default().Get("consul.address", kDefaultAddress).String();
  say("Consul 地址: {}", address);
  auto client = newClient(address);
  if (!client.ok()) {
    say("创建 Consul 客户端失败: {}", client.error());
    return client.error();
  }
  // With a wait index of 0 the read returns at once, so the wait time has no effect here.
  auto kv = (*client)->KvGet(base::Context::Background(), key, {.wait_index = 0, .wait_time = kWatchWait});
  if (!kv.ok()) {
    say("从 Consul 读取配置失败: {}", kv.error());
    return kv.error();
  }
  // A missing key is not an error: the caller gets an empty document with index 0 and has to check
  // for empty bytes.
  if (!kv->pair) {
    say("Consul 中未找到配置键: {}", key);
    return Document{};
  }
  say("已从 Consul 加载配置, Index: {}", kv->last_index);
  return Document{std::move(kv->pair->value), kv->last_index};
}

void loadConfigFromConsul() {
  std::string name = serviceName();
  say("服务名称: {}", name);
  std::string key = fmt::format("config/{}/{}", name, name);
  say("从 Consul 读取配置键: {}", key);
  auto doc = loadFromConsul(key);
  // Without a usable document no watch is started either, so a key created later is not picked up
  // by this process.
  if (!doc.ok() || doc->bytes.empty()) {
    say("从 Consul 获取配置失败，使用本地配置文件");
    return;
  }
  // Parsed before anything is replaced, so a malformed document leaves the local configuration in
  // force.
  auto tree = config::ParseContent(doc->bytes);
  if (!tree.ok()) {
    say("创建配置适配器失败: {}", tree.error());
    return;
  }
  config::Default().SetTree(std::move(*tree));
  say("已从 Consul 成功加载初始配置");
  std::lock_guard lock(state().mu);
  // The key and index are copied into the task, which outlives this function. Assigning over a
  // running watch stops and joins it while mu is held, so the watch task must not lock mu.
  state().watch =
      std::jthread([key, index = doc->index](const std::stop_token& stop) { watchConsulConfig(key, index, stop); });
}

void Init() {
  std::string address = config::Default().Get("consul.address").String();
  {
    // The lock is released before connectConsul, which takes the same non-recursive mutex.
    std::lock_guard lock(state().mu);
    state().address = address;
  }
  if (address.empty()) {
    log::Debug("📄 [Consul] 配置文件中未设置 consul.address，跳过 Consul 初始化");
    return;
  }
  // A failed registry does not prevent the load below, which builds its own client and reads the
  // address from the configuration again.
  if (base::Error err = connectConsul(base::Context::Background())) {
    log::Error("❌ Consul 初始化失败: {}", err);
  }
  loadConfigFromConsul();
}

void updateLocalConfig(std::string_view bytes) {
  // The old tree is held here before SetTree replaces it, so it stays alive for the comparison.
  std::shared_ptr<const nlohmann::json> old = config::Default().Tree();
  auto tree = config::ParseContent(bytes);
  if (!tree.ok()) {
    watchErrors().Inc();  // before the line, which tells a reader the version was seen
    say("创建新配置适配器失败: {}", tree.error());
    return;
  }
  config::Default().SetTree(std::move(*tree));
  configUpdates().Inc();
  // The new content is in force from here on, whatever the comparison gives.
  std::shared_ptr<const nlohmann::json> now = config::Default().Tree();
  auto changes = config::Diff(*old, *now);
  if (!changes.ok()) {
    say("配置对比失败: {}", changes.error());
    return;
  }
  if (changes->empty()) {
    say("配置已热更新成功（内容无实质变化）");
    return;
  }
  say("=== 检测到配置变更 ({} 项) ===", changes->size());
  // The predicate goes to FormatValue along with the path, so the line names the changed setting
  // while a secret value is masked.
  const config::SecretPredicate secret = IsSecretPath;
  for (const config::Change& c : *changes) {
    std::string path = config::FormatPath(c.path);
    switch (c.type) {
      case config::Change::Type::kCreate:
        say("[+] 新增: {} = {}", path, config::FormatValue(c.new_value, c.path, secret));
        break;
      case config::Change::Type::kDelete:
        say("[-] 删除: {} (原值: {})", path, config::FormatValue(c.old_value, c.path, secret));
        break;
      case config::Change::Type::kUpdate:
        say("[~] 修改: {}: {} -> {}", path, config::FormatValue(c.old_value, c.path, secret),
            config::FormatValue(c.new_value, c.path, secret));
        break;
    }
  }
  say("=================================");
}

void watchConsulConfig(std::string key, std::uint64_t index, const std::stop_token& stop) {
  // The client is built once, from the configuration as it stands now: the document just loaded.
  auto client = newClient(config::Default().Get("consul.address", kDefaultAddress).String());
  if (!client.ok()) {
    say("创建 Consul 监听客户端失败: {}", client.error());
    return;
  }
  const platform::metrics::Counter errors = watchErrors();
  (void)configUpdates();
  std::mutex mu;
  std::condition_variable_any cv;
  std::uint64_t last = index;
  while (!stop.stop_requested()) {
    // A wait index of 0 does not block: carry on from 1 so a zero index cannot make the watch spin.
    std::uint64_t wait_index = last == 0 ? 1 : last;
    auto kv = (*client)->KvGet(base::Context::Background(), key,
                               {.wait_index = wait_index, .wait_time = knobs().watch_wait, .stop = stop});
    if (stop.stop_requested()) return;
    if (!kv.ok()) {
      errors.Inc();
      say("Consul 监听出错: {}, 5秒后重试...", kv.error());
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, knobs().retry_pause, [] { return false; });
      continue;
    }
    if (kv->last_index == last) continue;
    if (kv->pair) {
      say("检测到 Consul 配置变更: {}, New Index: {}", key, kv->last_index);
      updateLocalConfig(kv->pair->value);
    } else {
      say("Consul 配置被删除: {}", key);
    }
    // Any other index counts as a change, a smaller one too (the agent's data was restored, say).
    last = kv->last_index;
  }
}

void Stop() {
  // The handle is moved out under the lock and joined after it is released, so other users of mu
  // are not held up by the wait. With no watch running the handle is empty and nothing happens.
  std::jthread watch;
  {
    std::lock_guard lock(state().mu);
    watch = std::move(state().watch);
  }
  // Leaving this scope asks the watch to stop (its read is aborted) and joins it.
}

Source::Source() : state_(std::make_unique<State>()) {}

Source::~Source() {
  Uninstall(this);
  // The watch ends (its read aborted) before what it reads goes.
  state_->watch = std::jthread();
  // The HTTP server's registry goes back to none when it is still this source's.
  if (state_->registry && platform::http::DefaultRegistry() == state_->registry) {
    platform::http::SetDefaultRegistry(nullptr);
  }
}

void Install(Source* source) { gInstalled.store(source, std::memory_order_release); }

void Uninstall(Source* source) {
  Source* expected = source;
  gInstalled.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

namespace testing {
void SetOutput(std::function<void(std::string_view)> out) {
  std::lock_guard lock(gOutMu);
  knobs().out = std::move(out);
}
void SetRetryPause(std::chrono::milliseconds pause) { knobs().retry_pause = pause; }
void SetWatchWait(std::chrono::milliseconds wait) { knobs().watch_wait = wait; }
void Reset() {
  Stop();
  std::lock_guard lock(state().mu);
  state().registry.reset();
  platform::http::SetDefaultRegistry(nullptr);
  state().installed = false;
  state().address.clear();
}
}  // namespace testing

}  // namespace common::consul
