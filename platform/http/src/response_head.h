#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace platform::http::internal {

struct HeadInput {
  int version = 11;  // 10 or 11
  int status = 200;  // outside 100-999: sent as 500
  bool head_request = false;
  bool keep_alive = true;
  std::string_view server_name;  // the Server field when the headers have none
  const Headers* headers = nullptr;
  std::size_t body_size = 0;
};

// Writes the status line and header fields of a response into `out` (replacing its content), with the
// framing of its body: Content-Length, and Connection where the version's default differs. Fields that
// are the server's (Content-Length, Transfer-Encoding, Connection) or that could end the head early are
// dropped. Returns whether the body follows the head: never for 1xx, 204, 304 or a HEAD request.
bool WriteResponseHead(std::string& out, const HeadInput& in);

}  // namespace platform::http::internal
