/*
 * Builds the set of attributes that describes the running process. DetectProcessResource asks the
 * operating system and compiler macros, ResourceFromEnvironment parses two environment values, and
 * Merge layers the results so that later layers win key by key. BuildResource gives the final
 * order: the caller's own attributes beat the environment, which beats detection. A failed probe
 * leaves its attribute out or falls back to a simpler value, so detection itself reports no error.
 */
#include "platform/trace/resource.h"

#include "platform/base/text.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/log/log.h"
#include "version.h"

namespace platform::trace {

// Goes through Set, so a repeated key keeps its first position and takes its last value.
Resource::Resource(std::vector<Attribute> attributes) {
  attributes_.reserve(attributes.size());
  for (auto& a : attributes) Set(std::move(a.first), std::move(a.second));
}

Resource& Resource::Set(std::string key, ResourceValue value) {
  for (auto& [k, v] : attributes_) {
    if (k == key) {
      v = std::move(value);
      return *this;
    }
  }
  attributes_.emplace_back(std::move(key), std::move(value));
  return *this;
}

// The pointer refers into attributes_, so a later Set that adds a key may leave it dangling.
const ResourceValue* Resource::Get(std::string_view key) const {
  for (const auto& [k, v] : attributes_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Gives nullopt both for a missing key and for a value of another type, such as the integer
// process.pid.
std::optional<std::string> Resource::GetString(std::string_view key) const {
  const ResourceValue* v = Get(key);
  if (v == nullptr) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return std::nullopt;
}

Resource Resource::Merge(const Resource& base, const Resource& overriding) {
  Resource out = base;
  for (const auto& [k, v] : overriding.attributes_) out.Set(k, v);
  return out;
}

namespace {

using base::TrimOws;

// A file that can't be opened reads as empty. Reading to the end matters for /proc, where files
// report size 0.
std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Maps uname's machine names to one spelling per architecture: "armv7l" gives "arm32", "ppc64le"
// gives "ppc64". Unlisted names pass through unchanged.
std::string hostArch(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i686") return "x86";
  if (machine.starts_with("armv")) return "arm32";
  if (machine.starts_with("ppc64")) return "ppc64";
  if (machine == "ppc") return "ppc32";
  return std::string(machine);
}

// Clang must be tested first because it usually defines __GNUC__ as well.
std::string runtimeName() {
#if defined(__clang__)
  return "clang";
#elif defined(__GNUC__)
  return "gcc";
#else
  return "unknown";
#endif
}

std::string runtimeVersion() {
#if defined(__clang__)
  return __clang_version__;
#elif defined(__VERSION__)
  return __VERSION__;
#else
  return "";
#endif
}

std::string runtimeDescription() {
  // For 202002: 202002 / 100 = 2020, and 2020 % 100 = 20, which gives "C++20 (202002)".
  std::string d = "C++" + std::to_string(__cplusplus / 100 % 100) + " (" + std::to_string(__cplusplus) + ")";
#if defined(_GLIBCXX_RELEASE)
  d += ", libstdc++ " + std::to_string(_GLIBCXX_RELEASE);
#endif
  return d;
}

}  // namespace

Resource DetectProcessResource() {
  Resource r;
  r.Set("process.pid", static_cast<int64_t>(::getpid()));

  std::array<char, 4096> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n > 0) {
    // readlink writes no terminator, so the string's length must come from n.
    std::string path(buf.data(), static_cast<size_t>(n));
    auto slash = path.rfind('/');
    r.Set("process.executable.name", slash == std::string::npos ? path : path.substr(slash + 1));
    r.Set("process.executable.path", path);
  }

  std::string cmdline = readFile("/proc/self/cmdline");
  if (!cmdline.empty()) {
    std::vector<std::string> args;
    size_t start = 0;
    // Each argument ends in a NUL. "ls\0-l\0" is 6 bytes: ends at 2 and 5 give "ls" and "-l", then
    // start is 6 and the loop stops without adding an empty argument. Empty arguments in the
    // middle are kept.
    while (start < cmdline.size()) {
      size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      args.emplace_back(cmdline, start, end - start);
      start = end + 1;
    }
    r.Set("process.command_args", std::move(args));
  }

  passwd pw{};
  passwd* found = nullptr;
  std::array<char, 4096> pwbuf{};
  // A user id with no passwd entry, common in containers, returns 0 but leaves found null, so both
  // are tested. The name points into pwbuf and has to be copied.
  if (::getpwuid_r(::geteuid(), &pw, pwbuf.data(), pwbuf.size(), &found) == 0 && found != nullptr) {
    r.Set("process.owner", std::string(pw.pw_name));
  } else {
    r.Set("process.owner", std::to_string(::geteuid()));
  }

  r.Set("process.runtime.name", runtimeName());
  r.Set("process.runtime.version", std::string(TrimOws(runtimeVersion())));
  r.Set("process.runtime.description", runtimeDescription());

  r.Set("telemetry.sdk.name", std::string(kSdkName));
  r.Set("telemetry.sdk.language", "cpp");
  r.Set("telemetry.sdk.version", std::string(kSdkVersion));

  std::array<char, 256> host{};
  // The zeroed last byte is kept out of the call's reach, so the name is terminated even if it was
  // cut.
  if (::gethostname(host.data(), host.size() - 1) == 0) r.Set("host.name", std::string(host.data()));

  utsname u{};
  if (::uname(&u) == 0) {
    r.Set("host.arch", hostArch(u.machine));
    std::string os = u.sysname;
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(os.begin(), os.end(), os.begin(), [](unsigned char c) { return std::tolower(c); });
    r.Set("os.type", os);
    r.Set("os.description", std::string(u.sysname) + " " + u.release);
  }
  return r;
}

// One malformed entry fails the whole call, service name included; DetectResource therefore
// retries with the name alone. Absent and blank inputs count as nothing set.
base::Result<Resource> ResourceFromEnvironment(std::optional<std::string_view> resource_attributes,
                                               std::optional<std::string_view> service_name) {
  Resource r;
  base::Error err;
  if (resource_attributes && !TrimOws(*resource_attributes).empty()) {
    std::string_view rest = *resource_attributes;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      if (!TrimOws(item).empty()) {
        size_t eq = item.find('=');
        std::string_view key = eq == std::string_view::npos ? std::string_view() : TrimOws(item.substr(0, eq));
        std::optional<std::string> value;
        // Trimming comes before decoding, so an encoded space survives: "k= %20v" gives " v". The
        // split is at the first '=', so "k=a=b" gives "a=b". An entry with no '=' or no key skips
        // this and is reported as malformed.
        if (!key.empty()) value = base::PercentDecodeStrict(TrimOws(item.substr(eq + 1)));
        if (!value) {
          err = base::Error::Plain("OTEL_RESOURCE_ATTRIBUTES: malformed entry \"" + std::string(TrimOws(item)) +
                                   "\" (want key=value with a percent-encoded value)");
          r = Resource();
          break;
        }
        r.Set(std::string(key), std::move(*value));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Set after the list, so it replaces a service.name given there.
  if (service_name && !TrimOws(*service_name).empty()) r.Set("service.name", std::string(TrimOws(*service_name)));
  if (err) return err;
  return r;
}

Resource DetectResource() {
  auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once at start-up
    return v != nullptr ? std::optional<std::string_view>(v) : std::nullopt;
  };
  Resource detected = DetectProcessResource();
  auto attrs = env("OTEL_RESOURCE_ATTRIBUTES");
  auto service = env("OTEL_SERVICE_NAME");
  auto fromEnv = ResourceFromEnvironment(attrs, service);
  if (fromEnv.ok()) return Resource::Merge(detected, *fromEnv);
  log::Warning("{}; the variable is ignored", fromEnv.error());
  // The service name stands on its own even when the list is unusable.
  auto nameOnly = ResourceFromEnvironment(std::nullopt, service);
  return nameOnly.ok() ? Resource::Merge(detected, *nameOnly) : detected;
}

Resource BuildResource(const Resource& own) { return Resource::Merge(DetectResource(), own); }

}  // namespace platform::trace
