// Input: what a Consul agent may answer and what the watch compares. The first byte picks the reply's
// status; up to the first NUL is the X-Consul-Index header, the rest the KV body. The decoded value, if
// any, is then parsed as a new configuration document and compared with the body parsed as the old one,
// and every change is printed as the watch prints it. Nothing may crash, and a change list must describe
// the two trees: applying it to the old tree gives the new one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/consul/consul.h"
#include "platform/config/config.h"
#include "platform/config/diff.h"
#include "platform/consul/client.h"

namespace {

volatile std::size_t sink;

nlohmann::json* at(nlohmann::json& root, const std::vector<std::string>& path, bool create) {
  nlohmann::json* node = &root;
  for (const std::string& k : path) {
    if (!node->is_object()) return nullptr;
    if (!create && !node->contains(k)) return nullptr;
    node = &(*node)[k];
  }
  return node;
}

void checkDiff(std::string_view a, std::string_view b) {
  auto prev = platform::config::ParseContent(a);
  auto next = platform::config::ParseContent(b);
  if (!prev.ok() || !next.ok()) return;
  auto changes = platform::config::Diff(*prev, *next);
  if (!changes.ok()) {
    sink = changes.error().Text().size();
    return;
  }
  nlohmann::json applied = *prev;
  for (const auto& c : *changes) {
    sink = platform::config::FormatValue(c.old_value, c.path, common::consul::IsSecretPath).size() +
           platform::config::FormatValue(c.new_value, c.path, common::consul::IsSecretPath).size();
    if (c.path.empty()) std::abort();
    if (c.type == platform::config::Change::Type::kDelete) {
      std::vector<std::string> parent(c.path.begin(), c.path.end() - 1);
      nlohmann::json* p = at(applied, parent, false);
      if (p == nullptr || !p->is_object() || p->erase(c.path.back()) != 1) std::abort();
    } else {
      nlohmann::json* n = at(applied, c.path, true);
      if (n == nullptr) std::abort();
      *n = c.new_value;
    }
  }
  // Numbers equal across integer and float forms count as unchanged, so compare by text of both.
  if (platform::config::FormatValue(applied) != platform::config::FormatValue(*next)) {
    auto again = platform::config::Diff(applied, *next);
    if (!again.ok() || !again->empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr long kStatuses[] = {200, 404, 500, 403, 200, 200, 429, 0};
  long status = kStatuses[data[0] % 8];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t nul = rest.find('\0');
  std::string_view index = nul == std::string_view::npos ? std::string_view() : rest.substr(0, nul);
  std::string_view body = nul == std::string_view::npos ? rest : rest.substr(nul + 1);
  auto reply = platform::consul::ParseKvReply(status, body, index);
  if (!reply.ok()) {
    sink = reply.error().Text().size();
  } else if (reply->pair) {
    checkDiff(body, reply->pair->value);
  }
  // The body on its own split at its middle as two documents, for the comparison of arbitrary trees.
  checkDiff(body.substr(0, body.size() / 2), body.substr(body.size() / 2));
  return 0;
}
