/*
 * Reads torrent metadata into checked records and, the other way, wraps an info dictionary into a
 * torrent file. parseMetaInfo cuts the raw bytes of "info" out of the outer dictionary and gives
 * them to parseInfoDict, which decodes them with decodeInfo, checks sizes and names, computes the
 * hash if none is given and lays out the file paths with cleanNameN. The raw bytes are carried
 * along and never encoded again, because the info hash is the SHA-1 of exactly those bytes. The
 * intermediate results hold views into the caller's input, which must stay in place while they are
 * used.
 */
#include "kelvo/metainfo.h"

#include <map>
#include <optional>

#include "base/clock.h"
#include "base/digest.h"
#include "base/fspath.h"
#include "base/text.h"
#include "kelvo/bencode.h"

namespace kelvo::detail {

namespace {

using brindel::base::quote;

// The members of a bencoded dictionary at the start of in, each value as its raw bytes (a
// repeated key: the last one, as the decoder keeps it). None when in holds no dictionary.
using RawMembers = std::map<std::string, std::string_view, std::less<>>;

// As rawMembers, for a dictionary already checked whole.
std::optional<RawMembers> membersOf(std::string_view in);

std::optional<RawMembers> rawMembers(std::string_view in) {
  if (!kelvo::rawBencodeValue(in) || in.empty() || in[0] != 'd') return std::nullopt;
  return membersOf(in);
}

// Needs in to begin with 'd', which is skipped unchecked. For "d1:ai5ee" the key "1:a" takes
// positions 1 to 3, the value "i5e" 4 to 6, and the 'e' at 7 ends the loop. The values are views
// into in, so they last only as long as its bytes.
std::optional<RawMembers> membersOf(std::string_view in) {
  std::map<std::string, std::string_view, std::less<>> out;
  size_t pos = 1;
  while (pos < in.size() && in[pos] != 'e') {
    size_t used = 0;
    auto key = kelvo::decodeBencodePrefix(in.substr(pos), used);
    if (!key || !key->isString()) return std::nullopt;
    pos += used;
    auto raw = kelvo::rawBencodeValue(in.substr(pos));
    if (!raw) return std::nullopt;
    out.insert_or_assign(key->asString(), *raw);
    pos += raw->size();
  }
  return out;
}

Error kindError(std::string_view key, std::string_view want) {
  return Error(fmt::format("bencode: cannot read {} as {}", quote(key), want));
}

// The decoded info dictionary: the keys this reader knows, checked for their kinds.
struct InfoDict {
  // Stays 0 when the key is absent, which parseInfoDict refuses.
  uint32_t pieceLength = 0;
  // The pieces' hashes where they stand in the dictionary's bytes.
  std::string_view pieces;
  // nameUTF8 comes from "name.utf-8" and replaces name only when it is not empty and the caller
  // asks for UTF-8 names.
  std::string name, nameUTF8;
  // Still bencoded, for privateOf to decode; empty when the key is absent.
  std::string_view privateRaw;
  // Counts only when files is empty; otherwise the total is summed from the entries.
  int64_t length = 0;
  struct Entry {
    int64_t length = 0;
    std::vector<std::string> path, pathUTF8;
    std::string attr;
  };
  std::vector<Entry> files;
};

// One element of another kind fails the whole list; nothing is skipped.
Result<std::vector<std::string>> stringList(const kelvo::BencodeValue& v, std::string_view key) {
  if (!v.isList()) return fail(kindError(key, "a list of strings"));
  std::vector<std::string> out;
  for (auto& e : v.asList()) {
    if (!e.isString()) return fail(kindError(key, "a list of strings"));
    out.push_back(e.asString());
  }
  return out;
}

// An absent key gives an empty string, so callers cannot tell it from a key that holds one. Only a
// value of the wrong kind is an error.
Result<std::string> stringOf(const kelvo::BencodeValue& d, std::string_view key) {
  auto* v = d.get(key);
  if (!v) return std::string();
  if (!v->isString()) return fail(kindError(key, "a string"));
  return v->asString();
}

// As stringOf, the string moved out of d.
Result<std::string> takeStringOf(kelvo::BencodeValue& d, std::string_view key) {
  auto& members = d.asDict();
  auto it = members.find(key);
  if (it == members.end()) return std::string();
  if (!it->second.isString()) return fail(kindError(key, "a string"));
  return std::move(it->second.asString());
}

Result<int64_t> intOf(const kelvo::BencodeValue& d, std::string_view key) {
  auto* v = d.get(key);
  if (!v) return int64_t(0);
  if (!v->isInt()) return fail(kindError(key, "an integer"));
  return v->asInt();
}

// Absent members leave their defaults: length 0, empty paths and empty attr. Both path forms are
// kept here, and parseInfoDict picks one.
Result<InfoDict::Entry> entryOf(const kelvo::BencodeValue& e) {
  if (!e.isDict()) return fail(kindError("files", "a list of dictionaries"));
  InfoDict::Entry out;
  auto length = intOf(e, "length");
  if (!length) return fail(length.error());
  out.length = *length;
  for (auto [key, into] : {std::pair{"path", &out.path}, std::pair{"path.utf-8", &out.pathUTF8}}) {
    if (auto* v = e.get(key)) {
      auto l = stringList(*v, key);
      if (!l) return fail(l.error());
      *into = std::move(*l);
    }
  }
  auto attr = stringOf(e, "attr");
  if (!attr) return fail(attr.error());
  out.attr = std::move(*attr);
  return out;
}

Result<InfoDict> decodeInfo(std::string_view bytes) {
  // Each member decoded from its own bytes, but for the pieces' hashes (most of the bytes),
  // which are only pointed at; a dictionary that does not read whole fails as the decoder does.
  auto whole = kelvo::rawBencodeValue(bytes);
  // Stays empty unless the dictionary spans all of bytes, so trailing bytes lead to the error
  // branch below.
  std::optional<RawMembers> members;
  if (whole && whole->size() == bytes.size() && bytes[0] == 'd') members = membersOf(bytes);
  if (!members) {
    // Decoding again serves only to get the decoder's own error; if it succeeds, the value was
    // sound but no dictionary.
    auto v = kelvo::decodeBencode(bytes);
    if (!v) return fail(v.error());
    return fail(Error("bencode: info is not a dictionary"));
  }
  InfoDict d;
  // Collects the decoded members, without the piece hashes, so that the helpers taking a
  // dictionary can be used on them.
  Result<kelvo::BencodeValue> v = kelvo::BencodeValue(kelvo::BencodeDict{});
  for (const auto& [key, raw] : *members) {
    // A leading digit marks a bencoded string, "<length>:<bytes>", and the view starts after the
    // colon: "40:" and 40 bytes give a view of those 40. A value of any other kind goes through
    // the decoder and is refused further down.
    if (key == "pieces" && !raw.empty() && raw[0] >= '0' && raw[0] <= '9') {
      d.pieces = raw.substr(raw.find(':') + 1);
      continue;
    }
    auto member = kelvo::decodeBencode(raw);
    if (!member) return fail(member.error());
    v->asDict().insert_or_assign(key, std::move(*member));
  }
  auto pieceLength = intOf(*v, "piece length");
  if (!pieceLength) return fail(pieceLength.error());
  // Checked before the cast, which would turn 4294967296 into 0.
  if (*pieceLength < 0 || *pieceLength > int64_t(UINT32_MAX)) return fail(kindError("piece length", "an unsigned 32-bit integer"));
  d.pieceLength = uint32_t(*pieceLength);
  // Finds "pieces" only when it was not a string, so this just reports the wrong kind. An absent
  // key passes here and ends as "zero pieces" in parseInfoDict.
  if (auto s = stringOf(*v, "pieces"); !s) return fail(s.error());
  for (auto [key, into] : {std::pair{"name", &d.name}, std::pair{"name.utf-8", &d.nameUTF8}}) {
    auto s = takeStringOf(*v, key);
    if (!s) return fail(s.error());
    *into = std::move(*s);
  }
  auto length = intOf(*v, "length");
  if (!length) return fail(length.error());
  d.length = *length;
  if (auto* files = v->get("files")) {
    if (!files->isList()) return fail(kindError("files", "a list of dictionaries"));
    for (auto& e : files->asList()) {
      auto entry = entryOf(e);
      if (!entry) return fail(entry.error());
      d.files.push_back(std::move(*entry));
    }
  }
  if (auto it = members->find("private"); it != members->end()) d.privateRaw = it->second;
  return d;
}

// BEP 27 read leniently: absent or 0 (integer or "0") is public, anything else private.
bool privateOf(std::string_view raw) {
  if (raw.empty()) return false;
  auto v = kelvo::decodeBencode(raw);
  // A value that cannot be decoded counts as private, the stricter reading.
  if (!v) return true;
  if (v->isInt()) return v->asInt() != 0;
  // An empty string is public as well as "0"; "1" or any other text is private.
  if (v->isString()) return !v->asString().empty() && v->asString() != "0";
  return true;
}

// Either sign is enough: a 'p' anywhere in attr, or a last path element with the conventional
// padding prefix.
bool isPadding(const InfoDict::Entry& e) {
  if (e.attr.find('p') != std::string::npos) return true;
  return !e.path.empty() && e.path.back().starts_with("_____padding_file");
}

std::string joined(const std::vector<std::string>& elems) { return brindel::base::join(elems, "/"); }

// Every run of invalid UTF-8 replaced by repl (dropped when repl is empty).
std::string validRuns(std::string_view s, std::string_view repl) {
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    char32_t r = brindel::base::decodeRune(s, j);
    // U+FFFD stands for a bad sequence, but text may also hold that character properly encoded as
    // EF BF BD; comparing the bytes keeps the real one from being treated as damage.
    bool bad = r == 0xFFFD && s.substr(i, j - i) != "\xEF\xBF\xBD";
    if (bad) {
      // Only the first bad sequence of a run writes repl: "a\xFF\xFEb" with "_" becomes "a_b".
      if (!inBad) out += repl;
    } else {
      out.append(s.substr(i, j - i));
    }
    inBad = bad;
    i = j;
  }
  return out;
}

// Looks at path and name as they stand, so it must run after the UTF-8 forms have been chosen. An
// element is compared whole and trimmed: " .. " is refused, "..a" is not.
Error pathCheck(const InfoDict& d, const std::string& name) {
  for (auto& e : d.files) {
    for (auto& p : e.path) {
      if (brindel::base::trimSpace(p) == "..") return errorf("invalid file name: {}", quote(joined(e.path)));
    }
  }
  if (brindel::base::trimSpace(name) == "..") return errorf("invalid file name: {}", quote(name));
  return {};
}

}  // namespace

// Makes one path element of at most maxLen bytes. Invalid bytes are replaced before the length is
// measured, since a replacement of three bytes can make the name longer.
std::string cleanNameN(std::string_view name, size_t maxLen) {
  std::string s = validRuns(name, "\xEF\xBF\xBD");
  if (s.size() > maxLen) {
    size_t slash = s.rfind('/');
    size_t dot = s.rfind('.');
    std::string ext;
    // A dot counts as the start of an extension only after the last slash, so "a.b/c" has none.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = s.substr(dot);
    if (ext.size() > maxLen) {
      s.resize(maxLen);
    } else {
      // The stem is shortened and the extension kept: with a limit of 255, a 300-byte name ending
      // in ".mkv" keeps its first 251 bytes and ".mkv".
      s = s.substr(0, maxLen - ext.size()) + ext;
    }
    // The cut may have split a multi-byte character; its remains are dropped, not replaced, so the
    // result cannot grow past maxLen again.
    s = validRuns(s, "");
  }
  for (auto& c : s) {
    // Last, because the extension search above needs the slashes. Afterwards the name can no
    // longer add a directory level.
    if (c == '/') c = '_';
  }
  return s;
}

// Builds the Info from the raw dictionary. If known is given it becomes the hash without being
// compared with bytes. If owner is the very string that bytes views, it is moved from instead of
// copied, so the caller must not use it afterwards on success.
Result<Info> parseInfoDict(std::string_view bytes, bool utf8Names, bool padding, const InfoHash* known,
                           std::string* owner) {
  auto decoded = decodeInfo(bytes);
  if (!decoded) return fail(decoded.error());
  InfoDict& d = *decoded;
  if (d.pieceLength == 0) return fail(Error("torrent has zero piece length"));
  // Each piece has one 20-byte SHA-1 digest: 60 bytes are 3 pieces, 50 are an error.
  if (d.pieces.size() % 20 != 0) return fail(Error("invalid piece data"));
  if (d.pieces.size() / 20 > UINT32_MAX) return fail(Error("invalid piece data"));
  Info info;
  info.pieceLength = d.pieceLength;
  info.numPieces = uint32_t(d.pieces.size() / 20);
  if (info.numPieces == 0) return fail(Error("torrent has zero pieces"));
  if (utf8Names) {
    if (!d.nameUTF8.empty()) d.name = d.nameUTF8;
    for (auto& e : d.files) {
      if (!e.pathUTF8.empty()) e.path = e.pathUTF8;
    }
  }
  if (auto e = pathCheck(d, d.name)) return fail(e);
  info.isPrivate = privateOf(d.privateRaw);

  // A negative length would let the other files pass the total below and then give the
  // storage and the pieces a span that runs backwards.
  if (!d.files.empty()) {
    int64_t total = 0;
    for (auto& e : d.files) {
      if (e.length < 0) return fail(errorf("invalid file length: {}", e.length));
      // The sum is checked as it grows, since file lengths taken from the input can exceed 64 bits
      // together.
      if (__builtin_add_overflow(total, e.length, &total)) return fail(Error("invalid piece data"));
    }
    info.length = total;
  } else {
    info.length = d.length;
  }
  // delta is the unused part of the last piece and must be shorter than a piece. With 3 pieces of
  // 16384 bytes (49152), a length of 40000 leaves 9152 and passes; 32768 leaves 16384, a whole
  // piece too many, and 49153 gives -1. A negative single-file length fails here too, as it makes
  // delta larger than a piece.
  int64_t delta = int64_t(info.pieceLength) * int64_t(info.numPieces) - info.length;
  if (delta < 0 || delta >= int64_t(info.pieceLength)) return fail(Error("invalid piece data"));

  if (known) {
    info.hash = *known;
  } else {
    auto sum = brindel::base::sha1(bytes);
    std::copy(sum.begin(), sum.end(), info.hash.begin());
  }
  // Kept as an offset, since a pointer could dangle once the bytes move into info.bytes. The view
  // is set by now: an absent "pieces" has already returned as zero pieces.
  info.piecesAt = size_t(d.pieces.data() - bytes.data());
  info.piecesSize = d.pieces.size();
  // bytes is not read after this: it may view the owner's string.
  if (owner && owner->data() == bytes.data() && owner->size() == bytes.size())
    info.bytes = std::move(*owner);
  else
    info.bytes = std::string(bytes);
  // Needs the hash from above: a torrent without a name is called by its hash in hexadecimal.
  info.name = d.name.empty() ? brindel::base::hexLower(info.hash.data(), info.hash.size()) : d.name;

  std::string root = cleanNameN(info.name, 255);
  if (d.files.empty()) {
    info.files.push_back(InfoFile{info.length, root, false});
    return info;
  }
  for (auto& e : d.files) {
    std::string path = root;
    for (auto& p : e.path) path = brindel::base::joinPath(path, cleanNameN(p, 255));
    path = brindel::base::cleanPath(path);
    // Compares the final paths, so entries that differ only before cleaning collide as well, such
    // as elements "a/b" and "a_b", which both become "a_b".
    for (auto& f : info.files) {
      if (f.path == path) return fail(errorf("duplicate file name: {}", quote(path)));
    }
    info.files.push_back(InfoFile{e.length, std::move(path), padding && isPadding(e)});
  }
  return info;
}

Result<MetaInfo> parseMetaInfo(std::string_view data) {
  size_t used = 0;
  auto top = kelvo::decodeBencodePrefix(data, used);
  if (!top) return fail(top.error());
  if (!top->isDict()) return fail(Error("bencode: torrent file is not a dictionary"));
  // Only the bytes the decoder used are passed on, so anything after the dictionary is ignored.
  // This second pass is needed because the decoded tree does not supply the exact bytes of "info"
  // for the hash.
  auto members = rawMembers(data.substr(0, used));
  if (!members) return fail(Error("bencode: torrent file is not a dictionary"));
  auto infoRaw = members->find("info");
  if (infoRaw == members->end()) return fail(Error("no info dict in torrent file"));
  auto info = parseInfoDict(infoRaw->second, true, true);
  if (!info) return fail(info.error());

  MetaInfo mi;
  mi.info = std::move(*info);
  auto trackerScheme = [](const std::string& u) {
    return u.starts_with("http://") || u.starts_with("https://") || u.starts_with("udp://");
  };
  // If "announce-list" is present, "announce" is not read, whatever the list holds.
  if (auto* al = top->get("announce-list")) {
    bool ok = al->isList();
    std::vector<std::vector<std::string>> tiers;
    for (size_t i = 0; ok && i < al->asList().size(); ++i) {
      auto tier = stringList(al->asList()[i], "announce-list");
      if (!tier) {
        // One malformed tier discards the whole list, but the torrent still parses, without
        // trackers.
        ok = false;
        break;
      }
      std::vector<std::string> kept;
      for (auto& u : *tier) {
        if (trackerScheme(u)) kept.push_back(u);
      }
      // A tier left empty by the scheme filter is dropped, so later tiers move up.
      if (!kept.empty()) tiers.push_back(std::move(kept));
    }
    if (ok) mi.announceList = std::move(tiers);
  } else if (auto* a = top->get("announce"); a && a->isString() && trackerScheme(a->asString())) {
    mi.announceList.push_back({a->asString()});
  }
  // Both forms are read, a single string or a list. A value of another kind leaves the web seeds
  // empty and is no error.
  if (auto* ul = top->get("url-list")) {
    std::vector<std::string> seeds;
    if (ul->isList()) {
      auto l = stringList(*ul, "url-list");
      if (l) seeds = std::move(*l);
    } else if (ul->isString()) {
      seeds.push_back(ul->asString());
    }
    for (auto& s : seeds) {
      if (s.starts_with("http://") || s.starts_with("https://")) mi.urlList.push_back(s);
    }
  }
  return mi;
}

Result<std::string> makeTorrentFile(std::string_view info, const std::vector<std::vector<std::string>>& trackers,
                             const std::vector<std::string>& webSeeds, std::string_view comment) {
  auto raw = kelvo::rawBencodeValue(info);
  // info has to be exactly one value with nothing after it, because it is copied verbatim and
  // extra bytes would break the outer dictionary.
  if (!raw || raw->size() != info.size() || info[0] != 'd') return fail(Error("bencode: info is not one dictionary"));
  // The keys in the byte order BEP 3 asks for.
  std::string out = "d";
  auto put = [&out](std::string_view key, const kelvo::BencodeValue& v) {
    kelvo::encodeBencodeTo(out, kelvo::BencodeValue(key));
    kelvo::encodeBencodeTo(out, v);
  };
  // A single tracker is written as a plain "announce"; anything more becomes "announce-list", one
  // inner list for each tier.
  bool one = trackers.size() == 1 && trackers[0].size() == 1;
  if (one) {
    put("announce", kelvo::BencodeValue(trackers[0][0]));
  } else if (!trackers.empty()) {
    kelvo::BencodeList tiers;
    for (auto& t : trackers) tiers.emplace_back(kelvo::BencodeList(t.begin(), t.end()));
    put("announce-list", kelvo::BencodeValue(std::move(tiers)));
  }
  if (!comment.empty()) put("comment", kelvo::BencodeValue(comment));
  put("created by", kelvo::BencodeValue(kCreatedBy));
  put("creation date", kelvo::BencodeValue(brindel::base::nowUnix()));
  kelvo::encodeBencodeTo(out, kelvo::BencodeValue("info"));
  // Appended as raw bytes, not through put, so that the info hash stays that of the input.
  out += info;
  // One seed is written as a string, several as a list, and none leaves the key out; parseMetaInfo
  // reads both forms.
  if (webSeeds.size() == 1) {
    put("url-list", kelvo::BencodeValue(webSeeds[0]));
  } else if (webSeeds.size() > 1) {
    put("url-list", kelvo::BencodeValue(kelvo::BencodeList(webSeeds.begin(), webSeeds.end())));
  }
  out += 'e';
  return out;
}

}  // namespace kelvo::detail
