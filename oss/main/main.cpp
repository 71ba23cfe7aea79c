// The file storage service's entry point. Everything else lives in the oss_service library, which the
// service's tests link too.

#include "common/http/http.h"
#include "oss/main/run.h"

int main() {
  // Before anything else, and before any thread exists: every thread inherits the signal mask.
  common::http::PrepareSignals();
  return oss::Run();
}
