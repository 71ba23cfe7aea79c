/*
 * Runs shell commands, inspects and pauses processes, and drives script-managed servers for tests.
 * ScriptServer pairs a reserved port with a temporary directory and passes both to a script's
 * start command; stop gets the directory alone. Failures to create a directory or read a pid come
 * back as an empty path or 0, which the later steps check for.
 */
#include "platform/testing/process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/testing/env.h"
#include "platform/testing/ports.h"

namespace platform::testing {

namespace fs = std::filesystem;

// A single quote can't be escaped inside single quotes, so each one closes the string, adds \' and
// reopens it: it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

ShellResult RunShell(const std::string& cmd) {
  ShellResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  const int status = ::pclose(p);
  // A shell ended by a signal has no exit code and is reported as -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string Shell(const std::string& cmd) {
  std::string out = RunShell(cmd).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string TempDir(const std::string& stem) {
  const fs::path base = EnvOr("OSS_TEST_STATE", "/tmp");
  std::error_code ec;
  fs::create_directories(base, ec);
  std::string templ = (base / (stem + "-XXXXXX")).string();
  // mkdtemp replaces the X's inside templ itself, so templ then holds the real name.
  return ::mkdtemp(templ.data()) != nullptr ? templ : "";
}

pid_t PidFrom(const fs::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

std::vector<pid_t> WithChildren(pid_t parent) {
  std::vector<pid_t> out{parent};
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself contain blanks or ')', so fields are
    // parsed after the last one: "42 (a) b) S 7" gives state S and parent 7.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) {
      out.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
    }
  }
  return out;
}

Paused::Paused(std::vector<pid_t> pids) : pids_(std::move(pids)) {
  for (pid_t p : pids_) {
    // kill() treats 0 as the caller's own process group and -1 as every process it may signal, so
    // an unread pid must not get through.
    if (p > 1) ::kill(p, SIGSTOP);
  }
}

Paused::~Paused() { Resume(); }

void Paused::Resume() {
  for (pid_t p : pids_) {
    if (p > 1) ::kill(p, SIGCONT);
  }
  // Emptying the list makes a second Resume, such as the destructor's, send nothing.
  pids_.clear();
}

ScriptServer::ScriptServer(std::string script) : script_(std::move(script)), port_(FreePort()) {
  dir_ = TempDir(fs::path(script_).stem().string() + "-throwaway");
}

ScriptServer::~ScriptServer() {
  if (dir_.empty()) return;
  // The script needs the directory to find what it must stop, so removal comes last.
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

bool ScriptServer::Start() { return run("start '" + dir_.string() + "' " + std::to_string(port_)); }

bool ScriptServer::Stop() { return run("stop '" + dir_.string() + "'"); }

std::string ScriptServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

bool ScriptServer::run(const std::string& args) const {
  if (dir_.empty()) return false;
  const std::string cmd = "bash '" + EnvOr("OSS_SOURCE_DIR", ".") + "/scripts/" + script_ + "' " + args + " >/dev/null";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace platform::testing
