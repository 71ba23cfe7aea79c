/*
 * Turns a failed S3 reply into a code and short texts a caller can report. ParseErrorReply bounds
 * the body, parses it as XML and runs the fields it extracts through cleanText; an empty optional
 * means the body held no usable error. CodeForStatus needs no body, so it can name a code where
 * there is nothing to parse, as after a HEAD request.
 */
#include "platform/s3/error_reply.h"

#include <pugixml.hpp>

#include <algorithm>

#include "platform/base/text.h"

namespace platform::s3 {

namespace {

constexpr std::size_t kMaxBody = std::size_t{64} * 1024;
constexpr std::size_t kMaxText = 512;

std::string cleanText(std::string_view s, std::size_t limit) {
  std::string out;
  out.reserve(std::min(s.size(), limit));
  for (char c : s) {
    if (out.size() >= limit) break;
    auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7F ? ' ' : c);
  }
  // A cut may split a UTF-8 sequence: drop its lead and continuation bytes.
  if (s.size() > limit) {
    // With limit 5, "abc" followed by E4 B8 AD is cut after B8: the loop steps back over B8, then
    // the resize drops E4 and leaves "abc".
    std::size_t i = out.size();
    while (i > 0 && (static_cast<unsigned char>(out[i - 1]) & 0xC0) == 0x80) --i;
    if (i > 0 && static_cast<unsigned char>(out[i - 1]) >= 0xC0) out.resize(i - 1);
  }
  std::string_view trimmed = out;
  while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

}  // namespace

std::optional<ErrorReply> ParseErrorReply(std::string_view body) {
  if (body.empty()) return std::nullopt;
  // A document whose root element closes beyond the cut no longer parses and gives nullopt.
  body = body.substr(0, kMaxBody);
  pugi::xml_document doc;
  // No DOCTYPE handling beyond skipping it, no entities but the five predefined ones and numeric
  // references: nothing in a reply can make the parser fetch or expand anything.
  pugi::xml_parse_result parsed = doc.load_buffer(
      body.data(), body.size(), pugi::parse_default & ~pugi::parse_wconv_attribute, pugi::encoding_utf8);
  if (!parsed) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  // A document without a root yields an empty name here, so it is refused too.
  if (std::string_view(root.name()) != "Error") return std::nullopt;
  ErrorReply r;
  r.code = cleanText(root.child("Code").text().get(), 128);
  // The code is the one required field; the others stay empty when their element is absent.
  if (r.code.empty()) return std::nullopt;
  r.message = cleanText(root.child("Message").text().get(), kMaxText);
  r.resource = cleanText(root.child("Resource").text().get(), kMaxText);
  r.request_id = cleanText(root.child("RequestId").text().get(), 128);
  r.bucket_name = cleanText(root.child("BucketName").text().get(), kMaxText);
  r.key = cleanText(root.child("Key").text().get(), kMaxText);
  return r;
}

std::string CodeForStatus(int status, bool object_request) {
  switch (status) {
    case 301: return "PermanentRedirect";
    case 307: return "TemporaryRedirect";
    case 400: return "BadRequest";
    case 403: return "AccessDenied";
    // A 404 alone does not say what is missing, so the kind of request decides.
    case 404: return object_request ? "NoSuchKey" : "NoSuchBucket";
    case 405: return "MethodNotAllowed";
    case 409: return "Conflict";
    case 411: return "MissingContentLength";
    case 412: return "PreconditionFailed";
    case 413: return "EntityTooLarge";
    case 416: return "InvalidRange";
    case 429: return "SlowDown";
    case 500: return "InternalError";
    case 501: return "NotImplemented";
    case 503: return "ServiceUnavailable";
    // For example, 418 becomes "HTTP418".
    default: return "HTTP" + std::to_string(status);
  }
}

}  // namespace platform::s3
