#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/utils/user_info.h"
#include "platform/config/config.h"
#include "platform/crypto/crypto.h"
#include "platform/testing/process.h"

namespace {

namespace fs = std::filesystem;

using Ran = platform::testing::ShellResult;
const auto run = platform::testing::RunShell;

class OssToken : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("OSS_BIN_DIR");
    const char* redis = std::getenv("OSS_TEST_REDIS_ADDR");
    ASSERT_NE(bin, nullptr);
    ASSERT_NE(redis, nullptr);
    tool_ = std::string(bin) + "/oss-token";
    dir_ = fs::temp_directory_path() / ("oss-token-test-" + platform::crypto::RandomHex(6));
    fs::create_directories(dir_);
    // RandomHex gives two characters per byte, so RandomHex(8) meets the 16-byte rule for
    // token.iv.
    tree_ = {{"redis", {{"default", {{"address", redis}}}}},
             {"token",
              {{"keyPrefix", "tool:t:"},
               {"encryptKey", platform::crypto::RandomHex(16)},
               {"iv", platform::crypto::RandomHex(8)},
               {"signKey", platform::crypto::RandomHex(7)}}}};
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // child reads it.
    std::ofstream(dir_ / "config.json") << tree_.dump();
    platform::config::Default().SetTree(tree_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string tool_;
  fs::path dir_;
  nlohmann::json tree_;
};

TEST_F(OssToken, PrintsATokenThatResolvesToTheUser) {
  const std::string user = "tool-user-" + platform::crypto::RandomHex(4);
  // The tenant is 2^64 - 1, which would not survive a signed or floating-point conversion on the
  // way.
  Ran first =
      run(tool_ + " --user " + user + " --tenant 18446744073709551615 --config " + (dir_ / "config.json").string());
  ASSERT_EQ(first.status, 0) << first.out;
  ASSERT_FALSE(first.out.empty());
  ASSERT_EQ(first.out.back(), '\n');
  const std::string token = first.out.substr(0, first.out.size() - 1);
  platform::base::Context ctx = platform::base::Context().WithValue("token", token);

  auto u = common::utils::GetUserInfo(ctx);  // the context path needs "exp": the tool sets it
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(u->UserName, user);
  EXPECT_EQ(u->TenantId, 18446744073709551615ULL);

  // The configuration found through APP_CONFIG, and a second login replaces the first.
  Ran second =
      run("APP_CONFIG=" + (dir_ / "config.json").string() + " " + tool_ + " --user " + user + " --tenant 3 --ttl 5");
  ASSERT_EQ(second.status, 0) << second.out;
  // Both logins write the same record key, so the second login id replaces the one ctx's token
  // carries.
  EXPECT_EQ(common::utils::GetUserInfo(ctx).error().Text(), "ctx token 解析失败: token is invalid");
}

TEST_F(OssToken, RefusesBadArgumentsAndSettings) {
  const std::string cfg = " --config " + (dir_ / "config.json").string();
  EXPECT_EQ(run(tool_ + " --user a" + cfg + " 2>&1").status, 2);
  EXPECT_EQ(run(tool_ + " --tenant 1" + cfg + " 2>&1").status, 2);
  // Unsigned parsing rejects the minus sign, giving exit 1; a missing option gives usage and exit
  // 2.
  EXPECT_EQ(run(tool_ + " --user a --tenant -1" + cfg + " 2>&1").status, 1);
  EXPECT_EQ(run(tool_ + " --user a --tenant 1 --ttl 0" + cfg + " 2>&1").status, 1);
  tree_["token"]["iv"] = "short";
  std::ofstream(dir_ / "config.json") << tree_.dump();
  Ran bad = run(tool_ + " --user a --tenant 1" + cfg + " 2>&1");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("token.iv must be 16 bytes"), std::string::npos) << bad.out;
  // The error may name the setting but must not echo its value.
  EXPECT_EQ(bad.out.find("short"), std::string::npos) << bad.out;
}

}  // namespace
