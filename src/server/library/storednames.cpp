/*
 * Gives each stored stem file a name that carries its description, reads such names back, and
 * moves a media's files to the names their rows call for. StemDesc::name and parseStemName are two
 * halves of one format: fields joined by points, each escaped so that it holds no point itself.
 * canonicalize builds a StemDesc from every stem row, compares the resulting path with the stored
 * one and renames file and row together through Mover, under the lock of that media. It then
 * refreshes source.json beside the stems. settleLayout finds the media whose paths do not fit the
 * layout and runs canonicalize on each.
 */
#include "server/library/storednames.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "base/digest.h"
#include "base/fspath.h"
#include "base/jsonfields.h"
#include "base/text.h"
#include "base/url.h"
#include "db/cache.h"
#include "db/read.h"
#include "db/tx.h"
#include "db/zdoc.h"
#include "platform/disk.h"
#include "server/core/app.h"
#include "server/library/copies.h"

namespace brindel::server {

// ---- StemInfo ------------------------------------------------------------------------------

namespace {
// Used for writing only: from_json below reads the same keys by hand, so a key added here has to
// be added there too. The track is written even when it is 0, while the omitEmpty members are left
// out when they hold nothing.
constexpr base::Fields kStemInfo{
    base::ifSet("rung", &StemInfo::rung),
    base::ifSet("audio", &StemInfo::audio),
    base::omitEmpty("encoder", &StemInfo::encoder),
    base::omitEmpty("signature", &StemInfo::signature),
    base::omitEmpty("title", &StemInfo::title),
    base::omitEmpty("forced", &StemInfo::forced),
    base::omitEmpty("sdh", &StemInfo::sdh),
    base::omitEmpty("default", &StemInfo::isDefault),
    base::omitEmpty("night", &StemInfo::night),
    base::omitEmpty("sub_kind", &StemInfo::subKind),
    base::omitEmpty("src_codec", &StemInfo::srcCodec),
    base::omitEmpty("container", &StemInfo::container),
    base::omitEmpty("orig_kind", &StemInfo::origKind),
    base::omitEmpty("machine", &StemInfo::machine),
    base::omitEmpty("for_audio", &StemInfo::forAudio),
    base::field("track", &StemInfo::track)};
}  // namespace

void to_json(base::Json& j, const StemInfo& s) { kStemInfo.write(j, s); }

// Anything but an object leaves s as it was. Members are read one by one.
void from_json(const base::Json& j, StemInfo& s) {
  if (!j.is_object()) return;
  // Each rung is filled in a local and assigned only once it has been read, so a malformed one
  // leaves the optional unset rather than half filled. Both share this try: when the video rung
  // throws, the audio rung is not read either, but the plain members below still are.
  try {
    if (const base::Json* r = base::findMember(j, "rung"); r && r->is_object()) {
      norm::Rung rung;
      rung.bits = 0;  // a stored rung is read over zeros
      from_json(*r, rung);
      s.rung = rung;
    }
    if (const base::Json* a = base::findMember(j, "audio"); a && a->is_object()) {
      norm::AudioRung audio;
      from_json(*a, audio);
      s.audio = audio;
    }
  } catch (const std::exception&) {
  }
  base::readMember(j, "encoder", s.encoder);
  base::readMember(j, "signature", s.signature);
  base::readMember(j, "title", s.title);
  base::readMember(j, "forced", s.forced);
  base::readMember(j, "sdh", s.sdh);
  base::readMember(j, "default", s.isDefault);
  base::readMember(j, "night", s.night);
  base::readMember(j, "sub_kind", s.subKind);
  base::readMember(j, "src_codec", s.srcCodec);
  base::readMember(j, "container", s.container);
  base::readMember(j, "orig_kind", s.origKind);
  base::readMember(j, "machine", s.machine);
  base::readMember(j, "for_audio", s.forAudio);
  base::readMember(j, "track", s.track);
}

// ---- Escaping and keys ---------------------------------------------------------------------

std::string esc(std::string_view s) {
  // The point and the slash are not among the kept characters, and the name format rests on that:
  // parseStemName splits on points, and a value with a slash would otherwise add a folder level.
  // "a.b/c" becomes "a%2Eb%2Fc". The loop variable is an unsigned char so that c >> 4 stays within
  // 0 to 15 for bytes above 127.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_~$&+:=@").find(char(c)) != std::string_view::npos;
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A text with a malformed escape comes back unchanged instead of failing.
std::string unesc(std::string_view s) { return base::unescapePath(s).value_or(std::string(s)); }

// Six bytes of the digest give 12 hexadecimal digits.
std::string shortHash(std::string_view s) {
  auto d = base::sha256(s);
  return base::hexLower(d.data(), 6);
}

// The key that tells the external subtitles of one media apart in their file names. Without an id,
// or with an origin not listed here, it is made from the base name of the path alone, so the same
// file in another folder keeps its key, and two files of equal name in different folders share
// one. canonicalize settles such a clash with a ".dup" name.
std::string extKeyOf(std::string_view origin, std::string_view id, std::string_view path) {
  if (!id.empty()) {
    if (origin == "opensubtitles") return "os-" + esc(id);
    if (origin == "translation") return "tr-" + esc(id);
    if (origin == "ocr") return "ocr-" + esc(id);
    if (origin == "transcription") return "stt-" + esc(id);
  }
  return "file-" + shortHash(base::baseName(path));
}

// Reads the whole number between a fixed prefix and suffix: ("crf", "", "crf23") gives 23, ("",
// "k", "4000k") gives 4000. At least one digit is needed, and signs, other characters and values
// beyond int give nullopt, which lets the parser try the next form on the same token.
std::optional<int> atoi(std::string_view prefix, std::string_view suffix, std::string_view text) {
  if (text.size() <= prefix.size() + suffix.size() || !text.starts_with(prefix) || !text.ends_with(suffix))
    return std::nullopt;
  std::string_view digits = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

namespace storednames_impl {

// "~" and the first 60 code points of the title, escaped.
std::string titleToken(std::string_view title) {
  // Decoding moves i to the end of each code point, so the cut never falls inside a multi-byte
  // character.
  size_t i = 0;
  for (int n = 0; n < 60 && i < title.size(); ++n) base::decodeRune(title, i);
  return "~" + esc(title.substr(0, i));
}

// The language is read by its position, so the field must never be empty. An empty language
// therefore reads back as "und".
std::string langField(std::string_view lang) { return esc(lang.empty() ? "und" : lang); }

// The extension's subtitle kind: vtt, ass, or img for a pack; empty for anything else.
std::string subKindOf(std::string_view ext) {
  if (ext == "vtt") return "vtt";
  if (ext == "ass") return "ass";
  if (ext == "pack") return "img";
  return "";
}

// The codec of a token such as "subrip-src"; nullopt when the token has no such ending, so callers
// can test other forms.
std::optional<std::string> srcToken(std::string_view t) {
  if (!t.ends_with("-src")) return std::nullopt;
  return unesc(t.substr(0, t.size() - 4));
}

}  // namespace storednames_impl

// ---- Names ---------------------------------------------------------------------------------

std::string StemDesc::name() const {
  using namespace storednames_impl;
  std::vector<std::string> f;
  const StemInfo& in = info;
  // An external subtitle is known by its key: neither pass nor profile enters the name. The key is
  // put in as it stands, since extKeyOf has already escaped its id.
  if (!extKey.empty()) {
    f = {"ext", extKey, langField(lang)};
    if (in.forced) f.push_back("forced");
    if (in.sdh) f.push_back("sdh");
    if (!in.title.empty() && !extKey.starts_with("os-") && !extKey.starts_with("tr-")) f.push_back(titleToken(in.title));
  } else {
    // Passes count from 0 in the rows and from 1 in names; the parser takes the 1 off again.
    f.push_back(fmt::format("p{}", pass + 1));
    if (kind == "video") {
      norm::Rung r;
      r.bits = 0;  // a missing rung counts as zeros
      if (in.rung) r = *in.rung;
      f.insert(f.end(), {"video", fmt::format("{}p", r.height), esc(r.codec), fmt::format("{}b", r.bits),
                         esc(dynamic.empty() ? "sdr" : dynamic), fmt::format("crf{}", r.crf),
                         fmt::format("{}k", r.maxKbps), fmt::format("e{}", r.effort)});
      if (!in.encoder.empty()) f.push_back(esc(in.encoder));
      if (r.hdr) f.push_back("keephdr");
    } else if (kind == "audio") {
      norm::AudioRung a = in.audio.value_or(norm::AudioRung{});
      f.insert(f.end(), {"audio", fmt::format("t{}", in.track), langField(lang), esc(a.codec),
                         fmt::format("{}ch", a.channels), fmt::format("{}k", a.kbps)});
      if (a.minSource > 0) f.push_back(fmt::format("min{}", a.minSource));
      if (a.light) f.push_back("light");
      if (in.night) f.push_back("night");
      if (in.isDefault) f.push_back("default");
      if (!in.title.empty()) f.push_back(titleToken(in.title));
    } else if (kind == "sub") {
      f.insert(f.end(), {"sub", fmt::format("t{}", in.track), langField(lang)});
      if (in.forced) f.push_back("forced");
      if (in.sdh) f.push_back("sdh");
      if (in.isDefault) f.push_back("default");
      if (!in.srcCodec.empty()) f.push_back(esc(in.srcCodec) + "-src");
      if (!in.title.empty()) f.push_back(titleToken(in.title));
    } else if (kind == "trick") {
      f.push_back("trick");
    } else if (kind == "original") {
      f.insert(f.end(), {"original", fmt::format("t{}", in.track), esc(in.origKind.empty() ? "video" : in.origKind),
                         langField(lang)});
      if (!codec.empty()) f.push_back(esc(codec) + "-src");
      if (!in.title.empty()) f.push_back(titleToken(in.title));
    } else {
      // Another kind still gets a name, but parseStemName answers nullopt for it.
      f.push_back(esc(kind));
    }
    // Written even for an empty profile, as a bare "@".
    f.push_back("@" + esc(profile));
  }
  return base::join(f, ".") + "." + ext;
}

// Kept as one function: the inverse of StemDesc::name, a reader of the name's fields in their
// order, each a short case over the same cursor.
std::optional<StemDesc> parseStemName(std::string_view name) {
  using namespace storednames_impl;
  // The extension follows the last point. A name without a point, or with its only point at the
  // start, is no stem name.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  StemDesc d;
  d.ext = std::string(name.substr(dot + 1));
  std::vector<std::string> fields = base::split(name.substr(0, dot), ".");
  if (fields.size() < 2) return std::nullopt;

  // With fewer than three fields an "ext" name falls through to the pass check below, which
  // refuses it.
  if (fields[0] == "ext" && fields.size() >= 3) {
    d.kind = "sub";
    // Kept in its escaped form, the form extKeyOf makes and name() writes, so that a key read here
    // can go straight into a new name.
    d.extKey = fields[1];
    d.lang = unesc(fields[2]);
    // The name of an external subtitle holds neither pass nor track; -1 marks both as absent, 0
    // being a valid pass.
    d.pass = -1;
    d.info.track = -1;
    d.info.machine = d.extKey.starts_with("tr-");
    for (size_t i = 3; i < fields.size(); ++i) {
      const std::string& t = fields[i];
      if (t == "forced") {
        d.info.forced = true;
      } else if (t == "sdh") {
        d.info.sdh = true;
      } else if (t.starts_with("~")) {
        d.info.title = unesc(std::string_view(t).substr(1));
      }
    }
    // The codec is not a field of the name: the extension decides it, and any but vtt, ass or pack
    // refuses the name.
    d.codec = subKindOf(d.ext);
    if (d.codec.empty()) return std::nullopt;
    d.info.subKind = d.codec;
    return d;
  }

  auto pass = atoi("p", "", fields[0]);
  if (!pass || *pass < 1) return std::nullopt;
  d.pass = *pass - 1;
  d.kind = fields[1];
  std::vector<std::string> tok(fields.begin() + 2, fields.end());
  // The profile is searched from the end, where name() puts it, and taken out, so that the readers
  // below can count positions and need not know of it.
  for (size_t i = tok.size(); i-- > 0;) {
    if (tok[i].starts_with("@")) {
      d.profile = unesc(std::string_view(tok[i]).substr(1));
      tok.erase(tok.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  // A malformed number counts as 0 here; the checks at the end of a kind refuse the zeros that
  // matter, such as a video of height 0.
  auto num = [](std::string_view pre, std::string_view suf, std::string_view t) { return atoi(pre, suf, t).value_or(0); };

  if (d.kind == "trick") {
    d.codec = "jpeg";
    if (d.ext != "pack") return std::nullopt;
    return d;
  }
  if (d.kind == "video") {
    if (tok.size() < 3) return std::nullopt;
    norm::Rung r;
    r.height = num("", "p", tok[0]);
    r.codec = unesc(tok[1]);
    r.bits = num("", "b", tok[2]);
    // After height, codec and bits the tokens are told apart by form, and the order of the tests
    // matters: whatever matches none of them is taken as the encoder. A token beginning with
    // "force-" is passed over so that it does not end up there. A new token needs its own case
    // before the last one.
    for (size_t i = 3; i < tok.size(); ++i) {
      const std::string& t = tok[i];
      if (auto v = atoi("crf", "", t)) {
        r.crf = *v;
      } else if (auto k = atoi("", "k", t)) {
        r.maxKbps = *k;
      } else if (auto e = atoi("e", "", t)) {
        r.effort = *e;
      } else if (t == "keephdr") {
        r.hdr = true;
      } else if (t.starts_with("force-")) {
      } else if (t == "sdr" || t == "hdr10" || t == "hlg" || t == "pq") {
        d.dynamic = t;
      } else {
        d.info.encoder = unesc(t);
      }
    }
    d.info.rung = r;
    // Height and codec are the least a video name must tell, and only mp4 is accepted.
    if (r.height == 0 || r.codec.empty() || d.ext != "mp4") return std::nullopt;
    return d;
  }
  if (d.kind == "audio") {
    if (tok.size() < 4) return std::nullopt;
    norm::AudioRung a;
    d.info.track = num("t", "", tok[0]);
    d.lang = unesc(tok[1]);
    a.codec = unesc(tok[2]);
    // A title cannot be mistaken for a number: for the title "64k" the token is "~64k", and the
    // "~" fails the digit check of atoi.
    for (size_t i = 3; i < tok.size(); ++i) {
      const std::string& t = tok[i];
      if (auto ch = atoi("", "ch", t)) {
        a.channels = *ch;
      } else if (auto k = atoi("", "k", t)) {
        a.kbps = *k;
      } else if (auto m = atoi("min", "", t)) {
        a.minSource = *m;
      } else if (t == "light") {
        a.light = true;
      } else if (t == "night") {
        d.info.night = true;
      } else if (t == "default") {
        d.info.isDefault = true;
      } else if (t.starts_with("~")) {
        d.info.title = unesc(std::string_view(t).substr(1));
      }
    }
    d.info.audio = a;
    // The count is held in the rung and in the description, as canonicalize also fills both. A
    // name without a valid channel token leaves it at 0 and is refused.
    d.channels = a.channels;
    // The container is the file's own (an MP4 rendition, or a track kept as its codec's file).
    if (d.channels <= 0) return std::nullopt;
    return d;
  }
  if (d.kind == "original") {
    if (tok.size() < 3) return std::nullopt;
    d.info.track = num("t", "", tok[0]);
    d.info.origKind = unesc(tok[1]);
    d.lang = unesc(tok[2]);
    for (size_t i = 3; i < tok.size(); ++i) {
      const std::string& t = tok[i];
      // A title token is read first: a title may itself end in "-src".
      if (t.starts_with("~")) {
        d.info.title = unesc(std::string_view(t).substr(1));
      } else if (auto c = srcToken(t)) {
        d.codec = *c;
      }
    }
    // The extension is the only trace of the container in the name.
    d.info.container = d.ext;
    return d;
  }
  if (d.kind == "sub") {
    if (tok.size() < 2) return std::nullopt;
    d.info.track = num("t", "", tok[0]);
    d.lang = unesc(tok[1]);
    for (size_t i = 2; i < tok.size(); ++i) {
      const std::string& t = tok[i];
      if (t == "forced") {
        d.info.forced = true;
      } else if (t == "sdh") {
        d.info.sdh = true;
      } else if (t == "default") {
        d.info.isDefault = true;
      } else if (t.starts_with("~")) {
        d.info.title = unesc(std::string_view(t).substr(1));
      } else if (auto c = srcToken(t)) {
        d.info.srcCodec = *c;
      }
    }
    d.codec = subKindOf(d.ext);
    if (d.codec.empty()) return std::nullopt;
    d.info.subKind = d.codec;
    return d;
  }
  return std::nullopt;
}

// ---- source.json ---------------------------------------------------------------------------

base::Result<std::string> sourceInfoJSON(const SourceInfo& s) {
  // "source" is always present, while a zero size or duration and empty chapter texts are left
  // out.
  base::Json j = base::Json::object();
  j["source"] = s.source;
  if (s.size != 0) j["size"] = s.size;
  if (s.duration != 0) j["duration"] = s.duration;
  // The chapters are held as JSON text and are parsed here so that they go in as values, not as a
  // quoted string. Text that does not parse fails the whole document, and writeSourceInfo then
  // leaves the file on disk as it is.
  if (!s.chapters.empty() && s.chapters != "null") {
    auto c = base::parseJSON(s.chapters);
    if (!c) return base::fail(base::Error::wrap("chapters", c.error()));
    j["chapters"] = std::move(*c);
  }
  if (!s.chapterNames.empty()) {
    auto c = base::parseJSON(s.chapterNames);
    if (!c) return base::fail(base::Error::wrap("chapter names", c.error()));
    j["chapter_names"] = std::move(*c);
  }
  return base::dumpJSONIndent(j, "", "  ");
}

// Missing members keep their defaults. Chapters come back as compact JSON text, and a null counts
// as absent.
std::optional<SourceInfo> readSourceInfo(std::string_view text) {
  auto j = base::parseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  SourceInfo s;
  base::readMember(*j, "source", s.source);
  base::readMember(*j, "size", s.size);
  base::readMember(*j, "duration", s.duration);
  if (const base::Json* c = base::findMember(*j, "chapters"); c && !c->is_null()) s.chapters = base::dumpJSON(*c);
  if (const base::Json* c = base::findMember(*j, "chapter_names"); c && !c->is_null())
    s.chapterNames = base::dumpJSON(*c);
  return s;
}

// ---- Moving a media's files ----------------------------------------------------------------

namespace storednames_impl {

// lstat does not follow links, so a dangling symbolic link also counts as holding the name.
bool exists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// The extension of a stored path's last element; empty when it has none.
std::string extOf(std::string_view rel) {
  std::string_view last = base::baseName(rel);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(last.substr(dot + 1));
}

// One stem row, with the origin, id and path of its external subtitle, empty when it has none. The
// path is relative to the store's folder and follows each move, so later steps of canonicalize see
// where the file is now.
struct StemRowN {
  int64_t id = 0, store = 0;
  std::string kind, path, lang, codec, dynamic, origin, profile, info;
  int pass = 0, channels = 0;
  std::string extOrigin, extID, extPath;
};

// The set holds the full paths of this media's own stem files and is kept current by every move.
// canonicalize uses it to tell a name held by a sibling, which will be freed, from one held by a
// foreign file.
struct Mover {
  App& app;
  std::set<std::string>& owned;

  // Moves one stem file within its store; false when the folder or the rename failed (the
  // row then keeps its path).
  bool move(StemRowN& s, const std::string& storeDir, const std::string& to) {
    std::string from = base::joinPath(storeDir, s.path);
    std::string dest = base::joinPath(storeDir, to);
    if (!platform::makeDirs(base::dirName(dest))) return false;
    // rename replaces an existing file without a word, so callers check that the destination is
    // free first. The row is changed only after the file has moved.
    if (::rename(from.c_str(), dest.c_str()) != 0) return false;
    owned.erase(from);
    owned.insert(dest);
    db::bestEffort(app.db->exec("UPDATE stems SET path = ? WHERE id = ?", to, s.id));
    stemsMoved(app);
    s.path = to;
    // Folders emptied by the move go too, up to but not including the store's "media" folder.
    removeEmptyDirs(base::dirName(from), base::joinPath(storeDir, "media"));
    return true;
  }
};

// The media's stems with their external subtitle rows.
std::vector<StemRowN> stemsOfMedia(db::DB& d, int64_t mediaId) {
  std::vector<StemRowN> stems;
  // The left join keeps stems without an external subtitle. The order by id makes the outcome
  // repeatable: when two stems want one name, the lower id gets it.
  for (db::Rows& r : db::rowsOf(d,
                                "SELECT s.id, s.store_id, s.kind, s.path, COALESCE(s.lang, ''), COALESCE(s.codec, ''), "
                                "COALESCE(s.dynamic, ''), COALESCE(s.origin, ''), COALESCE(s.profile, ''), "
                                "COALESCE(s.info, '{}'), s.pass, COALESCE(s.channels, 0), COALESCE(e.origin, ''), "
                                "COALESCE(e.ext_id, ''), COALESCE(e.path, '') "
                                "FROM stems s LEFT JOIN external_subs e ON e.id = s.ext_sub WHERE s.media_id = ? ORDER BY s.id",
                                mediaId)) {
    StemRowN s;
    if (!r.scan(s.id, s.store, s.kind, s.path, s.lang, s.codec, s.dynamic, s.origin, s.profile, s.info, s.pass,
                s.channels, s.extOrigin, s.extID, s.extPath))
      continue;
    stems.push_back(std::move(s));
  }
  return stems;
}

// The folder of each store involved, read once; empty when it cannot be read.
std::map<int64_t, std::string> storeDirsOf(db::DB& d, const std::vector<StemRowN>& stems) {
  std::map<int64_t, std::string> dirs;
  for (const auto& s : stems) {
    if (dirs.count(s.store)) continue;
    std::string p;
    // A failed read is remembered as an empty folder, which the callers skip, so stems of that
    // store are not touched.
    if (!d.queryRow("SELECT path FROM stores WHERE id = ?", s.store).scan(p)) p.clear();
    dirs[s.store] = p;
  }
  return dirs;
}

// source.json beside the stems in every store folder of the media, written only when it changed.
void writeSourceInfo(const std::map<int64_t, std::string>& dirs, const std::string& folder, const SourceInfo& si) {
  auto text = sourceInfoJSON(si);
  if (!text) return;
  std::set<std::string> written;
  for (auto& [id, dir] : dirs) {
    // Two stores may share one folder; the set of folders already handled keeps the file from
    // being written twice.
    if (dir.empty() || !written.insert(dir).second) continue;
    std::string p = base::joinPath(dir, folder + "source.json");
    std::ifstream in(p, std::ios::binary);
    if (in) {
      std::ostringstream cur;
      cur << in.rdbuf();
      if (cur.str() == *text) continue;
    }
    (void)db::writeFileAtomic(p, *text);
  }
}

}  // namespace storednames_impl

bool isFingerprint(std::string_view fp) {
  // Exactly 40 digits in lower case, the form fingerprint() gives; capital letters are refused.
  if (fp.size() != 40) return false;
  for (char c : fp)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void removeEmptyDirs(const std::string& folder, const std::string& root) {
  std::string dir = base::cleanPath(folder);
  std::string top = base::cleanPath(root);
  while (dir.size() > top.size() && dir != top) {
    // rmdir removes only empty folders, so the first one that still holds something ends the
    // climb. The root itself is never removed, since the loop stops there.
    if (::rmdir(dir.c_str()) != 0) return;
    std::string up = base::dirName(dir);
    if (up == dir || up.empty()) return;
    dir = up;
  }
}

void canonicalize(App& app, int64_t mediaId) {
  using namespace storednames_impl;
  // Taken before the rows are read and held until the end, because the plan below relies on paths
  // that no other run for this media changes meanwhile.
  auto release = app.mediaLocks->lock(std::to_string(mediaId));
  if (!app.db) return;
  db::DB& d = *app.db;

  std::string fp, rel, chapters, chapterNames;
  double duration = 0;
  int64_t size = 0;
  if (!d.queryRow("SELECT m.fp, COALESCE(m.rel_path, ''), m.duration, COALESCE(m.chapters, ''), "
                  "COALESCE(m.chapter_names, ''), f.size FROM media m JOIN source_files f ON f.fp = m.fp WHERE m.id = ?",
                  mediaId)
           .scan(fp, rel, duration, chapters, chapterNames, size))
    return;
  // The fingerprint becomes a folder name below, so anything but 40 hexadecimal digits stops here.
  if (!isFingerprint(fp)) return;

  std::vector<StemRowN> stems = stemsOfMedia(d, mediaId);

  std::map<int64_t, std::string> dirs = storeDirsOf(d, stems);

  // Filled for all stems before the first move: a stem early in the loop may want a name that a
  // later one still holds.
  std::set<std::string> owned;
  for (auto& s : stems)
    if (!dirs[s.store].empty()) owned.insert(base::joinPath(dirs[s.store], s.path));

  Mover mv{app, owned};
  const std::string folder = "media/" + fp + "/";
  // A stem parked under a temporary name, with the name it wants and its fallback. The pointer
  // goes into the vector of stems, which must not grow or shrink from here on.
  struct Aside {
    StemRowN* stem;
    std::string target, dup;
  };
  std::vector<Aside> asides;
  std::map<int64_t, std::set<std::string>> taken;  // names given in this run, per store

  for (auto& s : stems) {
    const std::string& storeDir = dirs[s.store];
    if (storeDir.empty()) continue;
    StemDesc desc;
    desc.kind = s.kind;
    desc.lang = s.lang;
    desc.codec = s.codec;
    desc.dynamic = s.dynamic;
    desc.profile = s.profile;
    desc.pass = s.pass;
    desc.channels = s.channels;
    // A record that does not parse leaves the info at its defaults, and the name is then built
    // from the columns alone.
    if (auto j = base::parseJSON(s.info)) from_json(*j, desc.info);
    // An audio rendition whose record holds no rung (an older row) is named by the row's
    // codec and channels, so that the name reads back.
    if (s.kind == "audio" && !desc.info.audio) desc.info.audio = norm::AudioRung{.codec = s.codec, .channels = s.channels};
    desc.ext = extOf(s.path);
    if (s.origin == "external") {
      desc.extKey = extKeyOf(s.extOrigin, s.extID, s.extPath);
      if (s.extID.empty()) {
        // A key once given stays, whatever the file's path is now.
        if (auto cur = parseStemName(base::baseName(s.path)); cur && !cur->extKey.empty()) desc.extKey = cur->extKey;
      }
    }
    // For an original, name() writes the codec as the "-src" token, so the source codec goes
    // before the row's own.
    if (s.kind == "original") desc.codec = desc.info.srcCodec.empty() ? s.codec : desc.info.srcCodec;

    std::string wanted = desc.name();
    std::string stemOf = wanted.substr(0, wanted.size() - desc.ext.size() - 1);
    std::string dupName = fmt::format("{}.dup{}.{}", stemOf, s.id, desc.ext);
    std::string use = taken[s.store].count(wanted) ? dupName : wanted;
    taken[s.store].insert(use);

    std::string target = folder + use;
    // A file already in place is left alone, so a repeated run moves nothing. The name was entered
    // in taken before this check, so later stems cannot claim it.
    if (target == s.path) continue;
    std::string full = base::joinPath(storeDir, target);
    if (exists(full) && !owned.count(full)) {
      // Somebody else's file holds the name: never overwritten.
      std::string dupTarget = folder + dupName;
      // When the fallback is taken as well, or the stem already has it, the stem stays where it
      // is.
      if (dupTarget == s.path || exists(base::joinPath(storeDir, dupTarget))) continue;
      mv.move(s, storeDir, dupTarget);
      continue;
    }
    // This solves swaps. Say stem 1 holds B and wants A while stem 2 holds A and wants B: stem 1
    // steps aside, which frees B; stem 2 moves to B, which frees A; the loop over the asides then
    // moves stem 1 to A. A stem found under its own aside name is only queued again.
    if (exists(full)) {
      // Another stem of this media still holds the name: step aside until it has moved.
      std::string asideName = fmt::format("{}.moving{}.{}", folder, s.id, desc.ext);
      if (s.path == asideName || mv.move(s, storeDir, asideName)) asides.push_back({&s, target, folder + dupName});
      continue;
    }
    mv.move(s, storeDir, target);
  }

  // Runs once every other stem has moved. A wanted name still held, for example by a stem whose
  // rename failed, sends the stem to its fallback.
  for (auto& a : asides) {
    const std::string& storeDir = dirs[a.stem->store];
    for (const std::string& to : {a.target, a.dup}) {
      if (exists(base::joinPath(storeDir, to))) continue;
      mv.move(*a.stem, storeDir, to);
      break;
    }
  }

  // Done on every run, even when nothing moved, so that changed chapters or a changed source path
  // reach the file.
  writeSourceInfo(dirs, folder, SourceInfo{rel, size, duration, chapters, chapterNames});
}

void settleLayout(App& app) {
  if (!app.db) return;
  // Picks media with a stem outside "media/<fp>/" or nested deeper. The 7 is "media/" plus the
  // closing slash, and a proper path such as "media/<fp>/name.mp4" has two slashes, so three or
  // more mean a further folder level. The ids are gathered in full before canonicalize starts
  // changing the paths.
  auto ids = db::queryCol<int64_t>(*app.db,
                                   "SELECT DISTINCT s.media_id FROM stems s JOIN media m ON m.id = s.media_id "
                                   "WHERE substr(s.path, 1, length(m.fp) + 7) <> 'media/' || m.fp || '/' "
                                   "OR length(s.path) - length(replace(s.path, '/', '')) >= 3");
  for (int64_t id : ids) canonicalize(app, id);
}

// Keeps at most one index row per stem: an empty index deletes the row, and another replaces what
// was there. Deleting where no row exists is no error, while a failed statement goes back to the
// caller.
base::Result<void> setStemIdx(db::Execer& ex, int64_t stemId, std::string_view indexJSON) {
  if (indexJSON.empty()) return db::asVoid(ex.exec("DELETE FROM stem_idx WHERE stem_id = ?", stemId));
  const std::string z = db::Z(indexJSON);
  return db::asVoid(ex.exec("INSERT INTO stem_idx(stem_id, zidx) VALUES (?, ?) ON CONFLICT(stem_id) DO UPDATE SET "
                            "zidx = excluded.zidx",
                            stemId, db::Blob{z}));
}

}  // namespace brindel::server
