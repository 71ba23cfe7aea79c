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
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "lookup.h"
#include "platform/base/stop.h"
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

// How long after a file's modification time an edit of the same size could still hide behind an unchanged
// stat: file times advance in ticks (a jiffy on Linux, up to 2 s elsewhere). Until then the text is read
// again and compared.
constexpr auto kRacyWindow = std::chrono::seconds(2);

std::chrono::system_clock::time_point mtimeOf(const FileId& id) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(id.mtimeSec) + std::chrono::nanoseconds(id.mtimeNsec)));
}

void warnIfEmpty(const std::string& path, const json& tree) {
  if (tree.empty()) log::Warning("configuration file \"{}\" holds no settings; every key reads as absent", path);
}

}  // namespace

struct Store::Impl {
  // The current snapshot, replaced under tree_mu_ together with its version. Versions come from one
  // process-wide counter, so a version names one snapshot of one store.
  std::mutex tree_mu_;
  std::shared_ptr<const json> tree_ = std::make_shared<const json>(json::object());
  std::atomic<uint64_t> version_{gVersions.fetch_add(1) + 1};

  // Readers keep the last snapshot they took in a per-thread slot and go to the lock only when the
  // version moved, so concurrent reads do not serialise on tree_mu_. The slot owns the snapshot through a
  // control block of its own: the Values a thread hands out count references there, not on the one
  // block that every thread would otherwise contend for.
  std::shared_ptr<const json> snapshot() {
    thread_local struct {
      uint64_t version = 0;
      std::shared_ptr<const json> tree;
    } cached;
    if (cached.version == version_.load(std::memory_order_acquire)) return cached.tree;
    std::lock_guard lock(tree_mu_);
    auto holder = std::make_shared<const std::shared_ptr<const json>>(tree_);
    cached.tree = std::shared_ptr<const json>(holder, holder->get());
    cached.version = version_.load(std::memory_order_relaxed);
    return cached.tree;
  }
  void publish(std::shared_ptr<const json> t) {
    std::lock_guard lock(tree_mu_);
    tree_.swap(t);
    version_.store(gVersions.fetch_add(1) + 1, std::memory_order_release);
    // The old tree, if this was its last owner, is freed after the lock is released.
  }

  // Whether the file is still the source. Cleared under source_mu_ by an install; the watch publishes
  // under source_mu_ only while it is set, so a reload parsed before an install cannot overwrite it.
  std::mutex source_mu_;
  bool file_is_source_ = false;
  // Written only while no watch runs (opening); read by the watch and by Source().
  std::string path_;
  std::chrono::nanoseconds interval_{std::chrono::milliseconds(500)};

  // The watch's own state, touched by the watch thread only once it runs. A version of the file is
  // told by its stat and a hash of its text.
  struct Seen {
    FileId id;
    size_t hash = 0;
    bool operator==(const Seen&) const = default;
  };
  Seen seen_;            // the version last taken, good or bad
  Seen pending_;         // a new version seen once; taken when the next look finds it unchanged
  bool settled_ = true;  // seen_ was read long enough after its modification time
  bool gone_warned_ = false;

  // Last member: stopped and joined before the state above goes. watch_mu_ guards the thread object
  // (an open and an install may come from two threads).
  std::mutex watch_mu_;
  std::jthread watch_;

  // Loads the file into this store and makes it the source, replacing any earlier file and its watch.
  // On error nothing changes.
  Error open(const Options& options) {
    auto located = locate(options);
    if (!located.ok()) return located.error();
    const std::string& path = located->file;
    std::chrono::system_clock::time_point readAt = std::chrono::system_clock::now();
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
    warnIfEmpty(path, *parsed);
    std::lock_guard watchLock(watch_mu_);
    watch_ = std::jthread();  // stops and joins the watch of an earlier file
    interval_ = std::max<std::chrono::nanoseconds>(options.recheck_interval, std::chrono::milliseconds(1));
    seen_ = versionOf(*file);
    pending_ = seen_;
    settled_ = readAt > mtimeOf(file->id) + kRacyWindow;
    gone_warned_ = false;
    {
      std::lock_guard lock(source_mu_);
      path_ = path;
      file_is_source_ = true;
      publish(std::make_shared<const json>(std::move(*parsed)));
    }
    watch_ = std::jthread([this](const std::stop_token& stop) { watch(stop); });
    return {};
  }

  static Seen versionOf(const FileData& file) { return {file.id, std::hash<std::string_view>()(file.text)}; }

  void watch(const std::stop_token& stop) {
    while (!base::SleepFor(stop, interval_)) {
      {
        std::lock_guard lock(source_mu_);
        if (!file_is_source_) return;
      }
      check();
    }
  }

  // Reads and parses off every lock, so neither readers nor an install wait for a large file. A new
  // version is taken only once two looks an interval apart find it the same, so a file caught in the
  // middle of being written (truncated, half full) is not installed.
  void check() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
      if (!gone_warned_) {
        log::Warning("configuration file \"{}\" cannot be checked ({}); keeping the previous content", path_,
                     std::strerror(errno));
        gone_warned_ = true;
      }
      return;
    }
    gone_warned_ = false;
    if (idOf(st) == seen_.id && settled_) return;
    std::chrono::system_clock::time_point readAt = std::chrono::system_clock::now();
    auto file = readFile(path_);
    if (!file.ok()) {
      seen_ = pending_ = {idOf(st), 0};
      settled_ = true;
      log::Warning("configuration file \"{}\" changed but cannot be read ({}); keeping the previous content", path_,
                   file.error());
      return;
    }
    Seen now = versionOf(*file);
    bool settled = readAt > mtimeOf(file->id) + kRacyWindow;
    if (now.hash == seen_.hash) {  // touched, or an unchanged text read again
      seen_ = now;
      settled_ = settled;
      pending_ = now;
      return;
    }
    if (now != pending_) {
      pending_ = now;
      return;
    }
    seen_ = now;
    settled_ = settled;
    auto parsed = ParseContent(file->text);
    if (!parsed.ok()) {
      log::Warning("configuration file \"{}\" changed but does not parse ({}); keeping the previous content", path_,
                   parsed.error());
      static const auto refused =
          metrics::CounterOf("config_reload_errors_total", "Configuration file edits that did not parse.");
      refused.Inc();
      return;
    }
    auto tree = std::make_shared<const json>(std::move(*parsed));
    {
      std::lock_guard lock(source_mu_);
      if (!file_is_source_) return;
      publish(tree);
    }
    log::Info("configuration file \"{}\" reloaded", path_);
    static const auto reloads = metrics::CounterOf("config_reloads_total", "Configuration file edits taken in.");
    reloads.Inc();
    warnIfEmpty(path_, *tree);
  }

  void install(std::shared_ptr<const json> t) {
    {
      std::lock_guard lock(source_mu_);
      file_is_source_ = false;
      publish(std::move(t));
    }
    // Joined, so that no finished thread is left behind: the watch wakes at once and ends at its next
    // look at file_is_source_, after a parse in flight at most. Installs never come from the watch itself.
    std::lock_guard watchLock(watch_mu_);
    watch_ = std::jthread();
  }
};

Store::Store() : impl_(std::make_unique<Impl>()) {}
Store::~Store() = default;

base::Result<std::unique_ptr<Store>> Store::Open(const Options& options) {
  auto store = std::make_unique<Store>();
  if (Error e = store->impl_->open(options)) return e;
  return store;
}

Value Store::Get(std::string_view key) const {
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

std::shared_ptr<const json> Store::Tree() const { return impl_->snapshot(); }

base::Error Store::SetContent(std::string_view text) {
  auto parsed = ParseContent(text);
  if (!parsed.ok()) return parsed.error();
  SetTree(std::move(*parsed));
  return {};
}

void Store::SetTree(json tree) { impl_->install(std::make_shared<const json>(std::move(tree))); }

std::string Store::Source() const {
  std::lock_guard lock(impl_->source_mu_);
  return impl_->file_is_source_ ? impl_->path_ : "content";
}

Store& Default() {
  // Never destroyed: threads still reading while the process exits must not see it go.
  static Store* instance = new Store();  // NOLINT(cppcoreguidelines-owning-memory)
  return *instance;
}

base::Error InitDefault(const Options& options) { return Default().impl_->open(options); }

}  // namespace platform::config
