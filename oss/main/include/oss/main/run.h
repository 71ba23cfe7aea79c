#pragma once

namespace oss {

// The whole service as the executable runs it: reads and checks the configuration, starts tracing and
// the HTTP server with every route, and serves until a termination signal has shut the server down.
// Returns the process's exit status; start-up failures are logged and give 1.
int Run();

}  // namespace oss
