#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/http/server.h"

namespace platform::http {

// Where a request is in its middleware chain.
struct Request::ChainState {
  std::vector<const Middleware*> steps;
  const Handler* handler = nullptr;
  std::size_t next = 0;
};

}  // namespace platform::http

namespace platform::http::internal {

std::string PercentDecode(std::string_view in, bool plus_is_space);
std::vector<std::pair<std::string, std::string>> ParseUrlEncoded(std::string_view s);
base::Context WithRequest(const base::Context& ctx, const std::shared_ptr<Request>& r);

// Runs a route handler; a failure it throws becomes status 500 with the failure's text as the body and
// the request's error, as if the handler had crashed.
void RunHandler(Request& r, const Handler& handler);
// Answers a failure that escaped the chain the same way.
void AnswerFailure(Request& r, std::string_view text);

}  // namespace platform::http::internal
