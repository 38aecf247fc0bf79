/*
 * Loads the indexer rows, works out which Torznab addresses each one stands for, fetches releases
 * from them, checks that they answer, and masks secrets in addresses and messages. A Prowlarr row
 * is reached through its stored sub-indexers: checkIndexer reads them over the network and writes
 * them to the row, and endpoints later builds addresses from that list alone, so an unchecked
 * Prowlarr has none. Requests to several endpoints run at once, each writing its own slot, which
 * keeps results in order without a lock. The record and its row change together at the end of a
 * check. The masking half pairs shownURL with givenURL, which restores what the first one hid.
 */
#include "server/indexers/indexers.h"

#include "base/jsonfields.h"
#include <algorithm>
#include <cctype>
#include <map>

#include "base/httpclient.h"
#include "base/json.h"
#include "base/taskgroup.h"
#include "base/text.h"
#include "base/url.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "lang/lang.h"
#include "server/admin/checks.h"
#include "server/admin/seams.h"
#include "server/core/app.h"
#include "server/indexers/detail/state.h"
#include "server/indexers/releases.h"
#include "server/indexers/install.h"
#include "server/indexers/measure.h"
#include "server/indexers/replace.h"
#include "server/indexers/verdict.h"
#include "server/jobs/model.h"

namespace brindel::server {

namespace {

// Runs fn(i) for i in [0, n), each in a task of its own, all at once; returns when all ended.
void eachAtOnce(size_t n, const std::function<void(size_t)>& fn) {
  // A single call runs on the caller's own thread and needs no task group.
  if (n == 1) return fn(0);
  base::TaskGroup tasks;
  // The index is captured by value because the loop goes on changing it; fn can be captured by
  // reference only because this function outlives every task.
  for (size_t i = 0; i < n; ++i) tasks.go("indexer endpoint", [&fn, i] { fn(i); });
  // A wait that times out is simply repeated: returning earlier would leave tasks holding
  // references to the caller's locals.
  while (!tasks.waitFor(std::chrono::hours(1))) {
  }
}

std::string trimSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// The names of a Prowlarr's indexers with their languages.
std::map<std::string, std::string> namesAndLangs(const std::vector<SubIndexer>& subs) {
  // Keyed by name, so two lists holding the same indexers in another order compare equal.
  // Capabilities are left out on purpose of the comparison in checkIndexer: a change in them alone
  // does not count.
  std::map<std::string, std::string> out;
  for (const auto& s : subs) out[s.name] = s.lang;
  return out;
}

// Reports whether the indexer answered. A filled seam replaces the default entirely, and it is
// called before checkIndexer writes the new error, so it can still read the old one from the
// record. On success checkIndexer leaves the clearing of ix.error to this call.
void answered(App& app, Indexer& ix, const std::optional<base::Error>& failure) {
  if (auto& fn = indexerSeams(app).answered) return fn(app, ix, failure);
  ix.error = failure ? failure->message() : "";
}

}  // namespace

// ---- state ----

IndexersState& indexersOf(App& app) { return *app.indexers; }
IndexerSeams& indexerSeams(App& app) { return app.indexers->seams; }
ReplaceSeams& replaceSeams(App& app) { return app.indexers->replace; }

// ---- records ----

namespace {
// Used for writing only; from_json reads the same keys by hand so that it can check each type.
constexpr base::Fields kSubIndexer{
    base::field("id", &SubIndexer::id),
    base::field("name", &SubIndexer::name),
    base::field("caps", &SubIndexer::caps),
    base::omitEmpty("lang", &SubIndexer::lang)};
}  // namespace

void to_json(base::Json& j, const SubIndexer& s) { kSubIndexer.write(j, s); }

// A missing key or one of the wrong type leaves the field at its default instead of throwing, so
// one odd value in a stored row does not stop the rest from loading.
void from_json(const base::Json& j, SubIndexer& s) {
  if (!j.is_object()) return;
  if (auto it = j.find("id"); it != j.end() && it->is_number_integer()) s.id = it->get<int>();
  if (auto it = j.find("name"); it != j.end() && it->is_string()) s.name = it->get<std::string>();
  if (auto it = j.find("caps"); it != j.end()) from_json(*it, s.caps);
  if (auto it = j.find("lang"); it != j.end() && it->is_string()) s.lang = it->get<std::string>();
}

void to_json(base::Json& j, const Indexer& ix) {
  j = base::Json::object();
  j["id"] = ix.id;
  j["kind"] = ix.kind;
  j["name"] = ix.name;
  // The address leaves with its secret parameters masked, and the key is represented by has_key
  // alone. When the masked address comes back from a form, givenURL puts the values back.
  j["url"] = shownURL(ix.url);
  j["has_key"] = ix.hasKey;
  j["enabled"] = ix.enabled;
  j["caps"] = ix.caps;
  if (!ix.error.empty()) j["error"] = ix.error;
  if (ix.checkedAt != 0) j["checked_at"] = ix.checkedAt;
  j["lang"] = ix.lang;
  if (!ix.subs.empty()) j["subs"] = ix.subs;
}

// ---- rows and endpoints ----

std::vector<Indexer> loadIndexers(App& app, bool enabledOnly) {
  // COALESCE gives the check's error precedence over the feed's and turns NULL into values that
  // scan can store. It passes over NULL but not over an empty string, which is why a successful
  // check sets error to NULL.
  std::string sql =
      "SELECT id, kind, name, url, api_key, enabled, caps, subs, COALESCE(error, rss_error, ''), "
      "COALESCE(checked_at, 0), lang FROM indexers";
  if (enabledOnly) sql += " WHERE enabled";
  sql += " ORDER BY id";
  std::vector<Indexer> out;
  for (db::Rows& r : db::rowsOf(*app.db, sql)) {
    Indexer ix;
    std::string caps, subs;
    // A row that cannot be read is skipped and the others still load.
    if (!r.scan(ix.id, ix.kind, ix.name, ix.url, ix.key, ix.enabled, caps, subs, ix.error, ix.checkedAt, ix.lang))
      continue;
    // Text that does not parse leaves the default capabilities; below, anything but a JSON array
    // leaves the list of sub-indexers empty.
    if (auto j = base::parseJSON(caps)) from_json(*j, ix.caps);
    if (auto j = base::parseJSON(subs); j && j->is_array())
      for (const auto& e : *j) {
        SubIndexer s;
        from_json(e, s);
        ix.subs.push_back(std::move(s));
      }
    ix.hasKey = !ix.key.empty();
    out.push_back(std::move(ix));
  }
  return out;
}

std::vector<Indexer> endpoints(const Indexer& ix) {
  if (ix.kind == "rss") return {};
  // A plain indexer is its own single endpoint, with via left empty.
  if (ix.kind != "prowlarr") return {ix};
  std::vector<Indexer> out;
  const std::string root = trimSlashes(ix.url);
  for (const auto& s : ix.subs) {
    Indexer e;
    // The endpoint keeps the row's id, name and key, while capabilities and language come from the
    // sub-indexer; via is what tells endpoints of one Prowlarr apart.
    e.id = ix.id;
    e.kind = "torznab";
    e.name = ix.name;
    e.via = s.name;
    e.url = fmt::format("{}/{}/api", root, s.id);
    e.key = ix.key;
    e.hasKey = ix.hasKey;
    e.caps = s.caps;
    e.lang = s.lang;
    e.enabled = true;
    out.push_back(std::move(e));
  }
  return out;
}

// ---- Prowlarr ----

base::Result<std::vector<ProwlarrEntry>> prowlarrList(std::string_view body) {
  auto list = base::parseJSON(body);
  if (!list) return base::fail(list.error());
  if (!list->is_array()) return base::fail(base::ErrorKind::Invalid, "not a list");
  std::vector<ProwlarrEntry> out;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    auto enable = e.find("enable");
    auto protocol = e.find("protocol");
    auto id = e.find("id");
    // An entry counts only when "enable" is present and is the boolean true; a missing flag drops
    // it just as false does.
    if (enable == e.end() || !enable->is_boolean() || !enable->get<bool>()) continue;
    if (protocol == e.end() || !protocol->is_string() || protocol->get<std::string>() != "torrent") continue;
    // Without an id no endpoint address can be built.
    if (id == e.end() || !id->is_number_integer()) continue;
    ProwlarrEntry t;
    // Clamped before narrowing, so an oversized id such as 3000000000 becomes 2147483647 instead
    // of wrapping to a negative number.
    t.id = static_cast<int>(std::clamp<int64_t>(id->get<int64_t>(), INT32_MIN, INT32_MAX));
    if (auto n = e.find("name"); n != e.end() && n->is_string()) t.name = n->get<std::string>();
    if (auto l = e.find("language"); l != e.end() && l->is_string()) t.language = l->get<std::string>();
    out.push_back(std::move(t));
  }
  return out;
}

// Works in two rounds: one request for the list, then one capabilities request per listed indexer,
// all at once. Only the first round can fail the call. An indexer whose capabilities do not come
// or do not parse is left out, so a successful result may be empty.
base::Result<std::vector<SubIndexer>> prowlarrIndexers(App& app, const base::Context& ctx, const Indexer& ix) {
  const std::string root = trimSlashes(ix.url);
  auto u = base::parseURL(root);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
    return base::fail(http::errStatus(400, "a Prowlarr's address starts with http:// or https://"));
  // A copy of the shared client settings, so the timeout and redirect limit apply here while the
  // address and headers set below stay with this request.
  base::HttpRequest req = indexersOf(app).client;
  req.url = root + "/api/v1/indexer";
  req.shownURL = req.url.substr(0, req.url.find('?'));
  req.ctx = ctx;
  // Sent even when empty ("Name;" is how the client sends a header without a value).
  req.headers.push_back(ix.key.empty() ? std::string("X-Api-Key;") : "X-Api-Key: " + ix.key);
  auto resp = base::httpDo(req);
  if (!resp) return base::fail(base::Error::wrap(ix.name, noQuery(resp.error())));
  if (resp->status == 401) return base::failf("{}: its API key is refused", ix.name);
  if (resp->status != 200) return base::failf("{}: HTTP {} (a Prowlarr's address: http://host:9696)", ix.name, resp->status);
  auto torrents = prowlarrList(resp->body);
  if (!torrents) return base::failf("{}: not Prowlarr's answer ({})", ix.name, torrents.error().message());
  // One slot per entry, sized before the tasks start. Each task writes its own index only, and a
  // slot left empty marks an indexer that failed.
  std::vector<std::optional<SubIndexer>> slots(torrents->size());
  eachAtOnce(torrents->size(), [&](size_t i) {
    Indexer one;
    one.name = ix.name;
    const ProwlarrEntry& entry = (*torrents)[i];
    one.url = fmt::format("{}/{}/api", root, entry.id);
    one.key = ix.key;
    auto body = torznabGet(app, ctx, one, TorznabParams{{"t", "caps"}});
    if (!body) return;
    auto caps = parseTorznabCaps(*body);
    if (!caps) return;
    slots[i] = SubIndexer{entry.id, entry.name, std::move(*caps), lang::base(entry.language)};
  });
  // Closing the gaps in index order keeps Prowlarr's order, whichever request ended first.
  std::vector<SubIndexer> out;
  for (auto& s : slots)
    if (s) out.push_back(std::move(*s));
  return out;
}

// ---- latest releases ----

base::Result<std::vector<TorznabItem>> latestOf(App& app, const base::Context& ctx, const Indexer& ix) {
  // A feed has no endpoints, so going on would give an empty list; its items are read from the row
  // itself.
  if (ix.kind == "rss") return torznabItems(app, ctx, ix, std::nullopt);
  auto eps = endpoints(ix);
  // Each slot starts as a successful empty list because a Result needs a value before its task
  // assigns one.
  std::vector<base::Result<std::vector<TorznabItem>>> slots(eps.size(), std::vector<TorznabItem>{});
  eachAtOnce(eps.size(), [&](size_t i) { slots[i] = indexerLatest(app, ctx, eps[i]); });
  std::vector<TorznabItem> items;
  std::vector<base::Error> failures;
  for (auto& s : slots) {
    if (!s) {
      failures.push_back(s.error());
      continue;
    }
    for (auto& it : *s) items.push_back(std::move(it));
  }
  // Releases from one endpoint outweigh the failures of others, which are dropped here. An indexer
  // without endpoints also ends here, with an empty list and no error.
  if (!items.empty() || failures.empty()) return items;
  // One failure as it is; several joined, of their kind when they share one, so that a
  // deadline or an unreachable address still reads as one.
  if (failures.size() == 1) return base::fail(std::move(failures.front()));
  std::vector<std::string> texts;
  base::ErrorKind kind = failures.front().kind();
  for (const auto& e : failures) {
    texts.push_back(e.message());
    // Once Other, the kind stays so: a later failure either differs again or is Other itself.
    if (e.kind() != kind) kind = base::ErrorKind::Other;
  }
  return base::fail(base::Error(kind, base::join(texts, "\n")));
}

// ---- checks ----

std::optional<base::Error> checkIndexer(App& app, const base::Context& ctx, Indexer& ix) {
  // Taken before ix.subs is replaced, to decide at the end whether kept releases need judging
  // again.
  const auto before = namesAndLangs(ix.subs);
  std::optional<base::Error> failure;
  // The check works on copies. A failed one returns before they are assigned, so the record and
  // the row keep the capabilities and sub-indexers last read.
  IndexerCaps caps = ix.caps;
  std::vector<SubIndexer> subs = ix.subs;
  if (ix.kind == "prowlarr") {
    auto read = prowlarrIndexers(app, ctx, ix);
    subs = read ? std::move(*read) : std::vector<SubIndexer>{};
    // A list that was read but left no usable indexer also counts as a failure, since searches
    // would have nowhere to go.
    if (!read) failure = read.error();
    else if (subs.empty()) failure = base::Error(fmt::format("{}: no torrent indexer enabled in Prowlarr", ix.name));
  } else if (ix.kind == "rss") {
    auto items = torznabItems(app, ctx, ix, std::nullopt);
    if (!items) failure = items.error();
    else {
      // A feed has no capabilities to ask for; only the number of items it gave is recorded.
      caps = IndexerCaps{};
      caps.items = static_cast<int>(items->size());
    }
  } else {
    auto body = torznabGet(app, ctx, ix, TorznabParams{{"t", "caps"}});
    if (!body) {
      failure = body.error();
    } else {
      auto read = parseTorznabCaps(*body);
      caps = read ? std::move(*read) : IndexerCaps{};
      if (!read) failure = read.error();
    }
  }
  // Read once, after the requests, so that the row and the record carry the same time.
  const int64_t now = jobNow(app);
  if (failure) {
    const std::string why = indexerWhy(ix, *failure);
    // A failure to store is not returned, because the caller needs the indexer's own failure. The
    // statement leaves caps and subs alone.
    db::bestEffort(app.db->exec("UPDATE indexers SET error = ?, checked_at = ? WHERE id = ?", why, now, ix.id));
    answered(app, ix, failure);
    // Set after answered, whose default writes the raw message into the same field; the masked
    // reason must be what remains.
    ix.error = why;
    ix.checkedAt = now;
    return failure;
  }
  answered(app, ix, std::nullopt);
  ix.caps = caps;
  // For other kinds the list stays as it was loaded and is written back unchanged.
  if (ix.kind == "prowlarr") ix.subs = subs;
  auto stored = app.db->exec("UPDATE indexers SET caps = ?, subs = ?, error = NULL, checked_at = ? WHERE id = ?",
                             db::jsonString(ix.caps), db::jsonString(ix.subs), now, ix.id);
  // When the row cannot be written the check itself reports an error, and neither the check time
  // nor the re-judging follows.
  if (!stored) return stored.error();
  ix.checkedAt = now;
  // Runs after the update because the seam receives only the row's id, not the new list.
  if (namesAndLangs(ix.subs) != before)
    if (auto& rejudge = indexerSeams(app).rejudge) rejudge(app, ix.id);
  return std::nullopt;
}

// ---- masking ----

bool secretParam(std::string_view name) {
  // The whole name must match, whatever its case: "ApiKey" is a secret, "mykey" is not.
  const std::string l = base::toLower(name);
  return l == "passkey" || l == "apikey" || l == "api_key" || l == "key" || l == "token";
}

std::string shownURL(std::string_view address) {
  auto q = address.find('?');
  if (q == std::string_view::npos) return std::string(address);
  std::vector<std::string> pieces = base::split(address.substr(q + 1), "&");
  // Only the value is replaced, so "?t=search&apikey=abc" keeps its order, its names and the value
  // of t. A piece without "=" is kept as it stands.
  for (auto& p : pieces) {
    auto eq = p.find('=');
    if (eq != std::string::npos && secretParam(std::string_view(p).substr(0, eq)))
      p = p.substr(0, eq + 1) + std::string(kMask);
  }
  return std::string(address.substr(0, q + 1)) + base::join(pieces, "&");
}

namespace {

// The cast matters in these helpers: the character functions are undefined for negative values,
// which bytes of UTF-8 text can be where char is signed.
bool schemeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }
bool paramChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }
// Where an address or a parameter's value ends in a text.
bool endsWord(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// The addresses of the text cut to their scheme and host, or with keepPath only without
// their user.
std::string withoutAddresses(std::string_view text, bool keepPath) {
  std::string out;
  size_t i = 0;
  for (;;) {
    const size_t sep = text.find("://", i);
    if (sep == std::string_view::npos) break;
    // Walks back over scheme characters, but not into text already handled, then forward to the
    // first letter, since a scheme starts with one. Reaching sep again means there is no scheme.
    size_t s = sep;
    while (s > i && schemeChar(text[s - 1])) --s;
    while (s < sep && !std::isalpha(static_cast<unsigned char>(text[s]))) ++s;
    size_t end = sep + 3;
    while (end < text.size() && !endsWord(text[end])) ++end;
    // Punctuation after an address belongs to the sentence.
    while (end > sep + 3 && std::string_view(".,;:!?)]}").find(text[end - 1]) != std::string_view::npos) --end;
    if (s == sep) {  // "://" without a scheme: kept as it stands
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    size_t hostEnd = sep + 3;
    while (hostEnd < end && std::string_view("/?#").find(text[hostEnd]) == std::string_view::npos) ++hostEnd;
    // The user part ends at the last "@" before the path, so a password that itself holds "@" goes
    // whole: "u:p@x@host:80" becomes "host:80".
    std::string_view host = text.substr(sep + 3, hostEnd - sep - 3);
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    out.append(text.substr(i, sep + 3 - i));
    out.append(host);
    const std::string_view rest = text.substr(hostEnd, end - hostEnd);
    if (rest == "/" || keepPath) out.append(rest);
    else if (!rest.empty()) out.append("/").append(kMask);
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

// The text with its addresses cut (withoutAddresses) and every secret parameter's value
// masked, in an address's query or outside one.
std::string maskedText(std::string_view text, bool keepPath) {
  // Addresses are cut first. With keepPath their queries survive that step, and the loop below
  // masks the secrets in them.
  const std::string cut = withoutAddresses(text, keepPath);
  std::string out;
  size_t i = 0;
  for (size_t eq = cut.find('='); eq != std::string::npos; eq = cut.find('=', eq + 1)) {
    size_t name = eq;
    while (name > i && paramChar(cut[name - 1])) --name;
    // Nothing is copied on this path: i stays behind, and the next append or the final one picks
    // the text up.
    if (name == eq || !secretParam(std::string_view(cut).substr(name, eq - name))) continue;
    size_t end = eq + 1;
    while (end < cut.size() && cut[end] != '&' && !endsWord(cut[end])) ++end;
    out.append(cut, i, eq + 1 - i).append(kMask);
    i = end;
    // The search resumes at the end of the value, so "=" signs inside it, as in "token=ab==", are
    // not taken for new parameters.
    eq = end - 1;
  }
  out.append(cut, i, std::string::npos);
  return out;
}

}  // namespace

std::string shownText(std::string_view text) { return maskedText(text, false); }

std::string shownIndexerText(std::string_view text) { return maskedText(text, true); }

std::string withoutName(std::string_view name, std::string_view text) {
  // With an empty name the prefix would be a bare ": ", which would be cut from lines that merely
  // begin so.
  if (name.empty()) return std::string(text);
  const std::string prefix = std::string(name) + ": ";
  // Done line by line because latestOf joins several failures with line breaks, each possibly
  // carrying the name.
  std::vector<std::string> lines = base::split(text, "\n");
  for (std::string& line : lines)
    if (line.starts_with(prefix)) line.erase(0, prefix.size());
  return base::join(lines, "\n");
}

std::string indexerWhy(const Indexer& ix, const base::Error& failure) {
  // Behind the failure, so that checkWhy still reads its kinds along the chain.
  const base::Error named = base::Error::behind(withoutName(ix.name, failure.message()), failure, failure.kind());
  return shownIndexerText(checkWhy(ix.name, named));
}

base::Result<std::string> givenURL(std::string_view typed, std::string_view stored) {
  auto q = typed.find('?');
  // An address typed without a mask in its query is taken as given, even for another host; nothing
  // stored flows into it.
  if (q == std::string_view::npos || typed.substr(q + 1).find(kMask) == std::string_view::npos)
    return std::string(typed);
  // Restoring the value here would send the stored key to a different server.
  if (hostOf(typed) != hostOf(stored))
    return base::fail(http::errStatus(400, "this address leads to another server: type its key again"));
  // The stored parameters by name; a repeated name keeps its last value, and one without "=" an
  // empty value.
  std::map<std::string, std::string> kept;
  if (auto sq = stored.find('?'); sq != std::string_view::npos)
    for (const auto& p : base::split(stored.substr(sq + 1), "&")) {
      auto eq = p.find('=');
      kept[p.substr(0, eq)] = eq == std::string::npos ? "" : p.substr(eq + 1);
    }
  std::vector<std::string> pieces = base::split(typed.substr(q + 1), "&");
  for (auto& p : pieces) {
    auto eq = p.find('=');
    // Only a value that is exactly the mask is restored. With "apikey=abc" stored, typing the mask
    // for apikey and adding "cat=5" gives "apikey=abc&cat=5".
    if (eq == std::string::npos || std::string_view(p).substr(eq + 1) != kMask) continue;
    const std::string name = p.substr(0, eq);
    auto it = kept.find(name);
    // A masked parameter the stored address does not have becomes empty, so the bullets themselves
    // are never saved as a key.
    p = name + "=" + (it == kept.end() ? "" : it->second);
  }
  return std::string(typed.substr(0, q + 1)) + base::join(pieces, "&");
}

}  // namespace brindel::server
