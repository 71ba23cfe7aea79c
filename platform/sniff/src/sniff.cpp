#include "platform/sniff/sniff.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace platform::sniff {
namespace {

using Bytes = std::span<const unsigned char>;

constexpr std::string_view kHtml = "text/html";
constexpr std::string_view kXml = "text/xml";
constexpr std::string_view kText = "text/plain";
constexpr std::string_view kBinary = "application/octet-stream";

bool isWhitespace(unsigned char b) { return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20; }

bool isBinaryData(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

bool isAsciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Offset of the first byte that is not leading whitespace.
std::size_t skipWhitespace(Bytes in) {
  std::size_t s = 0;
  while (s < in.size() && isWhitespace(in[s])) ++s;
  return s;
}

// A masked byte pattern: byte i of the input (after the ignored leading bytes) matches when
// input & mask[i] == pattern[i]. Masks of 0x00 make a byte insignificant.
struct Row {
  std::string_view pattern;
  std::string_view mask;  // empty: every byte significant
  std::string_view type;
};

bool matchRow(Bytes in, std::size_t from, const Row& row) {
  const auto n = row.pattern.size();
  if (in.size() < from || in.size() - from < n) return false;
  for (std::size_t p = 0; p < n; ++p) {
    const auto m = row.mask.empty() ? 0xFF : static_cast<unsigned char>(row.mask[p]);
    if ((in[from + p] & m) != static_cast<unsigned char>(row.pattern[p])) return false;
  }
  return true;
}

std::string_view firstMatch(Bytes in, std::size_t from, std::span<const Row> rows) {
  for (const auto& row : rows) {
    if (matchRow(in, from, row)) return row.type;
  }
  return {};
}

using namespace std::string_view_literals;

// The scriptable rows: a tag name in any letter case after leading whitespace, then a
// tag-terminating byte (space or ">"); letters compare case-insensitively, other bytes exactly.
constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};

bool matchTag(Bytes in, std::size_t from, std::string_view tag) {
  if (in.size() < from || in.size() - from < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    const auto want = static_cast<unsigned char>(tag[i]);
    const auto got = in[from + i];
    if (isAsciiLetter(want) ? (got & 0xDF) != want : got != want) return false;
  }
  const auto end = in[from + tag.size()];
  return end == 0x20 || end == 0x3E;
}

std::string_view scriptable(Bytes in) {
  const auto s = skipWhitespace(in);
  for (auto tag : kHtmlTags) {
    if (matchTag(in, s, tag)) return kHtml;
  }
  static constexpr Row xml{"<?xml"sv, {}, kXml};
  if (matchRow(in, s, xml)) return kXml;
  static constexpr Row pdf{"%PDF-"sv, {}, "application/pdf"};
  if (matchRow(in, 0, pdf)) return pdf.type;
  return {};
}

constexpr Row kMarkRows[] = {
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, kText},  // UTF-16BE BOM
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, kText},  // UTF-16LE BOM
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, kText},  // UTF-8 BOM
};

constexpr Row kImageRows[] = {
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
};

constexpr Row kMediaRows[] = {
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

constexpr Row kArchiveRows[] = {
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
};

bool isMp4Brand(Bytes in, std::size_t at) { return in[at] == 'm' && in[at + 1] == 'p' && in[at + 2] == '4'; }

// An "ftyp" box at the start whose major or one of whose compatible brands begins with "mp4".
bool matchesMp4(Bytes in) {
  if (in.size() < 12) return false;
  const std::uint64_t boxSize =
      (std::uint64_t{in[0]} << 24) | (std::uint64_t{in[1]} << 16) | (std::uint64_t{in[2]} << 8) | std::uint64_t{in[3]};
  if (in.size() < boxSize || boxSize % 4 != 0) return false;
  if (in[4] != 'f' || in[5] != 't' || in[6] != 'y' || in[7] != 'p') return false;
  if (isMp4Brand(in, 8)) return true;
  // Bytes 12..15 are the major brand's version, not a brand.
  for (std::uint64_t read = 16; read < boxSize; read += 4) {
    if (isMp4Brand(in, read)) return true;
  }
  return false;
}

// Length in bytes of the EBML variable-size integer that starts at in[at]: one more than the number
// of leading zero bits of its first byte, at most 8.
std::size_t vintLength(Bytes in, std::size_t at) {
  unsigned mask = 0x80;
  std::size_t n = 1;
  while (n < 8 && n < in.size()) {
    if ((in[at] & mask) != 0) break;
    mask >>= 1;
    ++n;
  }
  return n;
}

// "webm" at `at`, possibly preceded by NUL padding.
bool matchesPadded(Bytes in, std::size_t at, std::string_view word) {
  while (at < in.size() && in[at] == 0x00) ++at;
  if (in.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (in[at + i] != static_cast<unsigned char>(word[i])) return false;
  }
  return true;
}

// An EBML header whose DocType element (0x42 0x82), found among the first 38 bytes, says "webm".
bool matchesWebm(Bytes in) {
  const auto n = in.size();
  if (n < 4 || in[0] != 0x1A || in[1] != 0x45 || in[2] != 0xDF || in[3] != 0xA3) return false;
  for (std::size_t iter = 4; iter < n && iter < 38; ++iter) {
    if (iter + 1 < n && in[iter] == 0x42 && in[iter + 1] == 0x82) {
      iter += 2;
      if (iter >= n) return false;
      iter += vintLength(in, iter);
      if (iter + 4 >= n) return false;
      if (matchesPadded(in, iter, "webm")) return true;
    }
  }
  return false;
}

// An MPEG audio layer III frame header at `s`.
bool matchesMp3Header(Bytes in, std::size_t s) {
  if (in.size() < 4 || in.size() - 4 < s) return false;
  if (in[s] != 0xFF || (in[s + 1] & 0xE0) != 0xE0) return false;
  const unsigned layer = (in[s + 1] & 0x06) >> 1;
  if (layer == 0) return false;
  if ((in[s + 2] & 0xF0) >> 4 == 15) return false;  // bit-rate index "bad"
  if ((in[s + 2] & 0x0C) >> 2 == 3) return false;   // sample-rate index "reserved"
  return 4 - layer == 3;
}

// Two consecutive layer III frame headers, the second where the first frame's size says.
bool matchesMp3WithoutId3(Bytes in) {
  if (!matchesMp3Header(in, 0)) return false;
  // Bit rates in bit/s by index: MPEG-1, then MPEG-2 and 2.5; sample rates by index.
  static constexpr std::array<std::uint32_t, 16> kMpeg1Rates = {
      0, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 160000, 192000, 224000, 256000, 320000, 0};
  static constexpr std::array<std::uint32_t, 16> kMpeg2Rates = {
      0, 8000, 16000, 24000, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 144000, 160000, 0};
  static constexpr std::array<std::uint32_t, 3> kSampleRates = {44100, 48000, 32000};
  const unsigned version = (in[1] & 0x18) >> 3;
  const unsigned rateIndex = (in[2] & 0xF0) >> 4;
  const std::uint64_t bitrate = (version & 0x01) != 0 ? kMpeg1Rates[rateIndex] : kMpeg2Rates[rateIndex];
  const std::uint64_t sampleRate = kSampleRates[(in[2] & 0x0C) >> 2];
  const unsigned pad = (in[2] & 0x02) >> 1;
  const std::uint64_t scale = version == 1 ? 72 : 144;
  const std::uint64_t frame = bitrate * scale / sampleRate + pad;
  if (frame < 4 || frame > in.size()) return false;
  return matchesMp3Header(in, static_cast<std::size_t>(frame));
}

std::string_view media(Bytes in) {
  if (auto t = firstMatch(in, 0, kMediaRows); !t.empty()) return t;
  if (matchesMp4(in)) return "video/mp4";
  if (matchesWebm(in)) return "video/webm";
  if (matchesMp3WithoutId3(in)) return "audio/mpeg";
  return {};
}

}  // namespace

std::string_view Essence(std::span<const unsigned char> head) {
  const Bytes in = head.first(std::min(head.size(), kHeadBytes));
  if (auto t = scriptable(in); !t.empty()) return t;
  if (auto t = firstMatch(in, 0, kMarkRows); !t.empty()) return t;
  if (auto t = firstMatch(in, 0, kImageRows); !t.empty()) return t;
  if (auto t = media(in); !t.empty()) return t;
  if (auto t = firstMatch(in, 0, kArchiveRows); !t.empty()) return t;
  for (auto b : in) {
    if (isBinaryData(b)) return kBinary;
  }
  return kText;
}

std::string_view Essence(std::string_view head) {
  return Essence(std::span(reinterpret_cast<const unsigned char*>(head.data()), head.size()));
}

std::string ContentType(std::span<const unsigned char> head) {
  const auto essence = Essence(head);
  if (essence == kText) {
    if (head.size() >= 2 && head[0] == 0xFE && head[1] == 0xFF) return "text/plain; charset=utf-16be";
    if (head.size() >= 2 && head[0] == 0xFF && head[1] == 0xFE) return "text/plain; charset=utf-16le";
  }
  if (essence == kText || essence == kHtml || essence == kXml) return std::string(essence) + "; charset=utf-8";
  return std::string(essence);
}

std::string ContentType(std::string_view head) {
  return ContentType(std::span(reinterpret_cast<const unsigned char*>(head.data()), head.size()));
}

}  // namespace platform::sniff
