// Differential check of the sniffer against npm's whatwg-mimetype (tools/mime-sniff-ref), fed the
// same first 512 bytes and no supplied type: pattern tables, their truncations and mutations, built
// media headers and random input. The MIME type essence must agree, except in the two places where
// that package departs from the standard's text; those are recognised and counted separately.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sniff/sniff.h"
#include "platform/testing/hex.h"

namespace {

using namespace std::string_literals;

// Builds one deterministic list of byte strings and compares two verdicts on each: the one given
// in-process by Essence and the one read back from a node process through files. Corpus produces
// the list, reference() turns it into essences in the same order, and the test pairs the two by
// index, so the counts must match before anything is compared. A disagreement goes first to
// widenedTerminator, then to mp4Rules, and is a failure if neither explains it. Inputs excused by
// the terminator rule are altered and sent through the reference a second time, which reuses the
// same two files.
const auto hex = platform::testing::Hex;

// Runs the reference over the inputs; one essence per input, in order.
std::vector<std::string> reference(const std::vector<std::string>& inputs) {
  // An unset variable or a failed command ends in an empty list, which the caller notices because
  // its size differs from that of a non-empty input list.
  const char* src = std::getenv("OSS_SOURCE_DIR");
  const char* state = std::getenv("OSS_TEST_STATE");
  if (src == nullptr || state == nullptr) return {};
  const std::string dir = std::string(state) + "/sniff";
  std::system(("mkdir -p '" + dir + "'").c_str());
  const std::string in = dir + "/inputs.hex";
  const std::string out = dir + "/essences.txt";
  {
    // The inner scope closes the stream, so all the hex is written out before node opens the file.
    // An empty input becomes an empty line and still needs its own line of output, or later
    // results would shift.
    std::ofstream f(in, std::ios::binary);
    for (const auto& s : inputs) f << hex(s) << '\n';
  }
  const std::string cmd = "node '" + std::string(src) + "/tools/mime-sniff-ref/sniff.js' <'" + in + "' >'" + out + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream f(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

// Uses the sniffer's own limit, so an overlong input is shortened before either side sees it.
std::string cut(std::string s) {
  if (s.size() > platform::sniff::kHeadBytes) s.resize(platform::sniff::kHeadBytes);
  return s;
}

// The letters must be upper case, because the comparison below folds input bytes to upper case
// before testing them.
const std::vector<std::string> kTags = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};

bool isWs(unsigned char b) { return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20; }

// The package accepts every even byte from 0x20 to 0x3E after an HTML tag (a bit mask of 0xE1),
// where the standard allows only space and ">". On a hit, `neutral` is the input with that byte
// replaced by one neither side takes as a terminator.
bool widenedTerminator(const std::string& in, std::string* neutral) {
  std::size_t s = 0;
  while (s < in.size() && isWs(static_cast<unsigned char>(in[s]))) ++s;
  for (const auto& tag : kTags) {
    // At least one byte must follow the tag, which keeps the read of the terminator further down
    // in range.
    if (in.size() <= s + tag.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < tag.size() && same; ++i) {
      const auto want = static_cast<unsigned char>(tag[i]);
      const auto got = static_cast<unsigned char>(in[s + i]);
      // Clearing bit 0x20 folds 'h' (0x68) to 'H' (0x48). Only letters may be folded: '1' (0x31)
      // would become 0x11 and "<H1" could not match.
      same = std::isalpha(want) != 0 ? (got & 0xDF) == want : got == want;
    }
    const auto b = static_cast<unsigned char>(in[s + tag.size()]);
    // A double quote (0x22) passes the mask and "!" (0x21) does not, its lowest bit being set. The
    // replacement 'x' (0x78) gives 0x60 under the mask, so it ends no tag.
    if (same && (b & 0xE1) == 0x20 && b != 0x20 && b != 0x3E) {
      *neutral = in;
      (*neutral)[s + tag.size()] = 'x';
      return true;
    }
  }
  return false;
}

// The package takes a brand list (mp41, mp42, isom, iso2, mmp4, M4V , M4A , M4P , avc1) and any box
// size; the standard takes a brand beginning with "mp4" and a box size that is a multiple of 4.
bool mp4Rules(const std::string& in, const std::string& ours, const std::string& ref) {
  // Holds only when exactly one side says "video/mp4". A disagreement between two other types on
  // an "ftyp" input still counts as a failure.
  return in.size() >= 12 && in.compare(4, 4, "ftyp") == 0 && (ours == "video/mp4") != (ref == "video/mp4");
}

// Most significant byte first, zero bytes included: 24 becomes 00 00 00 18.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// All random choices come from one generator, so a seed gives the same list again in the same
// build. Adding or removing a draw changes the inputs generated after it.
class Corpus {
 public:
  explicit Corpus(std::uint64_t seed) : rng_(seed) {}

  // Appends to inputs_ and returns a copy, so a second call on the same object would return the
  // first list followed by more.
  std::vector<std::string> Build() {
    const std::vector<std::string> seeds = signatures();
    for (const auto& s : seeds) {
      add(s);
      // Proper prefixes from the empty string up to 47 bytes, to exercise the length checks of the
      // patterns.
      for (std::size_t n = 0; n < s.size() && n < 48; ++n) add(s.substr(0, n));
      for (int i = 0; i < 30; ++i) add(mutate(s, seeds));
    }
    // Every byte after every tag, in both letter cases and after whitespace.
    for (const auto& tag : kTags) {
      for (int b = 0; b < 256; ++b) {
        add(tag + static_cast<char>(b) + "x");
        // Here the input ends right at the terminator, the shortest length at which a tag can
        // match.
        add(" \n" + lower(tag) + static_cast<char>(b));
      }
      // 0x0B is not among the skipped whitespace bytes, so the tag behind it must not be found.
      add("\x0B" + tag + ">");
      // Dropping the last character mostly gives a near miss such as "<HTM>", but "<BR" gives
      // "<B>", which is a tag itself.
      add(tag.substr(0, tag.size() - 1) + ">");
    }
    mp4Headers();
    webmHeaders();
    mp3Headers();
    for (int i = 0; i < 3000; ++i) add(random());
    return inputs_;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> inputs_;

  void add(std::string s) { inputs_.push_back(cut(std::move(s))); }
  // Uniform over 0 to n - 1. Zero is handled apart because n - 1 would wrap round to the largest
  // size.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  char byte() { return static_cast<char>(below(256)); }

  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // Literals holding a NUL need the s suffix, or the string would end there. "AIFF" and "AVI "
  // stand in separate literals because a hex escape takes in every hex digit that follows, and 'A'
  // is one.
  static std::vector<std::string> signatures() {
    std::vector<std::string> s = {
        "<!DOCTYPE html><html>",
        "<html>",
        "<head>",
        "<script>",
        "<iframe>",
        "<h1>",
        "<div>",
        "<font>",
        "<table>",
        "<a>",
        "<style>",
        "<title>",
        "<b>",
        "<body>",
        "<br>",
        "<p>",
        "<!-- -->",
        "<?xml ?>",
        "%PDF-1.7",
        "%!PS-Adobe-3.0",
        "\xFE\xFF\x00h"s,
        "\xFF\xFEh\x00"s,
        "\xEF\xBB\xBFhi",
        "\x00\x00\x01\x00\x01\x00"s,
        "\x00\x00\x02\x00\x01\x00"s,
        "BM\x36\x00\x00\x00"s,
        "GIF87a\x01\x00"s,
        "GIF89a\x01\x00"s,
        "RIFF\x24\x00\x00\x00WEBPVP8 "s,
        "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s,
        "\xFF\xD8\xFF\xE0\x00\x10JFIF"s,
        "FORM\x00\x00\x00\x10"
        "AIFF"s,
        "ID3\x04\x00"s,
        "OggS\x00\x02"s,
        "MThd\x00\x00\x00\x06\x00\x01"s,
        "RIFF\x10\x00\x00\x00"
        "AVI LIST"s,
        "RIFF\x10\x00\x00\x00WAVEfmt "s,
        "\x1A\x45\xDF\xA3\x9F\x42\x82\x84webm\x42\x87\x81\x02"s,
        "\x1F\x8B\x08\x00"s,
        "PK\x03\x04\x14\x00"s,
        "Rar!\x1A\x07\x00\xCF"s,
        "wOFF\x00\x01\x00\x00"s,
        "plain text\n",
        "\xE4\xBD\xA0\xE5\xA5\xBD",
        "a\x00b"s,
    };
    // The box size counts itself: 4 for the size, 4 for "ftyp", 4 for the major brand, 4 for its
    // version and 8 for two more brands make 24.
    std::string mp4 = be32(24) + "ftypmp42\x00\x00\x00\x00mp42isom"s;
    s.push_back(mp4);
    std::string mp3 = "\xFF\xFB\x90\x00"s;
    // Header bytes FB 90 mean 128000 bit/s at 44100 Hz without padding, and 128000 * 144 / 44100
    // rounds down to 417, where the second header has to start.
    mp3.resize(417, 'U');
    s.push_back(mp3 + "\xFF\xFB\x90\x00"s);
    return s;
  }

  // Applies one to three random edits in a row, each working on the result of the one before.
  std::string mutate(std::string s, const std::vector<std::string>& seeds) {
    const int steps = 1 + static_cast<int>(below(3));
    for (int i = 0; i < steps; ++i) {
      switch (below(7)) {
        case 0:
          if (!s.empty()) s[below(s.size())] = byte();
          break;
        case 1:
          if (!s.empty()) {
            auto& c = s[below(s.size())];
            c = static_cast<char>(static_cast<unsigned char>(c) ^ (1u << below(8)));
          }
          break;
        case 2: s.insert(s.begin() + static_cast<std::ptrdiff_t>(below(s.size() + 1)), byte()); break;
        case 3:
          if (!s.empty()) s.erase(below(s.size()), 1);
          break;
        case 4:
          for (std::size_t n = below(64); n > 0; --n) s += byte();
          break;
        // Puts up to three copies of one whitespace byte in front, which HTML and XML matching
        // skips but the other patterns do not.
        case 5: s.insert(0, below(4), " \t\n\r\x0C"[below(5)]); break;
        default: s += seeds[below(seeds.size())]; break;
      }
    }
    return s;
  }

  void mp4Headers() {
    // Mixes brands that begin with "mp4" with near misses such as "MP41", "mmp4" and "mp3 ".
    const std::vector<std::string> brands = {"mp41", "mp42", "mp4v", "mp40", "isom", "iso2", "mmp4", "M4V ",
                                             "M4A ", "M4P ", "avc1", "qt  ", "3gp4", "MP41", "mp3 "};
    for (int i = 0; i < 600; ++i) {
      std::string body = "ftyp" + brands[below(brands.size())] + be32(static_cast<std::uint32_t>(below(3)));
      for (std::size_t n = below(6); n > 0; --n) body += brands[below(brands.size())];
      // The true box size, a multiple of 4 since the body is made of 4-byte pieces. Half of the
      // inputs keep it, as do those that draw an addition of 0 below.
      std::uint32_t size = static_cast<std::uint32_t>(body.size() + 4);
      switch (below(4)) {
        case 0: size += static_cast<std::uint32_t>(below(3)); break;               // not a multiple of 4
        case 1: size = static_cast<std::uint32_t>(below(body.size() + 8)); break;  // anything near
        default: break;
      }
      std::string s = be32(size) + body;
      // The extra zero bytes let a box size slightly beyond the body still fit inside the input.
      if (below(2) == 0) s.resize(s.size() + below(8), '\x00');
      add(s);
    }
  }

  void webmHeaders() {
    for (int i = 0; i < 600; ++i) {
      std::string s = "\x1A\x45\xDF\xA3"s;
      // At most 29 filler bytes after the 4-byte magic put the DocType marker at offset 33 or
      // earlier, inside the sniffer's 38-byte search.
      for (std::size_t n = below(30); n > 0; --n) s += byte();
      s += "\x42\x82"s;
      // Half of the length bytes have the top bit set and so take one byte. Others run longer:
      // 0x40 takes two, so the next byte, padding or the 'w', is skipped as part of the length.
      s += static_cast<char>(below(2) == 0 ? 0x80 | below(16) : below(256));
      s += std::string(below(3), '\x00');
      s += below(4) == 0 ? "webn" : "webm";
      // The tail may be empty, which tests the end check: the sniffer wants a byte beyond the four
      // counted from the end of the length, so an unpadded "webm" that closes the input is
      // refused.
      for (std::size_t n = below(6); n > 0; --n) s += byte();
      add(s);
    }
  }

  void mp3Headers() {
    static constexpr std::array<int, 16> kMpeg1 = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static constexpr std::array<int, 16> kMpeg2 = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    // The fourth entry only keeps the lookup and the division valid for sample-rate index 3, which
    // the sniffer rejects.
    static constexpr std::array<int, 4> kRates = {44100, 48000, 32000, 44100};
    for (int i = 0; i < 1500; ++i) {
      const auto b1 = static_cast<unsigned char>(0xE0 | below(32));
      const auto b2 = static_cast<unsigned char>(below(256));
      const unsigned version = (b1 & 0x18) >> 3;
      const int rate = ((version & 1) != 0 ? kMpeg1 : kMpeg2)[(b2 & 0xF0) >> 4] * 1000;
      const int frame = rate * (version == 1 ? 72 : 144) / kRates[(b2 & 0x0C) >> 2] + ((b2 & 0x02) >> 1);
      // The second header at the computed offset, or one off, or missing.
      std::size_t at = static_cast<std::size_t>(frame) + below(3) - 1;
      // Also catches the wrap-around when the frame size is 0 and the offset is one less. Offsets
      // from 512 up put the second header beyond the cut.
      if (at > 600) at = below(600);
      std::string s = "\xFF"s + static_cast<char>(b1) + static_cast<char>(b2) + byte();
      // Never shorter than 4, so the first header stays whole. NUL filler counts as binary data
      // and 'U' as text, which varies the fallback when no header pair is found.
      s.resize(std::max<std::size_t>(at, 4), below(2) == 0 ? 'U' : '\x00');
      if (below(5) != 0) s += "\xFF"s + static_cast<char>(0xE0 | below(32)) + byte() + byte();
      add(s);
    }
  }

  std::string random() {
    // One input in eight may reach 599 bytes and so run past the cut; the rest stay below 64.
    std::string s(below(below(8) == 0 ? 600 : 64), '\0');
    switch (below(3)) {
      case 0:
        for (auto& c : s) c = byte();
        break;
      case 1:
        for (auto& c : s) c = static_cast<char>(0x20 + below(0x5F));
        break;
      default:
        // Printable text with about one arbitrary byte in 40, so that a single binary byte can
        // decide between text/plain and application/octet-stream.
        for (auto& c : s) c = below(40) == 0 ? byte() : static_cast<char>(0x20 + below(0x5F));
        break;
    }
    return s;
  }
};

TEST(SniffDifferential, EssenceAgreesWithReference) {
  std::uint64_t seed = 20240305;
  if (const char* env = std::getenv("OSS_SNIFF_SEED")) seed = std::strtoull(env, nullptr, 10);
  const auto inputs = Corpus(seed).Build();
  const auto ref = reference(inputs);
  ASSERT_EQ(ref.size(), inputs.size()) << "the reference tool did not run (node, tools/mime-sniff-ref)";

  std::map<std::string, int> divergences;
  std::set<std::string> seen;
  std::vector<std::string> neutral;
  std::vector<std::string> neutralWant;
  int failures = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string ours(platform::sniff::Essence(inputs[i]));
    seen.insert(ours);
    if (ours == ref[i]) continue;
    std::string n;
    if (ref[i] == "text/html" && widenedTerminator(inputs[i], &n)) {
      ++divergences["html terminator"];
      neutral.push_back(n);
      // Our answer for the unaltered input also serves for the altered one: the replaced byte is
      // an even value from 0x22 to 0x3C, and neither it nor 'x' counts as binary data.
      neutralWant.push_back(ours);
      continue;
    }
    if (mp4Rules(inputs[i], ours, ref[i])) {
      ++divergences["mp4 brands and box size"];
      continue;
    }
    // Only the first 20 are printed, but all are counted for the check after the loop.
    if (++failures <= 20) {
      ADD_FAILURE() << "input " << hex(inputs[i]) << ": ours " << ours << ", reference " << ref[i];
    }
  }
  EXPECT_EQ(failures, 0);

  // Without the widened terminator the reference must give our answer.
  const auto refNeutral = reference(neutral);
  // With no excused inputs both sizes are 0 and the check passes.
  ASSERT_EQ(refNeutral.size(), neutral.size());
  for (std::size_t i = 0; i < neutral.size(); ++i) {
    EXPECT_EQ(refNeutral[i], neutralWant[i]) << hex(neutral[i]);
  }

  // The corpus reaches every type the sniffer can give.
  for (const char* type : {"text/html",
                           "text/xml",
                           "application/pdf",
                           "application/postscript",
                           "text/plain",
                           "image/x-icon",
                           "image/bmp",
                           "image/gif",
                           "image/webp",
                           "image/png",
                           "image/jpeg",
                           "audio/aiff",
                           "audio/mpeg",
                           "application/ogg",
                           "audio/midi",
                           "video/avi",
                           "audio/wave",
                           "video/mp4",
                           "video/webm",
                           "application/x-gzip",
                           "application/zip",
                           "application/x-rar-compressed",
                           "application/octet-stream"}) {
    // Looks at our own answers, so a type the generators no longer reach fails here instead of
    // going untested unnoticed.
    EXPECT_TRUE(seen.count(type)) << type << " never sniffed";
  }
  std::cout << inputs.size() << " inputs compared";
  for (const auto& [what, n] : divergences) std::cout << "; " << n << " known divergences (" << what << ")";
  std::cout << "\n";
}

}  // namespace
