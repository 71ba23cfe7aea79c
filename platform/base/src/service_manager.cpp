/*
 * Sends one state datagram to the local socket named in the environment, building the address by
 * hand because path and abstract names differ in length and termination.
 */
#include "platform/base/service_manager.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform::base {

Error NotifyServiceManager(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return {};
  const std::string path(env);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size limit leaves room for the terminating NUL, which the zeroed address supplies; the
  // empty name was ruled out above, so path[0] exists.
  if (path.size() >= sizeof(addr.sun_path) || (path[0] != '/' && path[0] != '@')) {
    return Error::New(fmt::format("NOTIFY_SOCKET \"{}\" is neither an absolute path nor an abstract name", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // An abstract name: a leading NUL and no terminator; its length is the address's length.
  if (path[0] == '@') addr.sun_path[0] = '\0';
  // On Linux, where sun_path starts at offset 2, "/run/n" gives 2+6+1 = 9 and "@abc" gives 2+4 =
  // 6.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '/' ? 1 : 0));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(fmt::format("NOTIFY_SOCKET: socket: {}", std::strerror(errno)));
  const ssize_t sent =
      ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  // Saved first because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (sent < 0) return Error::New(fmt::format("NOTIFY_SOCKET {}: {}", path, std::strerror(err)));
  return {};
}

}  // namespace platform::base
