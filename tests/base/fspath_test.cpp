// Lexical paths and SHA-256 digests.
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/fspath.h"

using namespace brindel::base;

// In a relative path a ".." with nothing to cancel stays: in "a/../.." the first one cancels "a"
// and the second remains. At the root it is dropped, so "/../../x" is "/x". "%2e%2e" and "..b" are
// ordinary names.
TEST(FsPath, Clean) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},           {"/", "/"},           {"//x//y/", "/x/y"},    {"/a/./b/", "/a/b"},
      {"/a/b/..", "/a"},   {"/a/b/../..", "/"},  {"/../../x", "/x"},     {"a/../..", ".."},
      {"a/../../b", "../b"}, {"./a", "a"},       {"/a/b/%2e%2e", "/a/b/%2e%2e"}, {"/a/..b/c", "/a/..b/c"},
  };
  for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(FsPath, InsideAndOverlap) {
  EXPECT_EQ(relInside("/media/films/", "/media/films/A/a.mkv").value_or("?"), "A/a.mkv");
  EXPECT_EQ(relInside("/", "/x").value_or("?"), "x");
  // A folder does not lie inside itself.
  EXPECT_FALSE(relInside("/media/films", "/media/films"));
  // The match must end at a slash, not in the middle of a name.
  EXPECT_FALSE(relInside("/media/films", "/media/filmsX/a.mkv"));
  // The ".." leads to /media/tv, outside the folder, although the text starts with its path.
  EXPECT_FALSE(relInside("/media/films", "/media/films/../tv/a.mkv"));

  // Equal folders overlap, as do parent and child in either order.
  EXPECT_TRUE(overlaps("/data", "/data/"));
  EXPECT_TRUE(overlaps("/data/store", "/data"));
  EXPECT_TRUE(overlaps("/data", "/data/store/x"));
  EXPECT_TRUE(overlaps("/", "/anything"));
  EXPECT_FALSE(overlaps("/data", "/database"));
  // Letter case counts.
  EXPECT_FALSE(overlaps("/Data", "/data"));

  EXPECT_EQ(baseName("/a/b.mkv"), "b.mkv");
  EXPECT_EQ(baseName("b.mkv"), "b.mkv");
  EXPECT_EQ(baseName("/a/b/"), "b");
  EXPECT_EQ(baseName("/"), "");
}

TEST(Digest, KnownVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Pieces must hash like the whole, and an empty piece must change nothing.
  Sha256 h;  // fed in pieces
  h.update("a");
  h.update("");
  h.update("bc");
  auto d = h.sum();
  EXPECT_EQ(hexLower(d.data(), d.size()), sha256Hex("abc"));
}
