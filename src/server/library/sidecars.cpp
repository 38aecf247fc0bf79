/*
 * Matches subtitle files to videos by name alone and records them as external_subs rows.
 * readSidecars loads the recorded rows and the dropped keys, SidecarIndex lists a folder when it
 * is first asked for and gives a video's candidates, and sidecarsOf reads language and flags from
 * the rest of each name and writes only what differs from the known rows. The known map is changed
 * along with the database, so one map can serve a whole walk without being read again.
 */
#include "server/library/sidecars.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/fspath.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unicode.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "lang/lang.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/jobs/queue.h"
#include "server/library/hooks.h"
#include "server/library/storednames.h"

namespace brindel::server {

namespace sidecars_impl {

// The extension of a name from its last "." (after the last separator), lower-cased.
std::string extOf(std::string_view name) {
  name = base::baseName(name);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : base::toLower(name.substr(dot));
}

// The file name without its extension.
std::string stemOf(std::string_view path) {
  std::string_view name = base::baseName(path);
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// "/films/a.mkv" gives "/films", "/a.mkv" gives "/", and a name without a separator gives the
// empty text.
std::string parentOf(std::string_view path) {
  size_t s = path.rfind('/');
  if (s == std::string_view::npos) return "";
  return std::string(s == 0 ? std::string_view("/") : path.substr(0, s));
}

// Tried only when lang::known refuses a token. Tokens arrive lower-cased and are compared whole,
// so a word added here must be lower-case, with a second entry for a spelling without accents.
struct LanguageWord {
  std::string_view word, code;
};
constexpr LanguageWord kLanguageWords[] = {
    {"french", "fr"},  {"francais", "fr"}, {"français", "fr"}, {"english", "en"},
    {"anglais", "en"}, {"german", "de"},   {"deutsch", "de"},  {"spanish", "es"},
    {"espanol", "es"}, {"italian", "it"},  {"japanese", "ja"}, {"portuguese", "pt"},
};

bool isOneOf(std::string_view t, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), t) != list.end();
}

}  // namespace sidecars_impl

const std::vector<std::string>& subtitleExtensions() {
  static const std::vector<std::string> exts = {".srt", ".ass", ".ssa", ".vtt", ".sup"};
  return exts;
}

bool isSubtitleName(std::string_view name) {
  std::string ext = sidecars_impl::extOf(name);
  const auto& v = subtitleExtensions();
  return std::find(v.begin(), v.end(), ext) != v.end();
}

bool isRegion(std::string_view t) {
  auto all = [&](auto pred) { return std::all_of(t.begin(), t.end(), pred); };
  // "cc" and "hi" are left to the flags: "en-hi" gives English with the hearing-impaired flag, not
  // a region.
  if (t.size() == 2 && all([](char c) { return c >= 'a' && c <= 'z'; })) return t != "cc" && t != "hi";
  return t.size() == 3 && all([](char c) { return c >= '0' && c <= '9'; });
}

// ".fr-CA.forced" is lower-cased and cut into the fields "fr-ca" and "forced"; the first gives the
// language from "fr-ca", the second the forced flag. Unknown tokens are passed over, and when
// several languages are named the last one stays.
SubFlags sidecarFlags(std::string_view rest) {
  using namespace sidecars_impl;
  SubFlags out;
  const std::string lower = base::lowerText(rest);
  // Fields at ".", "_" and " " (runs give no empty field), each cut into tokens at "-".
  std::vector<std::vector<std::string>> fields;
  std::string cur;
  auto endField = [&] {
    if (cur.empty()) return;
    fields.push_back(base::split(cur, "-"));
    cur.clear();
  };
  for (char c : lower) {
    if (c == '.' || c == '_' || c == ' ')
      endField();
    else
      cur += c;
  }
  // The last field has no separator after it; without this call the "forced" of ".fr.forced" would
  // be lost.
  endField();
  for (const auto& tokens : fields) {
    for (size_t i = 0; i < tokens.size(); ++i) {
      const std::string& t = tokens[i];
      if (t.empty()) continue;
      // The flags are tested before the languages, so "hi", also the code of Hindi, is read as
      // hearing-impaired.
      if (isOneOf(t, {"cc", "hi", "sdh"})) {
        out.sdh = true;
      } else if (isOneOf(t, {"force", "forced", "forces", "forcé", "forcés"})) {
        out.forced = true;
      } else if (lang::known(t)) {
        std::string code = t;
        // Moving i past the region keeps it from being tried as a language of its own, which could
        // replace the one set here.
        if (i + 1 < tokens.size() && isRegion(tokens[i + 1])) code += "-" + tokens[++i];
        out.lang = lang::normalize(code, rest);
      } else {
        for (const auto& w : kLanguageWords)
          if (t == w.word) out.lang = std::string(w.code);
      }
    }
  }
  return out;
}

std::string likeEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // "50%_a" becomes "50\%\_a". The escape character is itself escaped, or a backslash in a
    // folder's name would change the meaning of the character after it.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::pair<KnownSidecars, DroppedKeys> readSidecars(App& app, const std::string& folder) {
  KnownSidecars known;
  DroppedKeys dropped;
  // The closing separator keeps "/films2" out when the folder is "/films"; "/" already ends with
  // one and is not doubled.
  std::string under = folder.ends_with('/') ? folder : folder + "/";
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT fp, path, lang, forced, sdh, lang_named, forced_named FROM external_subs "
                                "WHERE path LIKE ? ESCAPE '\\'",
                                likeEscape(under) + "%")) {
    std::string fp, path;
    KnownSidecar k;
    if (!r.scan(fp, path, k.lang, k.forced, k.sdh, k.named, k.forcedNamed)) continue;
    known[{fp, path}] = k;
  }
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT fp, key FROM subs_dropped")) {
    std::string fp, key;
    if (r.scan(fp, key)) dropped[fp].insert(key);
  }
  return {std::move(known), std::move(dropped)};
}

// Looks for the first key not before "/f/" instead of the one after "/f", because a neighbour such
// as "/f-old" sorts between the two and would hide a real subfolder.
bool SidecarIndex::hasSubfolders(const std::string& dir) const {
  const std::string under = dir + "/";
  auto below = folders_.lower_bound(under);
  return below != folders_.end() && below->first.starts_with(under);
}

// Null when the walk did not meet the folder. The pointer stays good while other folders are
// added, since a std::map does not move its entries; candidates relies on this when it keeps the
// video's own listing and asks for the subtitle folders.
const SidecarIndex::Listing* SidecarIndex::of(const std::string& dir) {
  using namespace sidecars_impl;
  if (auto it = cache_.find(dir); it != cache_.end()) return &it->second;
  auto f = folders_.find(dir);
  if (f == folders_.end()) return nullptr;
  Listing& l = cache_[dir];
  l.paths = &f->second;
  l.subfolders = hasSubfolders(dir);
  for (size_t i = 0; i < l.paths->size(); ++i) {
    const std::string& p = (*l.paths)[i];
    if (isSubtitleName(p)) l.subs.emplace_back(stemOf(p), i);
    else if (isVideoName(p)) {
      l.videoStems.push_back(stemOf(p));
      l.videoPaths.push_back(p);
    }
  }
  // Sorted by name so that candidates can search a range; the position stored beside each name
  // leads back to the path and to the listing's order.
  std::sort(l.subs.begin(), l.subs.end());
  std::sort(l.videoStems.begin(), l.videoStems.end());
  std::sort(l.videoPaths.begin(), l.videoPaths.end());
  return &l;
}

// With Film.mkv, Film 2.mkv, Film.fr.srt and Film 2.fr.srt in one folder, both subtitle names
// begin with "Film", but "Film 2.fr" also begins with the longer "Film 2", so Film.mkv gets only
// Film.fr.srt.
std::vector<std::string> SidecarIndex::candidates(std::string_view pathv) {
  using namespace sidecars_impl;
  const std::string path(pathv);
  const std::string folder = parentOf(path);
  const std::string stem = stemOf(path);
  const Listing* here = of(folder);

  // Another video of the folder whose longer name also begins a subtitle's name takes it.
  // Those names begin with the video's own, so only that range of the sorted names is read.
  auto follows = [&](std::string_view name) {
    if (!name.starts_with(stem)) return false;
    if (!here) return true;
    // upper_bound steps over names equal to the video's own, so Film.mkv and Film.mp4 do not shut
    // each other out and both get Film.srt.
    for (auto o = std::upper_bound(here->videoStems.begin(), here->videoStems.end(), stem);
         o != here->videoStems.end() && o->starts_with(stem); ++o)
      if (name.starts_with(*o)) return false;
    return true;
  };
  // The subtitle files of a listing whose name begins with the video's, in listing order.
  auto beginning = [&](const Listing& l, bool all) {
    std::vector<size_t> at;
    // Position 0 makes the smallest pair with this name, so a subtitle named exactly as the video
    // is inside the range.
    auto from = all ? l.subs.begin() : std::lower_bound(l.subs.begin(), l.subs.end(), std::pair<std::string, size_t>(stem, 0));
    for (auto s = from; s != l.subs.end() && (all || s->first.starts_with(stem)); ++s)
      if (all || follows(s->first)) at.push_back(s->second);
    std::sort(at.begin(), at.end());
    return at;
  };

  std::vector<std::string> out;
  auto take = [&](const std::string& p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  if (here)
    for (size_t i : beginning(*here, false)) take((*here->paths)[i]);
  // The subtitle folders beside the video, when the walk met any folder below its own.
  if (!(here ? here->subfolders : hasSubfolders(folder))) return out;
  // Zero means the video is alone, and then files such as "2_English.srt" in a subtitle folder are
  // its own whatever their names. The video is subtracted only if it is listed, so one that is
  // missing from the listing does not hide another.
  size_t otherVideos = 0;
  if (here)
    otherVideos = here->videoPaths.size() -
                  (std::binary_search(here->videoPaths.begin(), here->videoPaths.end(), path) ? 1 : 0);
  for (const char* sub : {"Subs", "subs", "Subtitles", "subtitles"}) {
    const std::string dir = folder + "/" + sub;
    if (const Listing* l = of(dir))
      for (size_t i : beginning(*l, otherVideos == 0)) take((*l->paths)[i]);
    // In "Subs/Film/" the folder's name already ties the files to the video, so their own names
    // are not compared.
    if (auto f = folders_.find(dir + "/" + stem); f != folders_.end())
      for (const auto& p : f->second)
        if (isSubtitleName(p)) take(p);
  }
  return out;
}

void sidecarsOf(App& app, std::string_view fp, std::string_view path, const FolderFiles& folders, KnownSidecars& known,
                const DroppedKeys& dropped) {
  SidecarIndex index(folders);
  sidecarsOf(app, fp, path, index, known, dropped);
}

// Can be repeated on the same video: dropped files are passed over, unchanged rows are not
// written, and known ends up holding what was stored.
void sidecarsOf(App& app, std::string_view fpv, std::string_view pathv, SidecarIndex& index, KnownSidecars& known,
                const DroppedKeys& dropped) {
  using namespace sidecars_impl;
  const std::string fp(fpv), path(pathv);
  const std::string stem = stemOf(path);
  const std::vector<std::string> candidates = index.candidates(path);
  if (candidates.empty()) return;

  const std::set<std::string>* droppedHere = nullptr;
  if (auto it = dropped.find(fp); it != dropped.end()) droppedHere = &it->second;
  const int64_t now = jobNow(app);
  int fresh = 0;
  for (const auto& sub : candidates) {
    if (droppedHere && droppedHere->count(extKeyOf("file", "", sub))) continue;
    std::string rest = stemOf(sub);
    // A file from a subtitle folder need not begin with the video's name; its whole name is then
    // read, so "2_English" still gives "en".
    if (rest.starts_with(stem)) rest = rest.substr(stem.size());
    SubFlags f = sidecarFlags(rest);
    auto k = known.find({fp, sub});
    if (k != known.end()) {
      // Values set by hand replace those read from the name before the comparison, so they neither
      // count as a change nor get overwritten by the update below.
      if (k->second.forcedNamed) f.forced = k->second.forced;
      if (k->second.named) f.lang = k->second.lang;
      if (f.lang == k->second.lang && f.forced == k->second.forced && f.sdh == k->second.sdh) continue;
    }
    auto w = app.db->exec(
        "INSERT INTO external_subs(fp, origin, path, lang, forced, sdh, added_at) VALUES (?, 'file', ?, ?, ?, ?, ?) "
        "ON CONFLICT(fp, path) DO UPDATE SET lang = excluded.lang, forced = excluded.forced, sdh = excluded.sdh",
        fp, sub, f.lang, f.forced, f.sdh, now);
    if (!w) {
      // known is left as it was, so a later call with the same map still sees a difference and
      // tries the write again.
      db::bestEffort(w);
      continue;
    }
    if (k == known.end()) {
      // Only rows that were not known count; a changed flag or language alone does not ask for a
      // new attachment.
      ++fresh;
      known[{fp, sub}] = KnownSidecar{f.lang, f.forced, f.sdh, false, false};
    } else {
      k->second.lang = f.lang;
      k->second.forced = f.forced;
      k->second.sdh = f.sdh;
    }
  }
  if (fresh == 0) return;
  // A media already encoded takes its new subtitle files in.
  int64_t media = 0;
  // An App without the change hooks (a bare one) has no one to take them in.
  const auto* takeIn = app.hooks ? &hooksOf(app).seams.takeSidecars : nullptr;
  if (takeIn && *takeIn && app.db->queryRow("SELECT id FROM media WHERE fp = ? AND passes_done >= 1", fp).scan(media))
    (*takeIn)(app, media);
}

}  // namespace brindel::server
