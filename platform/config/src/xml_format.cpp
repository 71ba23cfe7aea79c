#include <fmt/format.h>

#include <pugixml.hpp>
#include <string>

#include "formats.h"
#include "platform/base/text.h"

namespace platform::config::internal {

namespace {

using nlohmann::json;

// Repeated names become arrays. Converted values are never arrays themselves, so an array member
// always means "seen more than once".
void addMember(json& obj, const std::string& name, json value) {
  auto it = obj.find(name);
  if (it == obj.end()) {
    obj[name] = std::move(value);
  } else if (it->is_array()) {
    it->push_back(std::move(value));
  } else {
    json both = json::array({std::move(*it), std::move(value)});
    *it = std::move(both);
  }
}

// An element with neither attributes nor child elements is its text; otherwise a section of its
// attributes and children, with any text of its own under "#text".
bool convert(const pugi::xml_node& element, int depth, json& out, std::string& error) {
  if (depth > kMaxDepth) {
    error = fmt::format("nested deeper than {} levels", kMaxDepth);
    return false;
  }
  std::string text;
  bool structured = element.first_attribute() != nullptr;
  for (pugi::xml_node child : element.children()) {
    if (child.type() == pugi::node_element) {
      structured = true;
    } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  if (!structured) {
    out = text;
    return true;
  }
  out = json::object();
  for (pugi::xml_attribute attr : element.attributes()) addMember(out, attr.name(), attr.value());
  for (pugi::xml_node child : element.children()) {
    if (child.type() != pugi::node_element) continue;
    json value;
    if (!convert(child, depth + 1, value, error)) return false;
    addMember(out, child.name(), std::move(value));
  }
  if (!base::TrimSpace(text).empty()) addMember(out, "#text", text);
  return true;
}

}  // namespace

// The root element wraps the tree: its children are the top-level members.
Attempt ParseXml(std::string_view text) {
  std::string_view body = base::TrimLeadingSpace(text);
  if (body.empty() || body.front() != '<') return Attempt::Fail("not XML", false);
  pugi::xml_document doc;
  pugi::xml_parse_result result =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_trim_pcdata, pugi::encoding_utf8);
  if (!result) {
    return Attempt::Fail(fmt::format("{} at offset {}", result.description(), result.offset), true);
  }
  int elements = 0;
  for (pugi::xml_node child : doc.children()) elements += child.type() == pugi::node_element ? 1 : 0;
  if (elements != 1) return Attempt::Fail("expected exactly one root element", true);
  json tree;
  std::string error;
  if (!convert(doc.document_element(), 1, tree, error)) return Attempt::Refuse(error);
  if (tree.is_string()) {
    if (!base::TrimSpace(tree.get_ref<const std::string&>()).empty()) {
      return Attempt::Fail("the root element holds text, not elements", true);
    }
    tree = json::object();
  }
  return Attempt::Ok(std::move(tree));
}

}  // namespace platform::config::internal
