#pragma once

// S3 error replies: the XML <Error> document a server sends with a failure status.

#include <optional>
#include <string>
#include <string_view>

namespace platform::s3 {

struct ErrorReply {
  std::string code;        // "NoSuchBucket"
  std::string message;     // "The specified bucket does not exist"
  std::string resource;    // "/tenantid-12"
  std::string request_id;  // the server's id of the request, for its logs
  std::string bucket_name;
  std::string key;
};

// The <Error> document of body; nullopt when body is not one (empty, HTML from a proxy, cut short).
// Only the first 64 KiB are looked at; texts are trimmed, control characters become spaces, and the
// message is cut at 512 bytes, so a hostile peer cannot flood a log line through it.
std::optional<ErrorReply> ParseErrorReply(std::string_view body);

// The code that a failure reply without a document stands for (HEAD replies never carry a body).
// object_request: the request named an object, so 404 reads as NoSuchKey rather than NoSuchBucket.
std::string CodeForStatus(int status, bool object_request);

}  // namespace platform::s3
