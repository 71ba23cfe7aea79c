/*
 * Builds the OpenAPI description as one JSON document from the route table and from what was
 * stored on the server and its route groups. The setters here only store values; OpenApi reads
 * them when it is called, so settings made later show up only in a later call. OpenApi walks the
 * routes once, turning each into an operation and collecting component schemas, tags and operation
 * ids on the way, then assembles these under the service's info. It changes nothing in the server,
 * and each call builds a new document.
 */
#include <algorithm>
#include <cctype>
#include <set>

#include "platform/http/server.h"

namespace platform::http {

namespace {

using Json = record::Json;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Json schemaRef(const std::string& name) { return Json{{"$ref", "#/components/schemas/" + name}}; }

// Query parameters for operations without a body: one per member of the request record.
Json queryParameters(const Json& schema) {
  Json params = Json::array();
  // A record without members yields an empty array, not null, so the caller can store or append to
  // the result either way.
  if (!schema.contains("properties")) return params;
  std::vector<std::string> required;
  if (schema.contains("required")) required = schema["required"].get<std::vector<std::string>>();
  for (const auto& [name, prop] : schema["properties"].items()) {
    Json p{{"name", name}, {"in", "query"}, {"schema", prop}};
    if (prop.contains("description")) p["description"] = prop["description"];
    // Only required members get the flag; for the others it is left out, which OpenAPI reads as
    // optional.
    if (std::find(required.begin(), required.end(), name) != required.end()) p["required"] = true;
    params.push_back(std::move(p));
  }
  return params;
}

// "/file/uploadFile" as "fileUploadFile": the whole path, for an operation whose last segment is
// taken by another route.
std::string camelPath(std::string_view path) {
  // Every run of non-alphanumeric characters is dropped and capitalises the character after it,
  // except at the start: "/user/get-info" gives "userGetInfo", and "/" gives an empty string.
  std::string out;
  bool up = false;
  for (char c : path) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      up = !out.empty();
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

// "/user/get-info" gives "getInfo". A path that ends in "/" gives an empty string, which OpenApi
// treats like a clash.
std::string lastSegment(std::string_view path) {
  auto slash = path.rfind('/');
  return camelPath(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A record the server writes always carries every member, so a typed client may rely on each.
Json answerRecord(Json schema) {
  // A schema that already has its own "required" list keeps it. The parameter is a copy, so the
  // schema stored in the route is not altered.
  if (schema.contains("properties") && !schema.contains("required")) {
    Json required = Json::array();
    for (const auto& [name, prop] : schema["properties"].items()) required.push_back(name);
    schema["required"] = std::move(required);
  }
  return schema;
}

// Answers the server itself gives on any route, before or instead of the handler: as plain text,
// never in the handler's format.
Json frameworkAnswers() {
  auto text = [](const char* why) {
    return Json{{"description", why}, {"content", {{"text/plain", {{"schema", {{"type", "string"}}}}}}}};
  };
  return Json{
      {"400", text("The request is malformed (framing, chunk sizes); the connection is closed.")},
      {"431", text("The request head is larger than the server accepts.")},
      {"500", text("The request could not be read (for example a body over the size limit, a broken multipart "
                   "form) or the handler failed; the body is the failure's text.")},
      {"503", text("The server is overloaded (the handler queue or the body budget is full) or shutting down; try "
                   "again later.")},
  };
}

}  // namespace

void Server::DocumentAnswers(std::string suffix, std::string description, std::function<Json(Json)> wrap) {
  answerDoc_ = AnswerDoc{std::move(suffix), std::move(description), std::move(wrap)};
}

void Server::AddSecurityScheme(std::string name, Json scheme) { securitySchemes_[std::move(name)] = std::move(scheme); }

// Replaces the whole list: a second call drops the schemes named by the first, whereas FormField
// adds to what is there.
RouteGroup& RouteGroup::Security(std::vector<std::string> any_of) {
  security_ = std::move(any_of);
  return *this;
}

RouteGroup& RouteGroup::FormField(std::string name, Json schema) {
  formFields_[std::move(name)] = std::move(schema);
  return *this;
}

record::Json Server::OpenApi() const {
  Json schemas = Json::object();
  Json paths = Json::object();
  Json tags = Json::array();
  std::set<std::string> tagNames;
  std::set<std::string> operationIds;
  for (const Route& r : routes_) {
    // The route that serves the description is left out of it.
    if (r.path == options_.openapi_path) continue;
    Json op = Json::object();
    if (!r.meta.tag.empty()) {
      std::string tag(r.meta.tag);
      op["tags"] = Json::array({tag});
      // A tag is listed once, described by the summary of the first route that carries it, so the
      // order of the routes decides the text.
      if (tagNames.insert(tag).second)
        tags.push_back(Json{{"name", tag}, {"description", std::string(r.meta.summary)}});
    }
    op["summary"] = std::string(r.meta.summary);
    op["description"] = std::string(r.meta.description);
    // Short ids read best in generated clients; a clash falls back to the whole path, unique per method.
    std::string id = lastSegment(r.path);
    // If "upload" is taken, a POST route at "/file/upload" becomes "fileUploadPOST". An "ALL"
    // route gets no method here, since the expansion below appends one for each verb.
    if (id.empty() || operationIds.count(id) != 0) id = camelPath(r.path) + (r.method == "ALL" ? "" : r.method);
    operationIds.insert(id);
    op["operationId"] = id;
    const RouteDoc& d = r.doc;
    // Components are keyed by type name, so routes that share a record refer to one entry, and a
    // later assignment replaces an earlier one.
    if (!d.request_type.empty()) schemas[d.request_type] = d.request_schema;
    if (!d.response_type.empty()) schemas[d.response_type] = answerRecord(d.response_schema);
    bool hasBody = r.method == "POST" || r.method == "PUT" || r.method == "PATCH" || r.method == "ALL";
    if (!d.request_type.empty()) {
      if (hasBody) {
        // Files travel only in multipart bodies; every other request record is accepted as JSON or a form.
        Json content = Json::object();
        if (d.has_file) {
          Json schema = schemaRef(d.request_type);
          // Routes added by hand may have no group, hence the null check. The group's fields are
          // joined with allOf at this operation, so the shared component keeps only the record's
          // own members.
          if (r.group != nullptr && !r.group->FormFields().empty()) {
            schema =
                Json{{"allOf", Json::array({schema, Json{{"type", "object"}, {"properties", r.group->FormFields()}}})}};
          }
          content["multipart/form-data"] = Json{{"schema", std::move(schema)}};
        } else {
          content["application/json"] = Json{{"schema", schemaRef(d.request_type)}};
          content["application/x-www-form-urlencoded"] = Json{{"schema", schemaRef(d.request_type)}};
        }
        op["requestBody"] = Json{{"required", true}, {"content", std::move(content)}};
      } else {
        op["parameters"] = queryParameters(d.request_schema);
      }
    }
    for (const HeaderDoc& h : r.meta.request_headers) {
      Json schema{{"type", "string"}, {"minLength", 1}};
      if (h.max_length > 0) schema["maxLength"] = h.max_length;
      // Query parameters may already be there; the array is created only when missing, so that
      // headers are appended after them.
      if (!op.contains("parameters")) op["parameters"] = Json::array();
      op["parameters"].push_back(Json{{"name", std::string(h.name)},
                                      {"in", "header"},
                                      {"required", false},
                                      {"description", std::string(h.description)},
                                      {"schema", std::move(schema)}});
    }
    Json response{{"description", answerDoc_ ? answerDoc_->description : std::string("The handler's record.")}};
    if (answerDoc_) {
      // A route without a response record still needs a component of its own for the wrapped
      // answer, so its operation id stands in: id "ping" with suffix "Reply" gives "pingReply".
      std::string name = (d.response_type.empty() ? id : d.response_type) + answerDoc_->suffix;
      schemas[name] = answerDoc_->wrap(d.response_type.empty() ? Json(nullptr) : schemaRef(d.response_type));
      response["content"] = Json{{"application/json", Json{{"schema", schemaRef(name)}}}};
    } else if (!d.response_type.empty()) {
      response["content"] = Json{{"application/json", Json{{"schema", schemaRef(d.response_type)}}}};
    }
    for (const HeaderDoc& h : r.meta.response_headers) {
      response["headers"][std::string(h.name)] =
          Json{{"description", std::string(h.description)}, {"schema", Json{{"type", "string"}}}};
    }
    Json responses = frameworkAnswers();
    responses["200"] = std::move(response);
    op["responses"] = std::move(responses);
    if (r.group != nullptr && !r.group->SecurityAnyOf().empty()) {
      Json security = Json::array();
      // One object per scheme makes them alternatives; names put together in a single object would
      // all be required at once. The empty array means no scopes are asked for.
      for (const auto& s : r.group->SecurityAnyOf()) security.push_back(Json{{s, Json::array()}});
      op["security"] = std::move(security);
    }
    if (r.method == "ALL") {
      for (const char* m : {"get", "post", "put", "delete", "patch"}) {
        // Each verb needs its own copy, because the operation is used five times and the ids must
        // differ: "ping" becomes "pingGet", "pingPost" and so on.
        Json each = op;
        each["operationId"] = id + static_cast<char>(std::toupper(static_cast<unsigned char>(m[0]))) + (m + 1);
        paths[r.path][m] = std::move(each);
      }
    } else {
      // OpenAPI spells methods in lower case, while routes hold them in upper case. Routes with
      // the same path and different methods end up side by side under one path entry.
      paths[r.path][lower(r.method)] = std::move(op);
    }
  }
  const OpenApiInfo& i = options_.openapi;
  Json info{{"title", i.title}, {"version", i.version}};
  if (!i.description.empty()) info["description"] = i.description;
  if (!i.license_name.empty()) {
    info["license"] = Json{{"name", i.license_name}};
    // The URL is written only inside a named license; without a name it is ignored.
    if (!i.license_url.empty()) info["license"]["url"] = i.license_url;
  }
  Json components{{"schemas", std::move(schemas)}};
  // Copied rather than moved, as the server keeps its schemes for the next call.
  if (!securitySchemes_.empty()) components["securitySchemes"] = securitySchemes_;
  Json doc = Json::object();
  doc["openapi"] = "3.0.0";
  doc["info"] = std::move(info);
  // Relative to where the description was fetched: the service answers at its own origin.
  doc["servers"] = Json::array({Json{{"url", "/"}}});
  if (!tags.empty()) doc["tags"] = std::move(tags);
  doc["components"] = std::move(components);
  doc["paths"] = std::move(paths);
  return doc;
}

}  // namespace platform::http
