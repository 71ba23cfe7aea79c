#include "platform/record/record.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace platform::record {

namespace {
std::string demangle(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}
}  // namespace

std::string ShortTypeName(const std::type_info& type) {
  std::string full = demangle(type);
  // Template arguments may hold "::" too; only the part before them names the type.
  std::string head = full.substr(0, full.find('<'));
  auto pos = head.rfind("::");
  return pos == std::string::npos ? head : head.substr(pos + 2);
}

std::string QualifiedTypeName(const std::type_info& type) {
  std::string full = demangle(type);
  std::string out;
  out.reserve(full.size());
  for (std::size_t i = 0; i < full.size(); ++i) {
    if (full[i] == ':' && i + 1 < full.size() && full[i + 1] == ':') {
      out += '.';
      ++i;
    } else if (full[i] != ' ') {
      out += full[i];
    }
  }
  return out;
}

namespace detail {
base::Error typeError(std::string_view path, std::string_view want, const Json& got) {
  // Text that is not UTF-8 (form fields, query values) is shown replaced: an error message must not
  // throw. The cut falls on a character boundary so the message stays UTF-8 for the envelope.
  std::string shown = got.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (shown.size() > 64) {
    std::size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown = shown.substr(0, cut) + "...";
  }
  return base::Error::New(fmt::format("{}: expected {}, got {}", path.empty() ? "value" : path, want, shown));
}
}  // namespace detail

base::Error Codec<bool>::Decode(const Json& in, bool& out, std::string_view path) {
  if (in.is_boolean()) {
    out = in.get<bool>();
    return {};
  }
  if (in.is_number()) {
    out = in.get<double>() != 0;
    return {};
  }
  if (in.is_string()) {
    const auto& s = in.get_ref<const std::string&>();
    if (s == "true" || s == "1") {
      out = true;
      return {};
    }
    if (s == "false" || s == "0" || s.empty()) {
      out = false;
      return {};
    }
  }
  return detail::typeError(path, "boolean", in);
}

base::Error Codec<std::string>::Decode(const Json& in, std::string& out, std::string_view path) {
  if (in.is_string()) {
    out = in.get<std::string>();
    return {};
  }
  if (in.is_number() || in.is_boolean()) {
    out = in.dump();
    return {};
  }
  return detail::typeError(path, "string", in);
}

}  // namespace platform::record
