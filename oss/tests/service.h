#pragma once

// The service executable as operators run it, for black-box tests: a configuration file in a directory
// of its own, the environment, signals, exit codes and what it printed. OSS_BIN_DIR names the directory
// of the executable (default build/bin).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/testing/client.h"
#include "platform/testing/env.h"
#include "platform/testing/ports.h"
#include "platform/testing/process.h"

extern char** environ;

namespace oss::testing {

namespace fs = std::filesystem;
using platform::testing::Env;
using platform::testing::FreePort;
using platform::testing::Shell;

// One run of the executable in its own directory, output to a file.
class Service {
 public:
  // With broken_stderr, standard error is a pipe whose reader has gone (standard output still goes to
  // the log file): every log line then fails with EPIPE.
  explicit Service(const std::string& config_name = "config.yaml", const std::string& config = "",
                   std::vector<std::string> extra_env = {}, bool broken_stderr = false) {
    static int n = 0;
    dir_ = fs::temp_directory_path() / ("oss-service-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (!config_name.empty()) std::ofstream(dir_ / config_name) << config;
    log_ = dir_ / "out.log";
    const char* bin = std::getenv("OSS_BIN_DIR");
    std::string exe = std::string(bin != nullptr ? bin : "build/bin") + "/oss";

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("APP_CONFIG=")) continue;
      env.emplace_back(*e);
    }
    for (auto& e : extra_env) env.push_back(std::move(e));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int pipe_fds[2] = {-1, -1};
    if (broken_stderr) {
      EXPECT_EQ(::pipe(pipe_fds), 0);
      posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 2);
      posix_spawn_file_actions_addclose(&fa, pipe_fds[0]);
    } else {
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    char* argv[] = {exe.data(), nullptr};
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (broken_stderr) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
    }
    EXPECT_EQ(rc, 0) << exe;
  }
  ~Service() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // The exit status, or -1 when the process is still running after `timeout`.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  // True once `port` accepts connections; false when the process ends first or after 20 s.
  bool WaitListening(std::uint16_t port) {
    for (int i = 0; i < 1000; ++i) {
      if (platform::http::testing::Connection(port).Connected()) return true;
      if (int status = 0; ::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // True once the process's main thread blocks `sig` (from /proc), waiting at most `timeout`.
  bool WaitBlocked(int sig, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:") && (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  std::string Output() const { return platform::testing::ReadFile(log_); }
  const fs::path& Dir() const { return dir_; }

 private:
  fs::path dir_, log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// A run whose configuration file is config.yaml.
class OssProcess : public Service {
 public:
  explicit OssProcess(const std::string& config, std::vector<std::string> extra_env = {})
      : Service("config.yaml", config, std::move(extra_env)) {}
};

}  // namespace oss::testing
