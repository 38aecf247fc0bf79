// Reading and writing torrent files: the checks of an info dictionary in their order, the
// cleaning of names, trackers and web seeds, and the hash over the bytes as given.
#include <gtest/gtest.h>

#include "base/digest.h"
#include "kelvo/bencode.h"
#include "kelvo/metainfo.h"
#include "storage_support.h"

namespace {

using namespace kelvo::detail;
using kelvo::BencodeDict;
using kelvo::BencodeList;
using storagetest::fileEntry;
using storagetest::infoDict;

std::string enc(const kelvo::BencodeValue& v) { return kelvo::encodeBencode(v); }

// Several cases break two rules at once to pin which check comes first: a zero piece length is
// reported although there are no pieces either, and a ".." element is reported although that
// file's length is -99.
TEST(MetaInfoInfo, RefusalsInTheirOrder) {
  // Removes "length" so that the dictionary describes several files through "files" alone.
  auto withFiles = [](BencodeDict d, BencodeList files) {
    d.erase("length");
    d["files"] = std::move(files);
    return enc(d);
  };
  // Takes the piece length, the number of pieces and the length of the one file.
  auto single = [](int64_t pl, size_t np, int64_t length) {
    auto d = infoDict(pl, np);
    d["length"] = length;
    return enc(d);
  };
  // An empty error stands for the decoder's own text, of which only the "bencode:" start is
  // compared.
  struct Case {
    std::string what, info, error;
  } cases[] = {
      {"not bencode", "d4:name", ""},
      {"piece length of the wrong kind", [] { auto d = infoDict(0, 1); d["piece length"] = "big"; return enc(d); }(), ""},
      {"zero piece length, before the pieces", single(0, 0, 1), "torrent has zero piece length"},
      {"pieces not a multiple of 20", [] { auto d = infoDict(16, 1); d["pieces"] = std::string(19, 'x'); return enc(d); }(),
       "invalid piece data"},
      {"no pieces", single(16, 0, 1), "torrent has zero pieces"},
      {"\"..\" with blanks around, before the length", withFiles(infoDict(16, 1), {fileEntry(-99, {"a", " .. "})}),
       "invalid file name: \"a/ .. \""},
      {"name \"..\"", [] { auto d = infoDict(16, 1, "\t..\n"); d["length"] = 5; return enc(d); }(),
       "invalid file name: \"\\t..\\n\""},
      {"negative length that still fits", withFiles(infoDict(16, 1), {fileEntry(20, {"a"}), fileEntry(-5, {"b"})}),
       "invalid file length: -5"},
      {"length 0", single(16, 1, 0), "invalid piece data"},
      {"one byte past the pieces", single(16, 2, 33), "invalid piece data"},
      {"a whole piece less", single(16, 2, 16), "invalid piece data"},
      {"duplicate by an empty element", withFiles(infoDict(16, 1), {fileEntry(1, {"a", "b"}), fileEntry(1, {"a", "", "b"})}),
       "duplicate file name: \"t/a/b\""},
      {"duplicate by \".\"", withFiles(infoDict(16, 1), {fileEntry(1, {"a"}), fileEntry(1, {".", "a"})}),
       "duplicate file name: \"t/a\""},
  };
  for (auto& c : cases) {
    // With n pieces of 16 bytes the total must be above (n-1)*16 and at most n*16. Two pieces
    // allow 17 to 32, so 16 and 33 are refused. The files of 20 and -5 bytes add up to 15, which
    // fits one piece, so the sign has to be checked for each file and not on the sum.
    auto r = parseInfoDict(c.info, true, true);
    ASSERT_FALSE(r) << c.what;
    if (c.error.empty()) {
      EXPECT_TRUE(r.error().message().starts_with("bencode:")) << c.what << ": " << r.error().message();
    } else {
      // The messages quote a refused name untrimmed, although it is trimmed for the comparison
      // with "..". Duplicates are named by their cleaned path, so {"a", "", "b"} is reported as
      // "t/a/b".
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
  }
}

TEST(MetaInfoInfo, LengthsThatFitThePieces) {
  // Both ends of the range for two pieces of 16 bytes: one byte into the second piece, and both
  // full.
  for (int64_t length : {int64_t(17), int64_t(32)}) {
    auto d = infoDict(16, 2);
    d["length"] = length;
    auto r = parseInfoDict(enc(d), true, true);
    ASSERT_TRUE(r) << length << ": " << r.error().message();
    EXPECT_EQ(r->length, length);
    EXPECT_EQ(r->numPieces, 2u);
    // A torrent with a single length still gets a file entry, whose path is the torrent's name
    // with no directory above it.
    ASSERT_EQ(r->files.size(), 1u);
    EXPECT_EQ(r->files[0].path, "t");
    EXPECT_EQ(r->files[0].length, length);
  }
  // Names of dots that are not "..", and zero-length files among others.
  auto d = infoDict(16, 1);
  // Only an element that is ".." once trimmed is refused, so "...", ". ." and "a.." pass
  // unchanged. The sizes 3 + 0 + 2 fit the one piece.
  d["files"] = BencodeList{fileEntry(3, {"..."}), fileEntry(0, {". .", "x"}), fileEntry(2, {"a.."})};
  auto r = parseInfoDict(enc(d), true, true);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->files.size(), 3u);
  EXPECT_EQ(r->files[0].path, "t/...");
  EXPECT_EQ(r->files[1].path, "t/. ./x");
  EXPECT_EQ(r->files[2].path, "t/a..");
  EXPECT_EQ(r->length, 5);
}

TEST(MetaInfoInfo, HashIsOverTheBytesAsGivenAndNameDefaultsToIt) {
  // Keys out of order and an unknown key: a re-encoding would differ from the input.
  std::string info = "d6:pieces20:" + std::string(20, 'p') + "4:name0:12:piece lengthi16e6:lengthi9e5:zzzzzi1e1:ai2ee";
  auto r = parseInfoDict(info, true, true);
  ASSERT_TRUE(r) << r.error().message();
  // Computed here from the input string, so a parser that hashed its own re-encoding would fail.
  auto want = brindel::base::sha1(info);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), r->hash.begin()));
  EXPECT_EQ(r->bytes, info);
  std::string hex = brindel::base::hexLower(want.data(), want.size());
  // The name in the input is empty, so the hash in hex takes its place, also as the path of the
  // single file.
  EXPECT_EQ(r->name, hex);
  EXPECT_EQ(r->files[0].path, hex);
  EXPECT_EQ(std::string(r->pieceHash(0).begin(), r->pieceHash(0).end()), std::string(20, 'p'));

  // With several files the hex name becomes the directory above them.
  auto d = infoDict(16, 1, "");
  d["files"] = BencodeList{fileEntry(4, {"a"})};
  auto multi = parseInfoDict(enc(d), true, true);
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->files[0].path, brindel::base::hexLower(multi->hash.data(), 20) + "/a");
}

// The pieces' hashes are read where they stand in the dictionary's bytes: each piece's own,
// after the Info is copied and the first one gone, when the bytes were moved in from their owner,
// and the last of two "pieces" keys, as the decoder keeps it.
TEST(MetaInfoInfo, EachPieceHashIsReadInTheKeptBytes) {
  std::string hashes;
  // Twenty bytes each of "a", "b" and "c": every piece has its own hash, so a wrong offset cannot
  // go unnoticed.
  for (char c = 'a'; c < 'd'; ++c) hashes += std::string(20, c);
  // 40 bytes in pieces of 16 need three pieces, the last holding 8 bytes.
  const std::string info = "d4:name1:n6:lengthi40e12:piece lengthi16e6:pieces60:" + hashes + "e";
  // The first "pieces" holds one hash and the second three. Taking the first would leave one piece
  // for 40 bytes, which the length check refuses.
  const std::string twice = "d4:name1:n6:lengthi40e12:piece lengthi16e6:pieces20:" + std::string(20, 'x') +
                            "6:pieces60:" + hashes + "e";
  auto check = [&](const kelvo::detail::Info& in, const std::string& what) {
    ASSERT_EQ(in.numPieces, 3u) << what;
    EXPECT_EQ(in.pieceHashes(), hashes) << what;
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(std::string(in.pieceHash(i).begin(), in.pieceHash(i).end()), std::string(20, char('a' + i))) << what;
    }
  };
  // Declared outside the block so that it outlives the parsed result. The copy must find the
  // hashes in its own bytes, not in those of the destroyed original.
  std::optional<kelvo::detail::Info> copy;
  {
    auto r = parseInfoDict(info, true, true);
    ASSERT_TRUE(r) << r.error().message();
    check(*r, "parsed");
    copy = *r;
  }
  check(*copy, "a copy, the first gone");
  // An extra key with an empty list goes in right after the opening "d". It moves the hashes 9
  // bytes further along than in info, so their position has to be found anew.
  std::string owned = "d5:emptyle" + info.substr(1);
  // The same string is both the input and the owner whose bytes are taken. It is empty after
  // success, so a caller must not go on reading its input through it.
  auto moved = parseInfoDict(owned, true, true, nullptr, &owned);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_TRUE(owned.empty()) << "the owner's bytes are taken";
  check(*moved, "the owner's bytes moved in");
  auto last = parseInfoDict(twice, true, true);
  ASSERT_TRUE(last) << last.error().message();
  check(*last, "a repeated key");
  // Neither a name nor a piece length is present, yet the error is about the kind of "pieces": the
  // kinds are checked while decoding, before the values.
  EXPECT_EQ(parseInfoDict("d6:piecesi3ee", true, true).error().message(), "bencode: cannot read \"pieces\" as a string");
}

// Absent, 0, "0" and the empty string leave the torrent public. The other values make it private
// whatever their kind, even "00", which is compared as text and not as a number, and an empty list
// or dictionary.
TEST(MetaInfoInfo, PrivateValues) {
  struct Case {
    std::optional<kelvo::BencodeValue> v;
    bool isPrivate;
  } cases[] = {
      {std::nullopt, false},  {kelvo::BencodeValue(0), false},   {kelvo::BencodeValue("0"), false},
      {kelvo::BencodeValue(""), false}, {kelvo::BencodeValue(1), true}, {kelvo::BencodeValue(-3), true},
      {kelvo::BencodeValue("yes"), true}, {kelvo::BencodeValue("00"), true}, {kelvo::BencodeValue(BencodeList{}), true},
      {kelvo::BencodeValue(BencodeDict{}), true},
  };
  for (auto& c : cases) {
    auto d = infoDict(16, 1);
    d["length"] = 4;
    if (c.v) d["private"] = *c.v;
    auto r = parseInfoDict(enc(d), true, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->isPrivate, c.isPrivate) << (c.v ? enc(*c.v) : "absent");
  }
}

TEST(MetaInfoInfo, UTF8NamesAndPaddingByFlag) {
  // Two pieces of 16 bytes hold the 10 + 6 + 4 + 2 = 22 bytes of the files below.
  auto d = infoDict(16, 2, "plain");
  d["name.utf-8"] = "ünïcode";
  BencodeDict a = fileEntry(10, {"x"}).asDict();
  a["path.utf-8"] = BencodeList{"ẋ"};
  BencodeDict b = fileEntry(6, {"y"}).asDict();
  b["path.utf-8"] = BencodeList{};  // empty: "path" stays
  BencodeDict padAttr = fileEntry(4, {"pad"}).asDict();
  // Padding is marked by the letter "p" anywhere among the attributes, not by the whole text being
  // "p".
  padAttr["attr"] = "xph";
  // Has no "attr" key, so only its file name can mark it as padding.
  BencodeDict padName = fileEntry(2, {".pad", "_____padding_file_12"}).asDict();
  d["files"] = BencodeList{a, b, padAttr, padName};
  auto info = enc(d);

  // The second argument turns on the UTF-8 names, the third the marking of padding files. With
  // both on, "name.utf-8" and a "path.utf-8" that is not empty win over the plain keys.
  auto v3 = parseInfoDict(info, true, true);
  ASSERT_TRUE(v3) << v3.error().message();
  EXPECT_EQ(v3->name, "ünïcode");
  std::vector<std::pair<std::string, bool>> got;
  for (auto& f : v3->files) got.emplace_back(f.path, f.padding);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"ünïcode/ẋ", false}, {"ünïcode/y", false}, {"ünïcode/pad", true}, {"ünïcode/.pad/_____padding_file_12", true}}));

  // Version 1 of the resume data: neither; version 2: UTF-8 names only.
  auto v1 = parseInfoDict(info, false, false);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->name, "plain");
  EXPECT_EQ(v1->files[0].path, "plain/x");
  auto v2 = parseInfoDict(info, true, false);
  ASSERT_TRUE(v2);
  for (auto& f : v2->files) EXPECT_FALSE(f.padding) << f.path;
  // Padding files stay in the list and in the total whether they are marked or not.
  EXPECT_EQ(v2->length, 22);
}

// The limit counts bytes, and the extension is kept by shortening what stands before it. A name of
// 296 + 4 bytes becomes 251 + 4 = 255.
TEST(MetaInfoInfo, NameCleaning) {
  std::string longName = std::string(296, 'n') + ".mkv";
  std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string in, out;
  } cases[] = {
      {longName, std::string(251, 'n') + ".mkv"},
      {"a/b", "a_b"},
      {"a\xff\xfe\xfd" "b\xc3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},  // one U+FFFD per invalid run
      {std::string(250, 'x') + euro + euro + ".ext", std::string(250, 'x') + ".ext"},  // split character dropped
      {"x." + std::string(300, 'e'), ("x." + std::string(300, 'e')).substr(0, 255)},  // extension too long
      {"d.d" + std::string(197, 'd') + "/" + std::string(100, 'e'), "d.d" + std::string(197, 'd') + "_" + std::string(54, 'e')},  // a dot before the slash is no extension
      {"ok name.txt", "ok name.txt"},
  };
  // In the euro case ".ext" leaves 251 bytes for the stem: 250 of "x" and one byte of a three-byte
  // character, which is dropped whole, so the result has 254 bytes. An extension too long to keep
  // is cut like any other text. In the slash case 200 bytes, "_" and 54 of "e" make up the 255.
  for (auto& c : cases) EXPECT_EQ(cleanNameN(c.in, 255), c.out) << c.in.substr(0, 40);

  auto d = infoDict(16, 1, longName);
  d["length"] = 3;
  auto r = parseInfoDict(enc(d), true, true);
  ASSERT_TRUE(r);
  // Cleaning applies to the path used for the file, while name keeps all 300 bytes.
  EXPECT_EQ(r->name, longName) << "the name itself stays as given";
  EXPECT_EQ(r->files[0].path, std::string(251, 'n') + ".mkv");
}

// Puts a valid info of one piece and 10 bytes under the given top-level keys, so a case can go
// wrong only through those keys.
std::string torrent(BencodeDict top) {
  BencodeDict info = infoDict(16, 1);
  info["length"] = 10;
  top["info"] = info;
  return enc(top);
}

TEST(MetaInfoFile, TrackersAndWebSeeds) {
  struct Case {
    std::string what;
    BencodeDict top;
    std::vector<std::vector<std::string>> trackers;
    std::vector<std::string> seeds;
  } cases[] = {
      {"announce alone", {{"announce", "udp://t/1"}}, {{"udp://t/1"}}, {}},
      {"announce of another scheme", {{"announce", "wss://t/1"}}, {}, {}},
      {"announce-list of other schemes hides announce",
       {{"announce", "http://t/a"}, {"announce-list", BencodeList{BencodeList{"wss://x"}, BencodeList{"ftp://y"}}}}, {}, {}},
      {"tiers filtered, an empty tier dropped",
       {{"announce-list", BencodeList{BencodeList{"http://a", "ftp://b"}, BencodeList{"ws://c"}, BencodeList{"HTTP://d", "https://e", "udp://f"}}}},
       {{"http://a"}, {"https://e", "udp://f"}}, {}},
      {"announce-list that does not read", {{"announce", "http://t/a"}, {"announce-list", BencodeList{"http://a"}}}, {}, {}},
      {"url-list as one string", {{"url-list", "http://s/1"}}, {}, {"http://s/1"}},
      {"url-list as a list", {{"url-list", BencodeList{"https://s/1", "udp://s/2", "http://s/3"}}}, {}, {"https://s/1", "http://s/3"}},
      {"url-list of the wrong kind", {{"url-list", BencodeList{"http://s/1", 5}}}, {}, {}},
      {"url-list an integer", {{"url-list", 7}}, {}, {}},
  };
  // None of these faults refuses the file. An "announce-list" that is present hides "announce"
  // even when nothing in it survives or it does not read at all. One element of the wrong kind
  // empties the whole "url-list", while a string of another scheme loses only itself.
  for (auto& c : cases) {
    auto mi = parseMetaInfo(torrent(c.top));
    ASSERT_TRUE(mi) << c.what << ": " << mi.error().message();
    EXPECT_EQ(mi->announceList, c.trackers) << c.what;
    EXPECT_EQ(mi->urlList, c.seeds) << c.what;
  }
}

TEST(MetaInfoFile, RefusalsAndTheRawInfo) {
  EXPECT_EQ(parseMetaInfo(enc(BencodeDict{{"announce", "http://a"}})).error().message(), "no info dict in torrent file");
  // A list is valid bencode but no dictionary, and the next input breaks off inside one; both give
  // the decoder's error.
  EXPECT_TRUE(parseMetaInfo("l4:infoe").error().message().starts_with("bencode:"));
  EXPECT_TRUE(parseMetaInfo("d4:info").error().message().starts_with("bencode:"));
  auto bad = infoDict(0, 1);
  // An error found in the info is passed on unchanged.
  EXPECT_EQ(parseMetaInfo(enc(BencodeDict{{"info", bad}})).error().message(), "torrent has zero piece length");

  // The info's own bytes are kept, even unsorted; bytes after the dictionary are not read.
  std::string info = "d6:pieces20:" + std::string(20, 'p') + "12:piece lengthi16e6:lengthi9e4:name1:ne";
  // The "e" closes the outer dictionary, so the text after it lies outside what is decoded.
  std::string file = "d8:announce8:http://a4:info" + info + "e" + "trailing";
  auto mi = parseMetaInfo(file);
  ASSERT_TRUE(mi) << mi.error().message();
  EXPECT_EQ(mi->info.bytes, info);
  EXPECT_EQ(mi->info.name, "n");
}

// One tracker is written as "announce". Two or more go to "announce-list" alone, whether they
// share a tier or not, and with none both keys are left out.
TEST(MetaInfoFile, WrittenBackAroundTheSameInfo) {
  auto d = infoDict(16, 1);
  d["length"] = 9;
  std::string info = enc(d);
  struct Case {
    std::vector<std::vector<std::string>> trackers;
    std::vector<std::string> seeds;
    bool announce, announceList;
  } cases[] = {
      {{{"http://one"}}, {}, true, false},
      {{{"http://one", "http://two"}}, {"http://s"}, false, true},
      {{{"http://one"}, {"udp://two"}}, {"http://s", "https://t"}, false, true},
      {{}, {}, false, false},
  };
  for (auto& c : cases) {
    auto b = makeTorrentFile(info, c.trackers, c.seeds, "");
    ASSERT_TRUE(b);
    auto top = kelvo::decodeBencode(*b);
    ASSERT_TRUE(top) << *b;
    EXPECT_EQ(top->get("announce") != nullptr, c.announce);
    EXPECT_EQ(top->get("announce-list") != nullptr, c.announceList);
    // An empty comment leaves the key out; it is not written as an empty string.
    EXPECT_EQ(top->get("comment"), nullptr);
    EXPECT_EQ(top->get("created by")->asString(), "Kelvo 0.0.0");
    EXPECT_GT(top->get("creation date")->asInt(), 1700000000);
    // A single web seed is written as a plain string and several as a list. With none the key is
    // not looked up here; reading the file back covers that case.
    if (c.seeds.size() == 1) {
      EXPECT_TRUE(top->get("url-list")->isString());
    } else if (c.seeds.size() > 1) {
      EXPECT_TRUE(top->get("url-list")->isList());
    }
    // Decoding and encoding again gives sorted keys, so the bytes match only if they were written
    // in that order to begin with.
    EXPECT_EQ(kelvo::encodeBencode(*top), *b) << "keys in their byte order";
    auto back = parseMetaInfo(*b);
    ASSERT_TRUE(back);
    // Compared byte for byte, because any change to the info would give the torrent another hash.
    EXPECT_EQ(back->info.bytes, info);
    EXPECT_EQ(back->announceList, c.trackers);
    EXPECT_EQ(back->urlList, c.seeds);
  }
  auto withComment = makeTorrentFile(info, {}, {}, "hello");
  ASSERT_TRUE(withComment);
  EXPECT_EQ(kelvo::decodeBencode(*withComment)->get("comment")->asString(), "hello");
  // The info has to decode as a dictionary: the first input is cut short, the second is a complete
  // integer, and neither is wrapped into a file.
  EXPECT_FALSE(makeTorrentFile("d4:name", {}, {}, ""));
  EXPECT_FALSE(makeTorrentFile("i3e", {}, {}, ""));
}

}  // namespace
