/*
 * Builds, once per process, the description of the ways a caller can identify itself: security
 * schemes keyed by name, the names a caller may choose from, and a form field that carries the
 * token in an upload.
 */
#include "common/utils/caller_doc.h"

namespace common::utils {

// The static local is filled on the first call, safely even when threads race, and later calls
// return the same object by reference.
const CallerDoc& DescribeCaller() {
  using Json = platform::record::Json;
  static const CallerDoc doc = [] {
    const char* token = "The login token the family's login service issued at the caller's login.";
    CallerDoc d;
    // nlohmann::json makes an object of braces only while every element is a pair that starts with
    // a string; one other element turns that level into an array.
    d.schemes = Json{
        {"bearer",
         {{"type", "http"},
          {"scheme", "bearer"},
          {"description", std::string(token) + " Sent as \"Authorization: Bearer <token>\"."}}},
        {"tokenQuery",
         {{"type", "apiKey"},
          {"in", "query"},
          {"name", "token"},
          {"description", std::string(token) + " Sent as the query parameter \"token\"."}}},
        {"tokenCookie",
         {{"type", "apiKey"},
          {"in", "cookie"},
          {"name", "token"},
          {"description", std::string(token) + " Sent as the cookie \"token\"."}}},
        {"gateway",
         {{"type", "apiKey"},
          {"in", "header"},
          {"name", "X-User-Info"},
          {"description",
           "The caller as the family's gateway identified it: JSON of the user (id, userName, tenantId, ...). Honoured "
           "only from a connection whose peer is listed in the service's gateway.trustedAddresses (from anyone else "
           "the "
           "header is ignored); the gateway must replace a client's own header, not add to it."}}},
    };
    // These names repeat the keys of schemes above, so a renamed scheme must change in both
    // places.
    d.any_of = {"bearer", "tokenQuery", "tokenCookie", "gateway"};
    d.form_field = "token";
    d.form_field_schema =
        Json{{"type", "string"},
             {"description", std::string(token) + " A form field of the upload, another way to send it."}};
    return d;
  }();
  return doc;
}

}  // namespace common::utils
