/*
 * Checks SHA-256 against known digests, both in one call and in pieces with an empty piece
 * between, and checks that taking a digest resets the hash.
 */
#include "platform/crypto/sha256.h"

#include <gtest/gtest.h>

TEST(Sha256Test, KnownDigestsInOneGoAndInPieces) {
  EXPECT_EQ(platform::crypto::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(platform::crypto::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  platform::crypto::Sha256 h;
  h.Update("a");
  h.Update("");
  h.Update("bc");
  EXPECT_EQ(h.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Starts again from empty.
  EXPECT_EQ(h.HexDigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
