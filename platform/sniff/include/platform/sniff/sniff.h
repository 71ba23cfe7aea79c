#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace platform::sniff {

// At most this many leading bytes of a resource take part in sniffing; longer input is cut.
inline constexpr std::size_t kHeadBytes = 512;

// The MIME type essence of a resource whose type nobody supplied, by the rules for identifying a
// resource with an unknown MIME type of the WHATWG MIME Sniffing standard with the sniff-scriptable
// flag set (HTML, XML and PDF are recognised). Font patterns are not part of these rules. Always one
// of a fixed set of static texts; "application/octet-stream" when nothing matched and the head holds
// binary bytes. Pure and thread-safe.
std::string_view Essence(std::span<const unsigned char> head);
std::string_view Essence(std::string_view head);

// The Content-Type to store the resource with: the essence, and for the text types a charset written
// exactly as "text/plain; charset=utf-8", "text/html; charset=utf-8" or "text/xml; charset=utf-8".
// A plain-text head that begins with a UTF-16 byte order mark is labelled "charset=utf-16be" or
// "charset=utf-16le" instead, since calling it UTF-8 would garble it.
std::string ContentType(std::span<const unsigned char> head);
std::string ContentType(std::string_view head);

}  // namespace platform::sniff
