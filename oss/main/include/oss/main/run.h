#pragma once

namespace oss {

// The whole service as the executable runs it: its components (configuration, Consul, settings, pools,
// tracing, HTTP front, object store, admin listener, usage flush, public server) started in that order,
// served until a termination signal's drain has ended, then stopped in reverse within the drain's
// deadline. Returns the process's exit status: 0 after serving; 1 after a failed start, which is one
// fatal line naming the component, before anything is announced in the registry.
int Run();

}  // namespace oss
