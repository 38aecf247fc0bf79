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
#include "base/jsonvalue.h"
#include "base/text.h"
#include "base/url.h"
#include "db/cache.h"
#include "db/read.h"
#include "db/tx.h"
#include "platform/disk.h"
#include "server/core/app.h"
#include "server/library/copies.h"

namespace brindel::server {

// ---- stemInfo ------------------------------------------------------------------------------

void to_json(base::Json& j, const stemInfo& s) {
  j = base::Json::object();
  if (s.Rung) j["rung"] = *s.Rung;
  if (s.Audio) j["audio"] = *s.Audio;
  base::putOmitEmpty(j, "encoder", s.Encoder);
  base::putOmitEmpty(j, "signature", s.Signature);
  base::putOmitEmpty(j, "title", s.Title);
  base::putOmitEmpty(j, "forced", s.Forced);
  base::putOmitEmpty(j, "sdh", s.SDH);
  base::putOmitEmpty(j, "default", s.Default);
  base::putOmitEmpty(j, "night", s.Night);
  base::putOmitEmpty(j, "sub_kind", s.SubKind);
  base::putOmitEmpty(j, "src_codec", s.SrcCodec);
  base::putOmitEmpty(j, "container", s.Container);
  base::putOmitEmpty(j, "orig_kind", s.OrigKind);
  base::putOmitEmpty(j, "machine", s.Machine);
  base::putOmitEmpty(j, "for_audio", s.ForAudio);
  j["track"] = s.Track;
}

void from_json(const base::Json& j, stemInfo& s) {
  if (!j.is_object()) return;
  try {
    if (const base::Json* r = base::findMember(j, "rung"); r && r->is_object()) {
      norm::Rung rung;
      rung.Bits = 0;  // a stored rung is read over zeros
      from_json(*r, rung);
      s.Rung = rung;
    }
    if (const base::Json* a = base::findMember(j, "audio"); a && a->is_object()) {
      norm::AudioRung audio;
      from_json(*a, audio);
      s.Audio = audio;
    }
  } catch (const std::exception&) {
  }
  base::readMember(j, "encoder", s.Encoder);
  base::readMember(j, "signature", s.Signature);
  base::readMember(j, "title", s.Title);
  base::readMember(j, "forced", s.Forced);
  base::readMember(j, "sdh", s.SDH);
  base::readMember(j, "default", s.Default);
  base::readMember(j, "night", s.Night);
  base::readMember(j, "sub_kind", s.SubKind);
  base::readMember(j, "src_codec", s.SrcCodec);
  base::readMember(j, "container", s.Container);
  base::readMember(j, "orig_kind", s.OrigKind);
  base::readMember(j, "machine", s.Machine);
  base::readMember(j, "for_audio", s.ForAudio);
  base::readMember(j, "track", s.Track);
}

// ---- Escaping and keys ---------------------------------------------------------------------

std::string esc(std::string_view s) {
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

std::string unesc(std::string_view s) { return base::unescapePath(s).value_or(std::string(s)); }

std::string shortHash(std::string_view s) {
  auto d = base::sha256(s);
  return base::hexLower(d.data(), 6);
}

std::string extKeyOf(std::string_view origin, std::string_view id, std::string_view path) {
  if (!id.empty()) {
    if (origin == "opensubtitles") return "os-" + esc(id);
    if (origin == "translation") return "tr-" + esc(id);
    if (origin == "ocr") return "ocr-" + esc(id);
    if (origin == "transcription") return "stt-" + esc(id);
  }
  return "file-" + shortHash(base::baseName(path));
}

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
  size_t i = 0;
  for (int n = 0; n < 60 && i < title.size(); ++n) base::decodeRune(title, i);
  return "~" + esc(title.substr(0, i));
}

std::string langField(std::string_view lang) { return esc(lang.empty() ? "und" : lang); }

// The extension's subtitle kind: vtt, ass, or img for a pack; empty for anything else.
std::string subKindOf(std::string_view ext) {
  if (ext == "vtt") return "vtt";
  if (ext == "ass") return "ass";
  if (ext == "pack") return "img";
  return "";
}

std::optional<std::string> srcToken(std::string_view t) {
  if (!t.ends_with("-src")) return std::nullopt;
  return unesc(t.substr(0, t.size() - 4));
}

}  // namespace storednames_impl

// ---- Names ---------------------------------------------------------------------------------

std::string stemDesc::name() const {
  using namespace storednames_impl;
  std::vector<std::string> f;
  const stemInfo& in = Info;
  if (!ExtKey.empty()) {
    f = {"ext", ExtKey, langField(Lang)};
    if (in.Forced) f.push_back("forced");
    if (in.SDH) f.push_back("sdh");
    if (!in.Title.empty() && !ExtKey.starts_with("os-") && !ExtKey.starts_with("tr-")) f.push_back(titleToken(in.Title));
  } else {
    f.push_back(fmt::format("p{}", Pass + 1));
    if (Kind == "video") {
      norm::Rung r;
      r.Bits = 0;  // a missing rung counts as zeros
      if (in.Rung) r = *in.Rung;
      f.insert(f.end(), {"video", fmt::format("{}p", r.Height), esc(r.Codec), fmt::format("{}b", r.Bits),
                         esc(Dynamic.empty() ? "sdr" : Dynamic), fmt::format("crf{}", r.CRF),
                         fmt::format("{}k", r.MaxKbps), fmt::format("e{}", r.Effort)});
      if (!in.Encoder.empty()) f.push_back(esc(in.Encoder));
      if (r.HDR) f.push_back("keephdr");
    } else if (Kind == "audio") {
      norm::AudioRung a = in.Audio.value_or(norm::AudioRung{});
      f.insert(f.end(), {"audio", fmt::format("t{}", in.Track), langField(Lang), esc(a.Codec),
                         fmt::format("{}ch", a.Channels), fmt::format("{}k", a.Kbps)});
      if (a.MinSource > 0) f.push_back(fmt::format("min{}", a.MinSource));
      if (a.Light) f.push_back("light");
      if (in.Night) f.push_back("night");
      if (in.Default) f.push_back("default");
      if (!in.Title.empty()) f.push_back(titleToken(in.Title));
    } else if (Kind == "sub") {
      f.insert(f.end(), {"sub", fmt::format("t{}", in.Track), langField(Lang)});
      if (in.Forced) f.push_back("forced");
      if (in.SDH) f.push_back("sdh");
      if (in.Default) f.push_back("default");
      if (!in.SrcCodec.empty()) f.push_back(esc(in.SrcCodec) + "-src");
      if (!in.Title.empty()) f.push_back(titleToken(in.Title));
    } else if (Kind == "trick") {
      f.push_back("trick");
    } else if (Kind == "original") {
      f.insert(f.end(), {"original", fmt::format("t{}", in.Track), esc(in.OrigKind.empty() ? "video" : in.OrigKind),
                         langField(Lang)});
      if (!Codec.empty()) f.push_back(esc(Codec) + "-src");
      if (!in.Title.empty()) f.push_back(titleToken(in.Title));
    } else {
      f.push_back(esc(Kind));
    }
    f.push_back("@" + esc(Profile));
  }
  return base::join(f, ".") + "." + Ext;
}

// Kept as one function: the inverse of stemDesc::name, a reader of the name's fields in their
// order, each a short case over the same cursor.
std::optional<stemDesc> parseStemName(std::string_view name) {
  using namespace storednames_impl;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  stemDesc d;
  d.Ext = std::string(name.substr(dot + 1));
  std::vector<std::string> fields = base::split(name.substr(0, dot), ".");
  if (fields.size() < 2) return std::nullopt;

  if (fields[0] == "ext" && fields.size() >= 3) {
    d.Kind = "sub";
    d.ExtKey = fields[1];
    d.Lang = unesc(fields[2]);
    d.Pass = -1;
    d.Info.Track = -1;
    d.Info.Machine = d.ExtKey.starts_with("tr-");
    for (size_t i = 3; i < fields.size(); ++i) {
      const std::string& t = fields[i];
      if (t == "forced") {
        d.Info.Forced = true;
      } else if (t == "sdh") {
        d.Info.SDH = true;
      } else if (t.starts_with("~")) {
        d.Info.Title = unesc(std::string_view(t).substr(1));
      }
    }
    d.Codec = subKindOf(d.Ext);
    if (d.Codec.empty()) return std::nullopt;
    d.Info.SubKind = d.Codec;
    return d;
  }

  auto pass = atoi("p", "", fields[0]);
  if (!pass || *pass < 1) return std::nullopt;
  d.Pass = *pass - 1;
  d.Kind = fields[1];
  std::vector<std::string> tok(fields.begin() + 2, fields.end());
  for (size_t i = tok.size(); i-- > 0;) {
    if (tok[i].starts_with("@")) {
      d.Profile = unesc(std::string_view(tok[i]).substr(1));
      tok.erase(tok.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  auto num = [](std::string_view pre, std::string_view suf, std::string_view t) { return atoi(pre, suf, t).value_or(0); };

  if (d.Kind == "trick") {
    d.Codec = "jpeg";
    if (d.Ext != "pack") return std::nullopt;
    return d;
  }
  if (d.Kind == "video") {
    if (tok.size() < 3) return std::nullopt;
    norm::Rung r;
    r.Height = num("", "p", tok[0]);
    r.Codec = unesc(tok[1]);
    r.Bits = num("", "b", tok[2]);
    for (size_t i = 3; i < tok.size(); ++i) {
      const std::string& t = tok[i];
      if (auto v = atoi("crf", "", t)) {
        r.CRF = *v;
      } else if (auto k = atoi("", "k", t)) {
        r.MaxKbps = *k;
      } else if (auto e = atoi("e", "", t)) {
        r.Effort = *e;
      } else if (t == "keephdr") {
        r.HDR = true;
      } else if (t.starts_with("force-")) {
      } else if (t == "sdr" || t == "hdr10" || t == "hlg" || t == "pq") {
        d.Dynamic = t;
      } else {
        d.Info.Encoder = unesc(t);
      }
    }
    d.Info.Rung = r;
    if (r.Height == 0 || r.Codec.empty() || d.Ext != "mp4") return std::nullopt;
    return d;
  }
  if (d.Kind == "audio") {
    if (tok.size() < 4) return std::nullopt;
    norm::AudioRung a;
    d.Info.Track = num("t", "", tok[0]);
    d.Lang = unesc(tok[1]);
    a.Codec = unesc(tok[2]);
    for (size_t i = 3; i < tok.size(); ++i) {
      const std::string& t = tok[i];
      if (auto ch = atoi("", "ch", t)) {
        a.Channels = *ch;
      } else if (auto k = atoi("", "k", t)) {
        a.Kbps = *k;
      } else if (auto m = atoi("min", "", t)) {
        a.MinSource = *m;
      } else if (t == "light") {
        a.Light = true;
      } else if (t == "night") {
        d.Info.Night = true;
      } else if (t == "default") {
        d.Info.Default = true;
      } else if (t.starts_with("~")) {
        d.Info.Title = unesc(std::string_view(t).substr(1));
      }
    }
    d.Info.Audio = a;
    d.Channels = a.Channels;
    if (d.Ext != "mp4" || d.Channels <= 0) return std::nullopt;
    return d;
  }
  if (d.Kind == "original") {
    if (tok.size() < 3) return std::nullopt;
    d.Info.Track = num("t", "", tok[0]);
    d.Info.OrigKind = unesc(tok[1]);
    d.Lang = unesc(tok[2]);
    for (size_t i = 3; i < tok.size(); ++i) {
      const std::string& t = tok[i];
      // A title token is read first: a title may itself end in "-src".
      if (t.starts_with("~")) {
        d.Info.Title = unesc(std::string_view(t).substr(1));
      } else if (auto c = srcToken(t)) {
        d.Codec = *c;
      }
    }
    d.Info.Container = d.Ext;
    return d;
  }
  if (d.Kind == "sub") {
    if (tok.size() < 2) return std::nullopt;
    d.Info.Track = num("t", "", tok[0]);
    d.Lang = unesc(tok[1]);
    for (size_t i = 2; i < tok.size(); ++i) {
      const std::string& t = tok[i];
      if (t == "forced") {
        d.Info.Forced = true;
      } else if (t == "sdh") {
        d.Info.SDH = true;
      } else if (t == "default") {
        d.Info.Default = true;
      } else if (t.starts_with("~")) {
        d.Info.Title = unesc(std::string_view(t).substr(1));
      } else if (auto c = srcToken(t)) {
        d.Info.SrcCodec = *c;
      }
    }
    d.Codec = subKindOf(d.Ext);
    if (d.Codec.empty()) return std::nullopt;
    d.Info.SubKind = d.Codec;
    return d;
  }
  return std::nullopt;
}

// ---- source.json ---------------------------------------------------------------------------

base::Result<std::string> sourceInfoJSON(const sourceInfo& s) {
  base::Json j = base::Json::object();
  j["source"] = s.Source;
  if (s.Size != 0) j["size"] = s.Size;
  if (s.Duration != 0) j["duration"] = s.Duration;
  if (!s.Chapters.empty() && s.Chapters != "null") {
    auto c = base::parseJSON(s.Chapters);
    if (!c) return base::fail(base::Error::wrap("chapters", c.error()));
    j["chapters"] = std::move(*c);
  }
  if (!s.ChapterNames.empty()) {
    auto c = base::parseJSON(s.ChapterNames);
    if (!c) return base::fail(base::Error::wrap("chapter names", c.error()));
    j["chapter_names"] = std::move(*c);
  }
  return base::dumpJSONIndent(j, "", "  ");
}

std::optional<sourceInfo> readSourceInfo(std::string_view text) {
  auto j = base::parseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  sourceInfo s;
  base::readMember(*j, "source", s.Source);
  base::readMember(*j, "size", s.Size);
  base::readMember(*j, "duration", s.Duration);
  if (const base::Json* c = base::findMember(*j, "chapters"); c && !c->is_null()) s.Chapters = base::dumpJSON(*c);
  if (const base::Json* c = base::findMember(*j, "chapter_names"); c && !c->is_null())
    s.ChapterNames = base::dumpJSON(*c);
  return s;
}

// ---- Moving a media's files ----------------------------------------------------------------

namespace storednames_impl {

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

struct stemRowN {
  int64_t id = 0, store = 0;
  std::string kind, path, lang, codec, dynamic, origin, profile, info;
  int pass = 0, channels = 0;
  std::string extOrigin, extID, extPath;
};

struct mover {
  App& app;
  std::set<std::string>& owned;

  // Moves one stem file within its store; false when the folder or the rename failed (the
  // row then keeps its path).
  bool move(stemRowN& s, const std::string& storeDir, const std::string& to) {
    std::string from = base::joinPath(storeDir, s.path);
    std::string dest = base::joinPath(storeDir, to);
    if (!platform::makeDirs(base::dirName(dest))) return false;
    if (::rename(from.c_str(), dest.c_str()) != 0) return false;
    owned.erase(from);
    owned.insert(dest);
    db::bestEffort(app.DB->Exec("UPDATE stems SET path = ? WHERE id = ?", to, s.id));
    stemsMoved(app);
    s.path = to;
    removeEmptyDirs(base::dirName(from), base::joinPath(storeDir, "media"));
    return true;
  }
};

}  // namespace storednames_impl

bool isFingerprint(std::string_view fp) {
  if (fp.size() != 40) return false;
  for (char c : fp)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void removeEmptyDirs(const std::string& folder, const std::string& root) {
  std::string dir = base::cleanPath(folder);
  std::string top = base::cleanPath(root);
  while (dir.size() > top.size() && dir != top) {
    if (::rmdir(dir.c_str()) != 0) return;
    std::string up = base::dirName(dir);
    if (up == dir || up.empty()) return;
    dir = up;
  }
}

void canonicalize(App& app, int64_t mediaId) {
  using namespace storednames_impl;
  auto release = app.mediaLocks->lock(std::to_string(mediaId));
  if (!app.DB) return;
  db::DB& d = *app.DB;

  std::string fp, rel, chapters, chapterNames;
  double duration = 0;
  int64_t size = 0;
  if (!d.QueryRow("SELECT m.fp, COALESCE(m.rel_path, ''), m.duration, COALESCE(m.chapters, ''), "
                  "COALESCE(m.chapter_names, ''), f.size FROM media m JOIN source_files f ON f.fp = m.fp WHERE m.id = ?",
                  mediaId)
           .scan(fp, rel, duration, chapters, chapterNames, size))
    return;
  if (!isFingerprint(fp)) return;

  std::vector<stemRowN> stems;
  for (db::Rows& r : db::rowsOf(d,
                                "SELECT s.id, s.store_id, s.kind, s.path, COALESCE(s.lang, ''), COALESCE(s.codec, ''), "
                                "COALESCE(s.dynamic, ''), COALESCE(s.origin, ''), COALESCE(s.profile, ''), "
                                "COALESCE(s.info, '{}'), s.pass, COALESCE(s.channels, 0), COALESCE(e.origin, ''), "
                                "COALESCE(e.ext_id, ''), COALESCE(e.path, '') "
                                "FROM stems s LEFT JOIN external_subs e ON e.id = s.ext_sub WHERE s.media_id = ? ORDER BY s.id",
                                mediaId)) {
    stemRowN s;
    if (!r.scan(s.id, s.store, s.kind, s.path, s.lang, s.codec, s.dynamic, s.origin, s.profile, s.info, s.pass,
                s.channels, s.extOrigin, s.extID, s.extPath))
      continue;
    stems.push_back(std::move(s));
  }

  // The folder of each store involved, read once; empty when it cannot be read.
  std::map<int64_t, std::string> dirs;
  for (auto& s : stems) {
    if (dirs.count(s.store)) continue;
    std::string p;
    if (!d.QueryRow("SELECT path FROM stores WHERE id = ?", s.store).scan(p)) p.clear();
    dirs[s.store] = p;
  }

  std::set<std::string> owned;
  for (auto& s : stems)
    if (!dirs[s.store].empty()) owned.insert(base::joinPath(dirs[s.store], s.path));

  mover mv{app, owned};
  const std::string folder = "media/" + fp + "/";
  struct aside {
    stemRowN* stem;
    std::string target, dup;
  };
  std::vector<aside> asides;
  std::map<int64_t, std::set<std::string>> taken;  // names given in this run, per store

  for (auto& s : stems) {
    const std::string& storeDir = dirs[s.store];
    if (storeDir.empty()) continue;
    stemDesc desc;
    desc.Kind = s.kind;
    desc.Lang = s.lang;
    desc.Codec = s.codec;
    desc.Dynamic = s.dynamic;
    desc.Profile = s.profile;
    desc.Pass = s.pass;
    desc.Channels = s.channels;
    if (auto j = base::parseJSON(s.info)) from_json(*j, desc.Info);
    desc.Ext = extOf(s.path);
    if (s.origin == "external") {
      desc.ExtKey = extKeyOf(s.extOrigin, s.extID, s.extPath);
      if (s.extID.empty()) {
        // A key once given stays, whatever the file's path is now.
        if (auto cur = parseStemName(base::baseName(s.path)); cur && !cur->ExtKey.empty()) desc.ExtKey = cur->ExtKey;
      }
    }
    if (s.kind == "original") desc.Codec = desc.Info.SrcCodec.empty() ? s.codec : desc.Info.SrcCodec;

    std::string wanted = desc.name();
    std::string stemOf = wanted.substr(0, wanted.size() - desc.Ext.size() - 1);
    std::string dupName = fmt::format("{}.dup{}.{}", stemOf, s.id, desc.Ext);
    std::string use = taken[s.store].count(wanted) ? dupName : wanted;
    taken[s.store].insert(use);

    std::string target = folder + use;
    if (target == s.path) continue;
    std::string full = base::joinPath(storeDir, target);
    if (exists(full) && !owned.count(full)) {
      // Somebody else's file holds the name: never overwritten.
      std::string dupTarget = folder + dupName;
      if (dupTarget == s.path || exists(base::joinPath(storeDir, dupTarget))) continue;
      mv.move(s, storeDir, dupTarget);
      continue;
    }
    if (exists(full)) {
      // Another stem of this media still holds the name: step aside until it has moved.
      std::string asideName = fmt::format("{}.moving{}.{}", folder, s.id, desc.Ext);
      if (s.path == asideName || mv.move(s, storeDir, asideName)) asides.push_back({&s, target, folder + dupName});
      continue;
    }
    mv.move(s, storeDir, target);
  }

  for (auto& a : asides) {
    const std::string& storeDir = dirs[a.stem->store];
    for (const std::string& to : {a.target, a.dup}) {
      if (exists(base::joinPath(storeDir, to))) continue;
      mv.move(*a.stem, storeDir, to);
      break;
    }
  }

  sourceInfo si{rel, size, duration, chapters, chapterNames};
  auto text = sourceInfoJSON(si);
  if (!text) return;
  std::set<std::string> written;
  for (auto& [id, dir] : dirs) {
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

void settleLayout(App& app) {
  if (!app.DB) return;
  auto ids = db::queryCol<int64_t>(*app.DB,
                                   "SELECT DISTINCT s.media_id FROM stems s JOIN media m ON m.id = s.media_id "
                                   "WHERE substr(s.path, 1, length(m.fp) + 7) <> 'media/' || m.fp || '/' "
                                   "OR length(s.path) - length(replace(s.path, '/', '')) >= 3");
  for (int64_t id : ids) canonicalize(app, id);
}

}  // namespace brindel::server
