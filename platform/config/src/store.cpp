#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "lookup.h"
#include "platform/config/config.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

namespace platform::config {

namespace {

namespace fs = std::filesystem;
using base::Error;
using nlohmann::json;

constexpr const char* kFileNames[] = {"config",      "config.toml", "config.yaml", "config.yml",
                                      "config.json", "config.ini",  "config.xml",  "config.properties"};
constexpr const char* kSubdirs[] = {"", "config", "manifest/config"};

// What tells one version of the file from the next without reading it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  bool operator==(const FileId&) const = default;
};

FileId idOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec),
          static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

struct FileData {
  FileId id;
  std::string text;
};

base::Result<FileData> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Plain(std::strerror(errno));
  FileData out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error::Plain(std::strerror(err));
  }
  out.id = idOf(st);
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error::Plain(std::strerror(err));
    }
    out.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string quotedList(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += '"' + item + '"';
  }
  return out;
}

std::vector<std::string> fileNames() { return {std::begin(kFileNames), std::end(kFileNames)}; }

bool isRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // a directory named "config" is not the file "config"
}

std::string absolutePath(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal().string();
}

// The first file of kFileNames directly in dir, or "".
std::string findIn(const std::string& dir) {
  for (const char* name : kFileNames) {
    fs::path candidate = fs::path(dir) / name;
    if (isRegularFile(candidate)) return candidate.string();
  }
  return {};
}

struct Located {
  std::string file;
  std::vector<std::string> searched;  // directories looked in, in order
};

base::Result<Located> locateNamed(const std::string& named, const std::string& origin) {
  std::string path = absolutePath(named);
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    std::string file = findIn(path);
    if (file.empty()) {
      return Error::New(
          fmt::format("configuration file not found ({}): tried {} in \"{}\"", origin, quotedList(fileNames()), path));
    }
    return Located{file, {path}};
  }
  if (!isRegularFile(path)) {
    return Error::New(
        fmt::format("configuration file \"{}\" ({}) does not exist or is not a regular file", path, origin));
  }
  return Located{path, {fs::path(path).parent_path().string()}};
}

std::string executableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

base::Result<Located> locate(const Options& options) {
  if (!options.path.empty()) return locateNamed(options.path, "named by the store options");
  if (const char* env = std::getenv("APP_CONFIG"); env != nullptr && *env != '\0') {
    return locateNamed(env, "named by APP_CONFIG");
  }
  std::vector<std::string> bases = options.search_dirs;
  if (bases.empty()) {
    std::error_code ec;
    bases.push_back(fs::current_path(ec).string());
    if (std::string exeDir = executableDir(); !exeDir.empty()) bases.push_back(exeDir);
  }
  Located found;
  for (const std::string& base : bases) {
    for (const char* sub : kSubdirs) {
      std::string dir = absolutePath(*sub == '\0' ? fs::path(base) : fs::path(base) / sub);
      if (!dir.empty() && dir.size() > 1 && dir.back() == '/') dir.pop_back();
      if (std::find(found.searched.begin(), found.searched.end(), dir) != found.searched.end()) continue;
      found.searched.push_back(dir);
      found.file = findIn(dir);
      if (!found.file.empty()) return found;
    }
  }
  return Error::New(
      fmt::format("configuration file not found: tried {} in {}", quotedList(fileNames()), quotedList(found.searched)));
}

std::atomic<uint64_t> gVersions{0};

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct Store::Impl {
  // The current snapshot, replaced under treeMu together with its version. Versions come from one
  // process-wide counter, so a version names one snapshot of one store.
  std::mutex treeMu;
  std::shared_ptr<const json> tree = std::make_shared<const json>(json::object());
  std::atomic<uint64_t> version{gVersions.fetch_add(1) + 1};

  // Readers keep the last snapshot they took in a per-thread slot and go to the lock only when the
  // version moved, so concurrent reads do not serialise on treeMu. The slot owns the snapshot through a
  // control block of its own: the Values a thread hands out count references there, not on the one
  // block that every thread would otherwise contend for.
  std::shared_ptr<const json> snapshot() {
    thread_local struct {
      uint64_t version = 0;
      std::shared_ptr<const json> tree;
    } cached;
    if (cached.version == version.load(std::memory_order_acquire)) return cached.tree;
    std::lock_guard lock(treeMu);
    auto holder = std::make_shared<const std::shared_ptr<const json>>(tree);
    cached.tree = std::shared_ptr<const json>(holder, holder->get());
    cached.version = version.load(std::memory_order_relaxed);
    return cached.tree;
  }
  void publish(std::shared_ptr<const json> t) {
    std::lock_guard lock(treeMu);
    tree.swap(t);
    version.store(gVersions.fetch_add(1) + 1, std::memory_order_release);
    // The old tree, if this was its last owner, is freed after the lock is released.
  }

  // Fast-path state for readers: whether a file is the source and when it is next due for a look.
  std::atomic<bool> watching{false};
  std::atomic<int64_t> nextCheck{0};

  // Serialises file checks against each other and against installs, so a reload in flight cannot
  // overwrite content installed after it began.
  std::mutex mu;
  std::string path;  // empty once content was installed directly
  FileId seen;       // the version last read, good or bad
  bool goneWarned = false;
  std::atomic<int64_t> intervalNs{int64_t{500'000'000}};

  void maybeReload() {
    if (!watching.load(std::memory_order_acquire)) return;
    int64_t now = steadyNanos();
    int64_t due = nextCheck.load(std::memory_order_relaxed);
    if (now < due) return;
    // One reader per interval does the check; the others read the current snapshot meanwhile.
    int64_t next = now + intervalNs.load(std::memory_order_relaxed);
    if (!nextCheck.compare_exchange_strong(due, next, std::memory_order_relaxed)) return;
    std::unique_lock lock(mu, std::try_to_lock);
    if (!lock.owns_lock() || !watching.load(std::memory_order_relaxed)) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (!goneWarned) {
        log::Warning("configuration file \"{}\" cannot be checked ({}); keeping the previous content", path,
                     std::strerror(errno));
        goneWarned = true;
      }
      return;
    }
    goneWarned = false;
    if (idOf(st) == seen) return;
    auto file = readFile(path);
    if (!file.ok()) {
      seen = idOf(st);
      log::Warning("configuration file \"{}\" changed but cannot be read ({}); keeping the previous content", path,
                   file.error());
      return;
    }
    seen = file->id;
    auto parsed = ParseContent(file->text);
    if (!parsed.ok()) {
      log::Warning("configuration file \"{}\" changed but does not parse ({}); keeping the previous content", path,
                   parsed.error());
      static const auto refused =
          metrics::CounterOf("config_reload_errors_total", "Configuration file edits that did not parse.");
      refused.Inc();
      return;
    }
    publish(std::make_shared<const json>(std::move(*parsed)));
    log::Info("configuration file \"{}\" reloaded", path);
    static const auto reloads = metrics::CounterOf("config_reloads_total", "Configuration file edits taken in.");
    reloads.Inc();
  }

  void install(std::shared_ptr<const json> t) {
    std::lock_guard lock(mu);
    watching.store(false, std::memory_order_release);
    path.clear();
    publish(std::move(t));
  }
};

Store::Store() : impl_(std::make_unique<Impl>()) {}
Store::~Store() = default;

base::Result<std::unique_ptr<Store>> Store::Open(const Options& options) {
  auto located = locate(options);
  if (!located.ok()) return located.error();
  const std::string& path = located->file;
  auto file = readFile(path);
  if (!file.ok()) {
    return Error::Wrap(file.error(), fmt::format("cannot read configuration file \"{}\" (searched {})", path,
                                                 quotedList(located->searched)));
  }
  auto parsed = ParseContent(file->text);
  if (!parsed.ok()) {
    return Error::Wrap(parsed.error(), fmt::format("cannot parse configuration file \"{}\" (searched {})", path,
                                                   quotedList(located->searched)));
  }
  auto store = std::make_unique<Store>();
  Impl& impl = *store->impl_;
  impl.path = path;
  impl.seen = file->id;
  impl.intervalNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(options.recheck_interval).count());
  impl.publish(std::make_shared<const json>(std::move(*parsed)));
  impl.nextCheck.store(steadyNanos() + impl.intervalNs.load());
  impl.watching.store(true);
  return store;
}

Value Store::Get(std::string_view key) const {
  impl_->maybeReload();
  std::shared_ptr<const json> snapshot = impl_->snapshot();
  const json* node = internal::Lookup(*snapshot, key);
  if (node == nullptr) return {};
  return Value::fromNode(std::shared_ptr<const json>(std::move(snapshot), node));
}

Value Store::Get(std::string_view key, json fallback) const {
  Value v = Get(key);
  if (v.IsNil()) return Value(std::move(fallback));
  return v;
}

std::shared_ptr<const json> Store::Tree() const {
  impl_->maybeReload();
  return impl_->snapshot();
}

base::Error Store::SetContent(std::string_view text) {
  auto parsed = ParseContent(text);
  if (!parsed.ok()) return parsed.error();
  SetTree(std::move(*parsed));
  return {};
}

void Store::SetTree(json tree) { impl_->install(std::make_shared<const json>(std::move(tree))); }

std::string Store::Source() const {
  std::lock_guard lock(impl_->mu);
  return impl_->path.empty() ? "content" : impl_->path;
}

void Store::adopt(Store& other) {
  std::scoped_lock lock(impl_->mu, other.impl_->mu);
  Impl& from = *other.impl_;
  impl_->path = from.path;
  impl_->seen = from.seen;
  impl_->intervalNs.store(from.intervalNs.load());
  impl_->goneWarned = from.goneWarned;
  impl_->publish(from.snapshot());
  impl_->nextCheck.store(from.nextCheck.load());
  impl_->watching.store(from.watching.load(), std::memory_order_release);
}

Store& Default() {
  // Never destroyed: threads still reading while the process exits must not see it go.
  static Store* instance = new Store();  // NOLINT(cppcoreguidelines-owning-memory)
  return *instance;
}

base::Error InitDefault(const Options& options) {
  auto opened = Store::Open(options);
  if (!opened.ok()) return opened.error();
  Default().adopt(**opened);
  return {};
}

}  // namespace platform::config
