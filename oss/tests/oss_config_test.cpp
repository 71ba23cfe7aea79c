// oss-config as operators run it: the version, the check of a configuration file (its lines and exit
// status), and its usage.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/config/config.h"
#include "platform/testing/env.h"
#include "platform/testing/peers.h"
#include "platform/testing/process.h"
#include "service.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::EnvOr;
using platform::testing::ReadFile;
using platform::testing::RunShell;
using platform::testing::ShellResult;

std::string exe() { return EnvOr("OSS_BIN_DIR", "build/bin") + "/oss-config"; }

// oss-config with `args`, in `dir`, without APP_CONFIG unless `env` sets it; standard output and error
// together, as the operator sees them.
ShellResult run(const std::string& args, const fs::path& dir = fs::temp_directory_path(), const std::string& env = "") {
  // `env -u` drops an APP_CONFIG inherited from the shell that runs the tests, and an assignment
  // in `env` takes effect after that, so each test alone decides whether it is set. The cd makes
  // `dir` the place where a bare "check" starts looking. `args` stays unquoted so that the shell
  // splits it into words: "check a b" arrives as three arguments.
  return RunShell("cd '" + dir.string() + "' && env -u APP_CONFIG " + env + " '" + exe() + "' " + args + " 2>&1");
}

// A temporary directory that lasts as long as the object and is removed with all it holds. It
// cannot be copied, because the first copy destroyed would remove the directory under the other.
class ConfigDir {
 public:
  // The ASSERT macros return from the function they stand in and cannot be used in a constructor,
  // so a failure is only recorded here.
  ConfigDir() : dir_(platform::testing::TempDir("oss-config-test-")) { EXPECT_FALSE(dir_.empty()); }
  ~ConfigDir() { fs::remove_all(dir_); }
  ConfigDir(const ConfigDir&) = delete;
  ConfigDir& operator=(const ConfigDir&) = delete;
  // Directories named in `name` must exist already. The stream is a temporary, closed at the end
  // of its statement, so the file is complete before its path is returned. Binary mode keeps the
  // bytes as given, which the GBK case needs.
  fs::path Write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  const fs::path& Path() const { return dir_; }

 private:
  fs::path dir_;
};

// Every key of the configuration table, each with a good value; of the two ways to reach Redis, the
// address (the sentinels' are in the suite of the Redis connection).
const char* const kComplete = R"(server:
  address: "127.0.0.1:8000"
  name: "oss-prod"
  clientMaxBodySize: 8MB
  maxHeaderBytes: 16384
  readTimeout: 60s
  bodyIdleTimeout: 60s
  writeTimeout: 60s
  idleTimeout: 75s
  handlerTimeout: 60s
  shutdownTimeout: 10s
  adminAddress: "127.0.0.1:8001"
  ioThreads: 4
  handlerThreads: 64
  handlerQueue: 4096
  maxInflightBodyBytes: 1GB
  maxConnections: 20000
  openapiPath: /api.json
  dumpRouterMap: true
logger:
  level: info
jaeger:
  addr: "127.0.0.1:4318"
redis:
  default:
    address: "127.0.0.1:6379"
    db: 0
    pass: "secret"
    sentinelPass: "sentinel-secret"
    maxActive: 32
    dialTimeout: 1s
    readTimeout: 3s
token:
  keyPrefix: "login:"
  encryptKey: "0123456789abcdef0123456789abcdef"
  iv: "0123456789abcdef"
  signKey: "sign"
gateway:
  trustedAddresses: ["127.0.0.1", "10.0.0.0/8"]
database:
  default:
    link: "postgresql://oss:pw@127.0.0.1:5432/oss"
    maxOpen: 32
    maxIdle: 10m
    maxLifetime: 1h
    statementTimeout: 30s
  tenant-12:
    link: "postgresql://oss:pw@127.0.0.1:5433/oss12"
cache:
  localTTL: 60
  redisTTL: 300
  invalidation: scan
minio:
  endpoint: "127.0.0.1:9000"
  accessKey: "ak"
  secretKey: "sk"
  secure: false
  region: "us-east-1"
filePrefix: "http://127.0.0.1:9000"
oss:
  capacitySize: 1024
  usageFlushInterval: 300s
  partSize: 8MB
  partConcurrency: 4
  bucketCheckInterval: 0
  activeContentAsAttachment: true
  idempotencyTTL: 24h
)";

TEST(OssConfig, VersionAndUsage) {
  ShellResult v = run("--version");
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(v.out.starts_with("oss-config 1.0.0 (commit ")) << v.out;
  // Nothing at all, a misspelt command, an unknown option, one argument too many, an option in
  // place of the file, and an argument after --version. Status 2 tells wrong usage from a bad
  // configuration, which ends with 1.
  for (const char* bad : {"", "chek", "--verbose", "check a b", "check --file", "--version x"}) {
    ShellResult r = run(bad);
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_EQ(r.out, "usage: oss-config --version | check [FILE]\n") << bad;
  }
}

TEST(OssConfig, ACompleteGoodConfigurationPassesFoundAsStartUpFindsIt) {
  ConfigDir d;
  // The name matters: the bare "check" below is given no path and has to find config.yaml in its
  // working directory.
  const fs::path file = d.Write("config.yaml", kComplete);
  for (const auto& [args, env] : std::vector<std::pair<std::string, std::string>>{
           {"check " + file.string(), ""}, {"check", ""}, {"check", "APP_CONFIG=" + file.string()}}) {
    ShellResult r = run(args, d.Path(), env);
    EXPECT_EQ(r.status, 0) << args << " " << env << "\n" << r.out;
    // The full path is expected in each of the three cases, also where the file was found and not
    // named.
    EXPECT_EQ(r.out, file.string() + ": configuration OK\n") << args;
  }
  // Found as start-up finds it: manifest/config under the working directory, another format.
  ConfigDir j;
  // Write does not create directories. The nested file is the only one under this directory, so
  // the check can pass only by finding it there.
  fs::create_directories(j.Path() / "manifest/config");
  j.Write("manifest/config/config.json",
          R"({"server": {"address": ":8000"}, "database": {"default": {"link": "postgresql://a@b/c"}}})");
  // The second run takes place only if the first one fails, to put its output into the message.
  EXPECT_EQ(run("check", j.Path()).status, 0) << run("check", j.Path()).out;
}

TEST(OssConfig, EveryBadSettingIsPrintedOneALineWithStatusOne) {
  // The default database group is required, and without it each case would print one more line.
  // The last two cases do not use this text: one brings its own group, the other is about the
  // missing one.
  const std::string good = "database:\n  default:\n    link: \"postgresql://a@127.0.0.1/c\"\n";
  struct Case {
    std::string name, config;
    std::vector<std::string> lines;  // the bad settings, in the order printed
  };
  for (const auto& c : std::vector<Case>{
           {"bad duration",
            good + "server:\n  readTimeout: forever\n",
            {"server.readTimeout: \"forever\" is not a duration (milliseconds, or a number with ms, s, m or h)"}},
           {"port out of range",
            good + "redis:\n  default:\n    address: \"127.0.0.1:70000\"\n",
            {"redis.default.address: \"127.0.0.1:70000\" is not host:port: port out of range"}},
           {"listening port out of range",
            good + "server:\n  address: \":65536\"\n",
            {"server.address: \":65536\" is not a listening address: port out of range"}},
           {"unknown log level",
            good + "logger:\n  level: verbose\n",
            {"logger.level \"verbose\" is not one of debug, info, warning, error"}},
           {"name not UTF-8 (GBK bytes)",
            good + "server:\n  name: \"\xce\xc4\xbc\xfe\"\n",
            {"server.name: not valid UTF-8 (save the file as UTF-8)"}},
           {"two bad settings of one section",
            good + "server:\n  readTimeout: forever\n  ioThreads: 0\n",
            {"server.readTimeout: \"forever\" is not a duration (milliseconds, or a number with ms, s, m or h)",
             "server.ioThreads: 0 is out of range [1, 64]"}},
           {"bad settings of several sections, first-use ones too",
            "logger:\n  level: loud\noss:\n  partConcurrency: 65\ndatabase:\n  default:\n    link: "
            "\"postgresql://a@b/c\"\n"
            "    maxOpen: -1\n  tenant-7:\n    maxIdle: 1h\ntoken:\n  keyPrefix: \"login:\"\n"
            "gateway:\n  trustedAddresses: [\"10.0.0.0/8, 10.1.2.300\", 7]\n",
            {"logger.level \"loud\" is not one of debug, info, warning, error",
             "oss.partConcurrency: 65 is out of range [1, 64]",
             "database group \"default\": database.default.maxOpen: -1 is out of range [0, 10000]",
             "database group \"tenant-7\": database.tenant-7.link is missing",
             "gateway.trustedAddresses: entry \"10.1.2.300\" is not an address or network",
             "gateway.trustedAddresses: entry 7 is not a text", "token.encryptKey must be 32 bytes"}},
           {"no default database group",
            "server:\n  address: \":8000\"\n",
            {"database group \"default\" is not configured (database.default is missing)"}},
       }) {
    ConfigDir d;
    const fs::path file = d.Write("config.yaml", c.config);
    ShellResult r = run("check " + file.string());
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out;
    // The whole output is compared, so a line that is missing, added or out of order fails the
    // case. Two bad settings, for example, must give their two lines and then the path with ": 2
    // bad setting(s)".
    std::string want;
    for (const auto& l : c.lines) want += l + "\n";
    want += file.string() + ": " + std::to_string(c.lines.size()) + " bad setting(s)\n";
    EXPECT_EQ(r.out, want) << c.name;
  }
}

TEST(OssConfig, AFileThatCannotBeLoadedAndAConsulDocumentAreSaidSo) {
  ConfigDir d;
  // The directory is still empty, so the bare "check" has nothing to find. The message has to name
  // the place where a file was expected.
  ShellResult missing = run("check", d.Path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("configuration file not found"), std::string::npos) << missing.out;
  EXPECT_NE(missing.out.find("manifest/config"), std::string::npos) << missing.out;
  // JSON that breaks off after a key. The wording of the parse error is left open below; only the
  // name of the file must appear in it.
  const fs::path broken = d.Write("config.json", "{\"server\": ");
  ShellResult unparsable = run("check " + broken.string());
  EXPECT_EQ(unparsable.status, 1);
  EXPECT_NE(unparsable.out.find("config.json"), std::string::npos) << unparsable.out;

  const fs::path consul = d.Write(
      "consul.yaml", "consul:\n  address: \"127.0.0.1:1\"\ndatabase:\n  default:\n    link: \"postgresql://a@b/c\"\n");
  ShellResult r = run("check " + consul.string());
  // The notice about Consul is no bad setting: the file itself is good, so the status stays 0.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("the document in Consul replaces this file, and that document is not checked here"),
            std::string::npos)
      << r.out;
}

// The root of the source tree, from which the README and the packaged example are read; the
// working directory when the variable is not set.
std::string sourceDir() { return EnvOr("OSS_SOURCE_DIR", "."); }

// The keys of the README's configuration table, the placeholders given the example's names.
std::vector<std::string> readmeKeys() {
  std::istringstream in(ReadFile(fs::path(sourceDir()) / "README.md"));
  std::vector<std::string> keys;
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    // The heading has to match word for word. If the README changes it, no key is found, and the
    // size check in the test below reports that.
    if (line.starts_with("| key | type | default | read |")) {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    // The first line that is not a table row ends the search, so a later table is not read.
    if (!line.starts_with("|")) break;
    // The text between the first two bars: "| `a.b` | int |" gives " `a.b` ". The ruler line under
    // the heading passes through here as well, but it has no backticks and so adds no key.
    const std::string first = line.substr(1, line.find('|', 1) - 1);
    // Each `key` of the first cell, the placeholders given the example's names.
    for (auto open = first.find('`'); open != std::string::npos; open = first.find('`', open)) {
      // Backticks are taken in pairs, and the text between the two is one key. A cell may hold
      // several.
      const auto close = first.find('`', open + 1);
      std::string key = first.substr(open + 1, close - open - 1);
      // Continue behind the closing backtick, or the next search would take it for an opening one.
      open = close + 1;
      // "database.<group>.link", for instance, becomes "database.default.link", a path that can be
      // looked up in the example. Only the first occurrence of each placeholder is replaced.
      for (const auto& [placeholder, name] : {std::pair{"<group>", "default"}, std::pair{"<id>", "12"}}) {
        if (auto at = key.find(placeholder); at != std::string::npos) key.replace(at, std::strlen(placeholder), name);
      }
      keys.push_back(key);
    }
  }
  return keys;
}

// The example configuration that the package ships: good as it is, and uncommented it holds every key
// of the README's table, each with a good value.
TEST(OssConfig, TheShippedExampleCarriesEveryKeyOfTheReadmeTable) {
  const fs::path example = fs::path(sourceDir()) / "packaging/config.yaml";
  const std::string text = ReadFile(example);
  // An empty text would mean that the example was not read, and the checks below would then blame
  // the keys.
  ASSERT_FALSE(text.empty()) << example;
  // Uncommented: "#" dropped where a setting follows it at once ("  #key: value"), not before prose.
  std::string all;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find_first_not_of(' ');
    // "  #level: info" becomes "  level: info", while "# The level" stays a comment because a
    // space follows the sign. A blank line has no first character, so npos is ruled out before the
    // line is indexed. The cast is needed because isalpha is undefined for negative char values,
    // which UTF-8 bytes can be.
    if (at != std::string::npos && line[at] == '#' && at + 1 < line.size() &&
        std::isalpha(static_cast<unsigned char>(line[at + 1]))) {
      // Only the sign itself goes. The spaces before it must stay, since YAML nests by
      // indentation.
      line.erase(at, 1);
    }
    all += line + "\n";
  }
  auto tree = platform::config::ParseContent(all);
  ASSERT_TRUE(tree.ok()) << tree.error().Text();
  const platform::config::Value root(*tree);
  const std::vector<std::string> keys = readmeKeys();
  // With an empty list the loop below would pass without having checked a key.
  ASSERT_GT(keys.size(), 40U) << "the README's table was not found";
  for (const std::string& key : keys) {
    EXPECT_FALSE(root.Get(key).IsNil()) << key << " is in the README's table but not in packaging/config.yaml";
  }
  ConfigDir d;
  // First the text exactly as shipped, its optional settings still commented out: this must pass
  // as it is.
  const fs::path shipped = d.Write("shipped.yaml", text);
  ShellResult r = run("check " + shipped.string());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, shipped.string() + ": configuration OK\n");
  // Uncommented, every value is good; only the two ways to reach Redis exclude each other.
  const fs::path uncommented = d.Write("all.yaml", all);
  ShellResult u = run("check " + uncommented.string());
  EXPECT_EQ(u.status, 1) << u.out;
  EXPECT_TRUE(u.out.starts_with("redis.default.address and redis.default.sentinels are both set")) << u.out;
  // The count proves the rest: a bad value in any other uncommented setting would raise it above
  // 1.
  EXPECT_NE(u.out.find(": 1 bad setting(s)\n"), std::string::npos) << u.out;
}

// What the check prints is what start-up logs: the same lines, every one of them, and the start ends.
TEST(OssConfig, StartUpRefusesTheSameBadSettingsInTheSameWords) {
  // Three bad settings in two sections: the duration, the thread count and the negative db. The
  // port is a free one, so that a taken port cannot be what ends the start.
  const std::string config = "server:\n  address: \"127.0.0.1:" + std::to_string(platform::testing::FreePort()) +
                             "\"\n  readTimeout: forever\n  ioThreads: 0\nredis:\n  default:\n    db: -1\n"
                             "database:\n  default:\n    link: \"postgresql://a@127.0.0.1/c\"\n";
  ConfigDir d;
  const fs::path file = d.Write("config.yaml", config);
  const ShellResult checked = run("check " + file.string());
  EXPECT_EQ(checked.status, 1) << checked.out;
  std::vector<std::string> lines;
  std::istringstream in(checked.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Stop here on another number, because the loop at the end reads the first three lines by index.
  ASSERT_EQ(lines.size(), 4U) << checked.out;  // three bad settings and the count

  // The service gets the same text, not the same file. It must end by itself with status 1, and
  // Wait comes before the output is read so that the log is complete.
  oss::testing::OssProcess service(config);
  EXPECT_EQ(service.Wait(), 1) << service.Output();
  const std::string out = service.Output();
  // The fourth line, with the path and the count, belongs to the check alone and is not looked for
  // in the log.
  for (std::size_t i = 0; i < 3; ++i) {
    // The line break at the end of the searched text makes the whole line match, so a log line
    // that goes on after these words does not count.
    EXPECT_NE(out.find("[fatal] settings: " + lines[i] + "\n"), std::string::npos) << lines[i] << "\n" << out;
  }
}

// Every peer the configuration names is one listener here: the check reaches none of them.
TEST(OssConfig, TheCheckConnectsToNothing) {
  // One listener stands in for Consul, Jaeger, Redis, both databases and MinIO, so a single
  // counter shows a connection to whichever of them.
  platform::testing::TcpPeer peer(platform::testing::TcpPeer::Mode::kSilent);
  const std::string at = peer.Address();
  ConfigDir d;
  // Each setting has to be good. With a bad one the check would end with status 1, and a count of
  // zero would say little about a check that passes.
  const fs::path file = d.Write(
      "config.yaml",
      "consul:\n  address: \"" + at + "\"\njaeger:\n  addr: \"" + at + "\"\nredis:\n  default:\n    address: \"" + at +
          "\"\ndatabase:\n  default:\n    link: \"postgresql://a@" + at +
          "/c\"\n  tenant-3:\n    link: \"postgresql://a@" + at + "/d\"\nminio:\n  endpoint: \"" + at +
          "\"\n  accessKey: a\n  secretKey: s\ntoken:\n  keyPrefix: \"k:\"\n" +
          "  encryptKey: \"0123456789abcdef0123456789abcdef\"\n  iv: \"0123456789abcdef\"\n  signKey: s\n");
  const ShellResult r = run("check " + file.string());
  EXPECT_EQ(r.status, 0) << r.out;
  // Read after the command has ended, so the check has no connection left to make.
  EXPECT_EQ(peer.Accepted(), 0);
}

}  // namespace
