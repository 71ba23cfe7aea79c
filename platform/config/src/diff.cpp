/*
 * Walks two configuration trees side by side to collect their differences, and renders paths and
 * values as text. Diff hands both trees to diffSections, which recurses into sections present on
 * both sides and appends to one shared change list. FormatValue does the same kind of walk over a
 * single tree through formatInto. Both walks keep the current position in one path vector, pushing
 * a segment before going down and popping it afterwards, so each change and each secret check sees
 * the full path.
 */
#include "platform/config/diff.h"

#include <fmt/format.h>

namespace platform::config {

namespace {

using Json = nlohmann::json;

// The kinds a value may not change between two versions without the comparison failing. All numbers
// are one kind: 60 -> 60.5 is an update, not a change of kind.
enum class Kind { kNull, kText, kNumber, kBool, kSection, kList };

// Signed, unsigned and float numbers all reach the default branch, which is what makes them one
// kind.
Kind kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return Kind::kNull;
    case Json::value_t::string: return Kind::kText;
    case Json::value_t::boolean: return Kind::kBool;
    case Json::value_t::object: return Kind::kSection;
    case Json::value_t::array: return Kind::kList;
    default: return Kind::kNumber;
  }
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kText: return "text";
    case Kind::kNumber: return "number";
    case Kind::kBool: return "bool";
    case Kind::kSection: return "section";
    case Kind::kList: return "list";
  }
  return "?";
}

// Numbers compare by value across integer and float forms (60 and 60.0 are one value).
bool sameValue(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    // One side is signed and the other unsigned. The sign is tested before the cast, since -1 cast
    // to 64 unsigned bits becomes 18446744073709551615 and would equal that number.
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const Json& u = a.is_number_unsigned() ? a : b;
      const Json& s = a.is_number_unsigned() ? b : a;
      return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  return a == b;
}

// Depth is bounded by the store's parser (256 levels), so recursion is safe here.
base::Error diffSections(const Json& prev, const Json& next, std::vector<std::string>& path, std::vector<Change>& out) {
  auto p = prev.begin();
  auto n = next.begin();
  // Both sections iterate in ascending key order: one merge pass.
  while (p != prev.end() || n != next.end()) {
    // The smaller key exists on one side only. With keys a, c before and b, c after, the pass
    // deletes a, creates b, then compares c. The end checks come first because an end iterator has
    // no key.
    if (n == next.end() || (p != prev.end() && p.key() < n.key())) {
      path.push_back(p.key());
      out.push_back({Change::Type::kDelete, path, p.value(), nullptr});
      path.pop_back();
      ++p;
      continue;
    }
    // If p is at its end, n is not: the loop condition guarantees it, so n can be read here.
    if (p == prev.end() || n.key() < p.key()) {
      path.push_back(n.key());
      out.push_back({Change::Type::kCreate, path, nullptr, n.value()});
      path.pop_back();
      ++n;
      continue;
    }
    path.push_back(p.key());
    const Json& a = p.value();
    const Json& b = n.value();
    Kind ka = kindOf(a);
    Kind kb = kindOf(b);
    if (ka == Kind::kSection && kb == Kind::kSection) {
      if (base::Error err = diffSections(a, b, path, out)) return err;
    } else if (ka == Kind::kNull || kb == Kind::kNull) {
      // Null is handled ahead of the kind mismatch below; otherwise a change from null to 5 would
      // be an error instead of an update.
      if (ka != kb) out.push_back({Change::Type::kUpdate, path, a, b});
    } else if (ka != kb) {
      // Returning here leaves the path unpopped and the list partly filled; Diff discards both on
      // error.
      return base::Error::Plain(
          fmt::format("value at {} changed its kind from {} to {}", FormatPath(path), kindName(ka), kindName(kb)));
    } else if (!sameValue(a, b)) {
      out.push_back({Change::Type::kUpdate, path, a, b});
    }
    path.pop_back();
    ++p;
    ++n;
  }
  return {};
}

void formatInto(std::string& out, const Json& v, std::vector<std::string>& path, const SecretPredicate& secret) {
  // Only leaves are masked, null included, so the predicate is asked with the leaf's whole path,
  // never with that of an enclosing section or list. An empty predicate is tested first because
  // calling one throws.
  if (!v.is_object() && !v.is_array() && secret && secret(path)) {
    out += "******";
    return;
  }
  switch (v.type()) {
    case Json::value_t::null: out += "<nil>"; return;
    case Json::value_t::string: out += v.get_ref<const std::string&>(); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      std::size_t i = 0;
      for (const Json& e : v) {
        if (!first) out += ' ';
        first = false;
        // List members share their list's path, with the position as the last element.
        path.push_back(std::to_string(i++));
        formatInto(out, e, path, secret);
        path.pop_back();
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += it.key();
        out += ": ";
        path.push_back(it.key());
        formatInto(out, it.value(), path, secret);
        path.pop_back();
      }
      out += '}';
      return;
    }
    default: out += v.dump(); return;  // numbers and true/false as JSON writes them
  }
}

}  // namespace

base::Result<std::vector<Change>> Diff(const Json& prev, const Json& next) {
  std::vector<Change> out;
  std::vector<std::string> path;
  // A top level that is not a section counts as an empty one, so comparing null with {"a": 1}
  // gives one create at [a].
  static const Json kEmpty = Json::object();
  const Json& a = prev.is_object() ? prev : kEmpty;
  const Json& b = next.is_object() ? next : kEmpty;
  if (base::Error err = diffSections(a, b, path, out)) return err;
  return out;
}

std::string FormatPath(const std::vector<std::string>& path) {
  std::string out = "[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += ' ';
    out += path[i];
  }
  out += ']';
  return out;
}

std::string FormatValue(const Json& value, const std::vector<std::string>& path, const SecretPredicate& secret) {
  std::string out;
  // The walk pushes and pops on its path, so it works on a copy of the caller's.
  std::vector<std::string> p = path;
  formatInto(out, value, p, secret);
  return out;
}

}  // namespace platform::config
