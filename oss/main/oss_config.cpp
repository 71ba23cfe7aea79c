// oss-config: what operators run by hand beside the service. It prints the build's version, and checks a
// configuration file the way the service's start-up loads and checks it, without opening a port or a
// connection.

#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "oss/main/configuration.h"
#include "oss/version.h"
#include "platform/config/config.h"

namespace {

constexpr const char* kUsage = "usage: oss-config --version | check [FILE]\n";

int check(const std::string& path) {
  std::vector<platform::base::Error> errors;
  if (auto e = oss::LoadConfiguration(path)) {
    // Not loaded at all (no file, not parseable): nothing more to check. Loaded with bad settings: the
    // check goes on, as an operator wants every bad setting at once.
    if (platform::config::Default().Source().empty()) {
      std::printf("%s\n", e.Text().c_str());
      return 1;
    }
    errors.push_back(e);
  }
  const std::string source = platform::config::Default().Source();
  if (auto s = oss::CheckConfiguration(); !s) errors.push_back(s.error());
  if (auto e = oss::CheckFirstUseSettings()) errors.push_back(e);
  // A setting two checks refuse alike (the name is checked with the file and again with the server
  // section) is said once.
  std::set<std::string_view> said;
  std::vector<std::string> texts;
  for (const auto& e : errors) texts.push_back(e.Text());
  int bad = 0;
  for (const std::string& text : texts) {
    for (std::string_view line : oss::LinesOf(text)) {
      if (!said.insert(line).second) continue;
      std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
      ++bad;
    }
  }
  if (!platform::config::Default().Get("consul.address").IsEmpty()) {
    std::printf(
        "consul.address is set: at start-up the document in Consul replaces this file, and that document is not "
        "checked here\n");
  }
  if (bad > 0) {
    std::printf("%s: %d bad setting(s)\n", source.c_str(), bad);
    return 1;
  }
  std::printf("%s: configuration OK\n", source.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("oss-config %.*s (commit %.*s)\n", static_cast<int>(oss::kVersion.size()), oss::kVersion.data(),
                static_cast<int>(oss::Commit().size()), oss::Commit().data());
    return 0;
  }
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!args.empty() && args[0] == "check" && args.size() <= 2) {
    // A FILE that begins with "-" is taken for an option, and refused as every unknown argument is.
    if (args.size() == 1 || !args[1].starts_with("-")) return check(args.size() == 2 ? std::string(args[1]) : "");
  }
  std::fputs(kUsage, stderr);
  return 2;
}
