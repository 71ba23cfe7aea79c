/*
 * Pins Essence and ContentType to fixed inputs with the expected answers written out, without any
 * outside tool. One table runs through the signatures, their near misses and the text or binary
 * fallback; a second test probes the 512-byte limit from both sides, and a third checks the
 * charset labels. Two helpers build the inputs whose inner sizes must agree with their layout, MP3
 * frames and "ftyp" boxes.
 */
#include "platform/sniff/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::sniff::ContentType;
using platform::sniff::Essence;
using namespace std::string_literals;

// The head is a std::string because many inputs hold NULs, and the name identifies a failing row
// whose bytes would be hard to read.
struct Case {
  std::string name;
  std::string head;
  std::string essence;
};

// Two MPEG-1 layer III frame headers (128 kbit/s, 44.1 kHz, no padding: 417-byte frames).
std::string mp3Frames() {
  std::string s = "\xFF\xFB\x90\x00"s;
  // The new length includes the four header bytes, so the second header lands at offset 417, which
  // is 128000 * 144 / 44100 truncated. The whole is 421 bytes; the table's cut to 420 leaves that
  // header one byte short, and it no longer counts.
  s.resize(417, '\x55');
  s += "\xFF\xFB\x90\x00"s;
  return s;
}

// Takes the major brand, its version and the compatible brands as one string and writes boxSize as
// given, without checking it against them. A test can therefore claim a size that breaks the
// rules, such as 17.
std::string ftyp(const std::string& brands, std::size_t boxSize) {
  std::string s;
  s += static_cast<char>(boxSize >> 24);
  s += static_cast<char>(boxSize >> 16);
  s += static_cast<char>(boxSize >> 8);
  s += static_cast<char>(boxSize);
  s += "ftyp" + brands;
  // Pads with NULs up to boxSize but never shortens, so brands longer than the box stay in the
  // input.
  s.resize(std::max(s.size(), boxSize), '\x00');
  return s;
}

TEST(Sniff, PatternTable) {
  // Where no signature matches, the expected type depends on the bytes left over. "x<html>" is
  // text, while a vertical tab before the tag makes the head binary; the rejected MP4 boxes are
  // binary through the NULs in their size. Escape (0x1B) is not among the binary bytes, so a
  // terminal sequence stays text. The box claiming 0x40 bytes holds only 12 and fails the length
  // check.
  const std::vector<Case> cases = {
      // Scriptable: whitespace skipped, letter case ignored, tag-terminating byte required.
      {"html", "<html><body>", "text/html"},
      {"html upper, leading whitespace", " \t\r\n\x0C<HTML >", "text/html"},
      {"doctype", "<!DOCTYPE html>\n<html>", "text/html"},
      {"doctype mixed case", "<!doCTypE HtMl ", "text/html"},
      {"script", "<script>alert(1)</script>", "text/html"},
      {"iframe", "<IFRAME src=x>", "text/html"},
      {"h1", "<h1>t</h1>", "text/html"},
      {"div", "<div>", "text/html"},
      {"font", "<font >", "text/html"},
      {"table", "<table>", "text/html"},
      {"a", "<a href=x>", "text/html"},
      {"style", "<style>", "text/html"},
      {"title", "<title>", "text/html"},
      {"b", "<b>", "text/html"},
      {"body", "<BODY>", "text/html"},
      {"br", "<br>", "text/html"},
      {"p", "<p>", "text/html"},
      {"comment", "<!-- x -->", "text/html"},
      {"comment needs terminator", "<!--x-->", "text/plain"},
      {"tag without terminator at end", "<html", "text/plain"},
      {"longer tag name", "<htmlx>", "text/plain"},
      {"quote is no terminator", "<html\"", "text/plain"},
      {"slash is no terminator", "<br/>", "text/plain"},
      {"text before tag", "x<html>", "text/plain"},
      {"vertical tab is no whitespace", "\x0B<html>", "application/octet-stream"},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml"},
      {"xml after whitespace", "\n  <?xml", "text/xml"},
      {"xml is case-sensitive", "<?XML", "text/plain"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf skips no whitespace", " %PDF-1.7", "text/plain"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      // Byte order marks: four bytes needed for the mark rows.
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain"},
      {"utf-8 bom hides html", "\xEF\xBB\xBF<html>", "text/plain"},
      // Images.
      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cur", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x36\x00\x00\x00"s, "image/bmp"},
      {"gif87a", "GIF87a\x01\x00"s, "image/gif"},
      {"gif89a", "GIF89a\x01\x00"s, "image/gif"},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"gif signature shortened", "GIF89", "text/plain"},
      // Audio and video.
      {"aiff",
       "FORM\x00\x00\x00\x10"
       "AIFF"s,
       "audio/aiff"},
      {"mp3 id3", "ID3\x04\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi",
       "RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4 major brand", ftyp("mp42\x00\x00\x00\x00"s, 16), "video/mp4"},
      {"mp4 compatible brand", ftyp("isom\x00\x00\x02\x00isomiso2avc1mp41"s, 32), "video/mp4"},
      {"mp4 brand list without mp4", ftyp("isom\x00\x00\x02\x00isomiso2"s, 24), "application/octet-stream"},
      {"mp4 box size not a multiple of 4", ftyp("mp42\x00\x00\x00\x00\x00"s, 17), "application/octet-stream"},
      {"mp4 box larger than the input", ftyp("mp42"s, 12).replace(3, 1, "\x40"), "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x84webm\x42\x87\x81\x02"s, "video/webm"},
      {"webm padded doctype", "\x1A\x45\xDF\xA3\x9F\x42\x82\x86\x00\x00webm\x42\x87"s, "video/webm"},
      {"matroska is not webm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska\x42\x87"s, "application/octet-stream"},
      {"mp3 without id3", mp3Frames(), "audio/mpeg"},
      {"mp3 single frame", mp3Frames().substr(0, 420), "application/octet-stream"},
      // Archives.
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      // Fonts are not sniffed here.
      {"woff", "wOFF\x00\x01\x00\x00"s, "application/octet-stream"},
      {"otf", "OTTO\x00\x0A"s, "application/octet-stream"},
      // Text or binary.
      {"short text", "hello", "text/plain"},
      {"utf-8 text", "\xE4\xBD\xA0\xE5\xA5\xBD", "text/plain"},
      {"escape is text", "a\x1B[0m", "text/plain"},
      {"nul is binary", "a\x00"s, "application/octet-stream"},
      {"empty", "", "text/plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Essence(c.head), c.essence) << c.name;
  }
}

TEST(Sniff, OnlyTheFirst512BytesCount) {
  std::string text(600, 'a');
  // Index 512 is the first byte past the limit, so this NUL goes unseen; index 511 below is the
  // last one inside and turns the same text binary.
  text[512] = '\x00';
  EXPECT_EQ(Essence(text), "text/plain");
  text[511] = '\x00';
  EXPECT_EQ(Essence(text), "application/octet-stream");

  // A compatible brand beyond byte 512 is not seen: the box no longer fits the head.
  auto mp4 = ftyp("isom\x00\x00\x02\x00"s, 600);
  // 600 is a multiple of 4 and the brand sits in the last slot, so only the cut to 512 bytes makes
  // matchesMp4 refuse the box.
  mp4.replace(596, 4, "mp41");
  EXPECT_EQ(Essence(mp4), "application/octet-stream");
  // 508 is the largest multiple of 4 below the limit. The brand at 504 is the last slot the loop
  // reads, which shows that the scan reaches the end of the box.
  EXPECT_EQ(Essence(ftyp("isom\x00\x00\x02\x00"s, 508).replace(504, 4, "mp41")), "video/mp4");
  // A box of exactly 512 bytes begins 00 00 02 00: the cursor signature, tried first.
  EXPECT_EQ(Essence(ftyp("isom\x00\x00\x02\x00"s, 512).replace(508, 4, "mp41")), "image/x-icon");
}

TEST(Sniff, ContentTypeTexts) {
  // The two- and three-byte UTF-16 heads are too short for the four-byte mark rows. They become
  // text/plain because they hold no binary byte, and ContentType then finds the mark itself. The
  // longer ones contain NULs and are text only because the mark rows come before the binary scan.
  // One literal is split so that "a" does not join the hex escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hello", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00h\x00i"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00i\x00"s, "text/plain; charset=utf-16le"},
      {"\xFE\xFF"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"
       "a"s,
       "text/plain; charset=utf-16le"},
      {"<html>", "text/html; charset=utf-8"},
      {"<?xml", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\r\n\x1A\n"s, "image/png"},
      {"\x00\x01\x02"s, "application/octet-stream"},
  };
  for (const auto& [head, want] : cases) {
    // PrintToString escapes unprintable bytes, so the failing head can be read in the message.
    EXPECT_EQ(ContentType(head), want) << testing::PrintToString(head);
  }
}

}  // namespace
