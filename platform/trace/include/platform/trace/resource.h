#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/trace/attribute.h"

namespace platform::trace {

// The attributes that describe the process producing spans (service, host, runtime). Keys are unique:
// Set replaces an existing key's value in place, so the order of first insertion is kept.
class Resource {
 public:
  using Attribute = std::pair<std::string, ResourceValue>;

  Resource() = default;
  explicit Resource(std::vector<Attribute> attributes);
  // Resource{{"service.name", name}, {"host.name", ip}}; a repeated key keeps its last value.
  Resource(std::initializer_list<Attribute> attributes)  // NOLINT(google-explicit-constructor)
      : Resource(std::vector<Attribute>(attributes)) {}

  // Builder style: resource.Set("service.name", "oss").Set("host.name", ip).
  Resource& Set(std::string key, ResourceValue value);
  // Literals pick their kind as for span attributes (MakeAttributeValue): "x" is text, 5 is int64.
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, ResourceValue>) Resource& Set(std::string key, T&& value) {
    return Set(std::move(key), MakeResourceValue(std::forward<T>(value)));
  }

  const ResourceValue* Get(std::string_view key) const;
  // The value of a text attribute, nullopt when missing or not text.
  std::optional<std::string> GetString(std::string_view key) const;
  const std::vector<Attribute>& Attributes() const { return attributes_; }
  bool Empty() const { return attributes_.empty(); }

  // All attributes of `base` and `overriding`; on a key in both, `overriding`'s value wins.
  static Resource Merge(const Resource& base, const Resource& overriding);

 private:
  std::vector<Attribute> attributes_;
};

// The attributes that the standard detectors find for this process: process.pid, process.executable.name,
// process.executable.path, process.command_args, process.owner, process.runtime.{name,version,description},
// telemetry.sdk.{name,language,version}, host.name, host.arch, os.type. Never fails: an attribute that
// cannot be read is left out.
Resource DetectProcessResource();

// The attributes named by the standard variables: OTEL_RESOURCE_ATTRIBUTES ("k=v,k2=v2", values
// percent-decoded, blanks around keys and values trimmed) and OTEL_SERVICE_NAME (service.name, which
// wins over a service.name in the list). A malformed list is refused whole with an error naming the bad
// entry; OTEL_SERVICE_NAME still applies then. Pass nullopt for an unset variable.
base::Result<Resource> ResourceFromEnvironment(std::optional<std::string_view> resource_attributes,
                                               std::optional<std::string_view> service_name);

// DetectProcessResource merged with ResourceFromEnvironment over the process's real environment (the
// variables win). A malformed OTEL_RESOURCE_ATTRIBUTES is logged once at warning level and ignored.
Resource DetectResource();

// What a provider should use: DetectResource() with `own` on top (own attributes win on collisions).
Resource BuildResource(const Resource& own);

}  // namespace platform::trace
