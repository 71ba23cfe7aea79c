#pragma once

#include <string_view>

#include "platform/base/error.h"

namespace platform::base {

// Tells the service manager that started the process (systemd with Type=notify) about its state, e.g.
// "READY=1" or "STOPPING=1": one datagram to the AF_UNIX socket named by NOTIFY_SOCKET (a path, or an
// abstract name written with a leading "@"). Without NOTIFY_SOCKET it does nothing and succeeds: the
// process was not started by a manager that listens. Thread-safe; blocks at most for one local send.
Error NotifyServiceManager(std::string_view state);

}  // namespace platform::base
