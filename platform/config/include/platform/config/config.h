#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace platform::config {

// One node of a configuration snapshot. A Value keeps its snapshot alive, so it stays valid and
// unchanged after the store installs new content; copying it is one shared_ptr copy.
class Value {
 public:
  Value();  // absent
  // A value that owns its own tree (defaults, tests).
  explicit Value(nlohmann::json json);

  // Absent or JSON null.
  bool IsNil() const;
  // Absent, null, "", 0, false, or an empty section or array.
  bool IsEmpty() const;
  // Strings as they are; numbers and bools in their JSON text form; sections and arrays as compact
  // JSON; absent and null give "".
  std::string String() const;
  // Integers as they are, floats cut toward zero, true 1, false 0; text in decimal or "0x" hexadecimal
  // converts, a decimal fraction is cut toward zero, other text gives 0. Out-of-range values saturate.
  int64_t Int() const;
  // False for absent, null, false, 0 and the texts "", "0", "f", "false", "no", "off" in any letter
  // case; everything else is true.
  bool Bool() const;
  // The node itself; a static null when absent.
  const nlohmann::json& Json() const;
  // A node below this one, addressed like Store::Get.
  Value Get(std::string_view key) const;

 private:
  friend class Store;
  static Value fromNode(std::shared_ptr<const nlohmann::json> node);
  std::shared_ptr<const nlohmann::json> node_;
};

struct Options {
  // A file or a directory to search; empty: the APP_CONFIG environment variable, then the search.
  std::string path;
  // Where to search for the file; empty: the working directory, then the executable's directory.
  // Each directory is searched directly, then in "config" and in "manifest/config".
  std::vector<std::string> search_dirs;
  // How often the store's watch thread looks at the file for edits (one stat per interval; at least 1 ms).
  std::chrono::milliseconds recheck_interval{500};
};

// Parses a whole document, recognising JSON, XML, YAML, TOML, INI or properties in that order. A
// leading UTF-8 byte-order mark is ignored; empty or blank text gives an empty section; UTF-16 and
// UTF-32 text is refused by name. The top level must be a section. Thread-safe.
base::Result<nlohmann::json> ParseContent(std::string_view text);

// A configuration tree addressed by dotted keys. Every method may be called from any thread at any
// time: a read takes one immutable snapshot, and new content replaces the old in one atomic switch.
class Store {
 public:
  Store();  // empty tree, no file source
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Finds and parses the configuration file (a file without settings is logged as a warning). The file
  // stays the source until SetContent or SetTree: a thread of the store looks at it every
  // recheck_interval and installs each edit that parses, so reads never parse and see an edit within
  // about an interval; an edit that does not parse keeps the last good content and is logged as a
  // warning when it is seen. Reads never fail after a successful open.
  static base::Result<std::unique_ptr<Store>> Open(const Options& options);

  // "a.b.c": members of sections, a numeric segment indexes an array; a key that itself holds dots
  // ("a.b" as one member) is found too. "" or "." gives the root.
  Value Get(std::string_view key) const;
  // The fallback when the key is absent or null.
  Value Get(std::string_view key, nlohmann::json fallback) const;
  // The whole snapshot.
  std::shared_ptr<const nlohmann::json> Tree() const;

  // Parses text and installs it as the whole content; on error nothing changes. The file, if any,
  // stops being the source for good: its watch ends, and no edit of it overwrites the content.
  base::Error SetContent(std::string_view text);
  // Installs an already parsed tree; the file, if any, stops being the source.
  void SetTree(nlohmann::json tree);

  // The path of the source file, or "content" once content was installed directly.
  std::string Source() const;

 private:
  struct Impl;
  friend base::Error InitDefault(const Options& options);
  std::unique_ptr<Impl> impl_;
};

// The process-wide store. Until InitDefault it is an empty Store.
Store& Default();
// Opens the configuration file into Default() and starts its watch. Called by main before other threads
// read; on error Default() is unchanged.
base::Error InitDefault(const Options& options);

}  // namespace platform::config
