/*
 * Runs the oss executable as a child process in a temporary directory that holds its configuration
 * and its log. FreePort supplies a port to write into the configuration text, and WaitListening
 * polls that port until the child accepts connections. The stored pid is positive only while there
 * is a child to kill and reap, and the destructor ends that child before it deletes the directory.
 */
#pragma once

// The service executable as a black box for tests: started with a configuration file in a directory
// of its own, output to a file, killed when the handle goes.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/testing/client.h"

extern char** environ;

namespace oss::testing {

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// then closed, so the port is free but not reserved.
inline std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class OssProcess {
 public:
  explicit OssProcess(const std::string& config, std::vector<std::string> extra_env = {}) {
    namespace fs = std::filesystem;
    static int n = 0;
    dir_ = fs::temp_directory_path() / ("oss-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    // Clears what an earlier process with the same pid may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "config.yaml") << config;
    log_ = dir_ / "out.log";
    const char* bin = std::getenv("OSS_BIN_DIR");
    std::string exe = std::string(bin != nullptr ? bin : "build/bin") + "/oss";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("APP_CONFIG=")) continue;
      env.emplace_back(*e);
    }
    for (auto& e : extra_env) env.push_back(std::move(e));
    // Pointers are taken only once env is complete: a push_back that reallocates would leave them
    // dangling.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open: descriptor 2 becomes a copy of 1, so both streams share one file and
    // offset.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    char* argv[] = {exe.data(), nullptr};
    posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
  }
  ~OssProcess() {
    // The guard matters because kill with pid -1 signals every process the caller may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  OssProcess(const OssProcess&) = delete;
  OssProcess& operator=(const OssProcess&) = delete;

  // Tries 1000 times, 20 ms apart, so it gives up after about 20 s plus the time spent connecting.
  bool WaitListening(std::uint16_t port) {
    for (int i = 0; i < 1000; ++i) {
      if (platform::http::testing::Connection(port).Connected()) return true;
      if (int status = 0; ::waitpid(pid_, &status, WNOHANG) == pid_) {
        // waitpid has reaped the child and its pid may be reused; -1 keeps the destructor from
        // killing a stranger.
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string Output() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path dir_, log_;
  pid_t pid_ = -1;
};

}  // namespace oss::testing
