/*
 * Builds the OpenAPI 3.0.0 document from the server's route table. One pass over the routes turns
 * each into an operation, collects the request and response schemas under their component names,
 * and files the operation under its path and method. Operations point at those schemas by
 * reference, so a name that is referenced must also be entered among the components. Nothing is
 * cached: each call walks the routes again.
 */
#include <algorithm>
#include <cctype>

#include "platform/http/server.h"

namespace platform::http {

namespace {

using Json = record::Json;

// Needed because path items use lower-case method keys while routes hold upper case. The lambda
// takes unsigned char since std::tolower is undefined for negative char values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Json ref(const std::string& name) { return Json{{"$ref", "#/components/schemas/" + name}}; }

// Query parameters for operations without a body: one per member of the request record.
Json queryParameters(const Json& schema) {
  Json params = Json::array();
  if (!schema.contains("properties")) return params;
  std::vector<std::string> required;
  // The schema is const, and operator[] on a const Json must not be given a missing key, so
  // contains is asked first.
  if (schema.contains("required")) required = schema["required"].get<std::vector<std::string>>();
  for (const auto& [name, prop] : schema["properties"].items()) {
    Json p{{"name", name}, {"in", "query"}, {"schema", prop}};
    if (prop.contains("description")) p["description"] = prop["description"];
    if (std::find(required.begin(), required.end(), name) != required.end()) p["required"] = true;
    params.push_back(std::move(p));
  }
  return params;
}

}  // namespace

record::Json Server::OpenApi() const {
  Json schemas = Json::object();
  Json paths = Json::object();
  for (const Route& r : routes_) {
    if (r.path == options_.openapi_path) continue;
    Json op = Json::object();
    if (!r.meta.tag.empty()) op["tags"] = Json::array({std::string(r.meta.tag)});
    op["summary"] = std::string(r.meta.summary);
    op["description"] = std::string(r.meta.description);
    const RouteDoc& d = r.doc;
    // Routes naming the same component share one entry; the later route's schema replaces the
    // earlier one.
    if (!d.request_type.empty()) schemas[d.request_type] = d.request_schema;
    if (!d.response_type.empty()) schemas[d.response_type] = d.response_schema;
    bool hasBody = r.method == "POST" || r.method == "PUT" || r.method == "PATCH" || r.method == "ALL";
    if (!d.request_type.empty()) {
      if (hasBody) {
        // Files travel only in multipart bodies; every other request record is accepted as JSON or a form.
        Json content = Json::object();
        if (d.has_file) {
          content["multipart/form-data"] = Json{{"schema", ref(d.request_type)}};
        } else {
          content["application/json"] = Json{{"schema", ref(d.request_type)}};
          content["application/x-www-form-urlencoded"] = Json{{"schema", ref(d.request_type)}};
        }
        op["requestBody"] = Json{{"content", std::move(content)}};
      } else {
        op["parameters"] = queryParameters(d.request_schema);
      }
    }
    // OpenAPI requires a description in a response object, so the key is present even when there
    // is no text for it.
    Json response{{"description", ""}};
    if (!d.response_type.empty()) {
      response["content"] = Json{{"application/json", Json{{"schema", ref(d.response_type)}}}};
    }
    op["responses"] = Json{{"200", std::move(response)}};
    // OpenAPI has no "all methods" key, so the operation is copied under five verbs. Otherwise GET
    // /a and POST /a become two entries, "get" and "post", under "/a".
    if (r.method == "ALL") {
      for (const char* m : {"get", "post", "put", "delete", "patch"}) paths[r.path][m] = op;
    } else {
      paths[r.path][lower(r.method)] = std::move(op);
    }
  }
  Json doc = Json::object();
  doc["openapi"] = "3.0.0";
  doc["components"] = Json{{"schemas", std::move(schemas)}};
  doc["info"] = Json{{"title", options_.openapi_title}, {"version", options_.openapi_version}};
  doc["paths"] = std::move(paths);
  return doc;
}

}  // namespace platform::http
