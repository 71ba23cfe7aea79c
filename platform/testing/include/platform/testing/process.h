#pragma once

// Other processes of a test: shell commands, and the fixture servers a test pauses.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::testing {

// `text` as one word of a shell command, in single quotes.
std::string ShellQuote(std::string_view text);

// What a shell command prints on standard output, without its trailing line ends.
std::string Shell(const std::string& cmd);

// A shell command's exit status (-1 when it did not exit) and all it printed on standard output.
struct ShellResult {
  int status = -1;
  std::string out;
};
ShellResult RunShell(const std::string& cmd);

// A whole file; "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);

// The first number in a pid file (0 when it cannot be read).
pid_t PidFrom(const std::filesystem::path& file);

// A fresh directory under OSS_TEST_STATE (or /tmp) whose name begins with `stem`; "" when none could be made.
std::string TempDir(const std::string& stem);

// A process and its children, as /proc lists them now.
std::vector<pid_t> WithChildren(pid_t parent);

// Stops the processes (SIGSTOP: they neither answer nor refuse) while it lives; resumes them on every
// way out, so a failing test never leaves a fixture server frozen for the suites after it.
class Paused {
 public:
  explicit Paused(std::vector<pid_t> pids);
  ~Paused();
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;
  void Resume();

 private:
  std::vector<pid_t> pids_;
};

// A server of one test alone, run by one of the project's server scripts (scripts/redis.sh,
// scripts/pg.sh: `start DIR PORT` and `stop DIR`) in a fresh directory under OSS_TEST_STATE on a free
// port; stopped and its directory removed when it goes.
class ScriptServer {
 public:
  // `script`: the file name under scripts/ of OSS_SOURCE_DIR.
  explicit ScriptServer(std::string script);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  bool Start();
  bool Stop();
  std::uint16_t Port() const { return port_; }
  std::string Address() const;  // 127.0.0.1:PORT
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  bool run(const std::string& args) const;
  std::string script_;
  std::uint16_t port_;
  std::filesystem::path dir_;
};

}  // namespace platform::testing
