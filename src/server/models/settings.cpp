/*
 * Turns the stored model settings into the values the server works by, and lets an administrator
 * read and change them. Stored numbers carry special meanings (0 for the default, a negative daily
 * limit for none), which effectiveConcurrency and daily resolve, so callers should read through
 * those. aiSettings supplies the stored settings through a cache, and aiFor picks from them the
 * provider and model of one use. A change runs from request body to Draft to AISettings, and is
 * written only after its values are checked and a new provider has answered a model listing.
 */
#include "server/models/settings.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/context.h"
#include "base/jsonfields.h"
#include "base/text.h"
#include "base/url.h"
#include "db/db.h"
#include "db/settings.h"
#include "http/api.h"
#include "http/body.h"
#include "http/mux.h"
#include "llm/models.h"
#include "server/admin/checks.h"
#include "server/core/app.h"
#include "server/jobs/runner.h"
#include "server/models/detail/state.h"
#include "server/models/guard.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {
constexpr base::Fields kTokens{base::field("in", &Tokens::in), base::field("out", &Tokens::out)};
}  // namespace

void to_json(base::Json& j, const Tokens& t) { kTokens.write(j, t); }

int AISettings::effectiveConcurrency() const {
  // Zero or less means unset and gives 2; a stored number above the maximum is cut to it here,
  // whatever was written.
  if (concurrency <= 0) return 2;
  return std::min(concurrency, kMaxAIConcurrency);
}

Tokens AISettings::daily() const {
  // Stored 0 becomes the default, a negative number becomes 0, and a positive one stands. The 0
  // that comes out means no limit to atLimit and aiGate, so stored and effective values must not
  // be mixed.
  auto effective = [](int64_t v, int64_t def) { return v == 0 ? def : v < 0 ? 0 : v; };
  return {effective(dailyIn, kDefaultDailyIn), effective(dailyOut, kDefaultDailyOut)};
}

namespace {
constexpr base::Fields kAISettings{
    base::field("provider", &AISettings::provider),
    base::field("models", &AISettings::models),
    base::omitEmpty("concurrency", &AISettings::concurrency),
    base::omitEmpty("daily_in", &AISettings::dailyIn),
    base::omitEmpty("daily_out", &AISettings::dailyOut)};
}  // namespace

void to_json(base::Json& j, const AISettings& s) { kAISettings.write(j, s); }

void from_json(const base::Json& j, AISettings& s) {
  // Members are read one by one so that a provider or models member of the wrong type is passed
  // over and the rest still loads. A model that is not a text is skipped alone, unlike in
  // readDraft, which refuses the request.
  if (!j.is_object()) return;
  if (const base::Json* p = base::findMember(j, "provider"); p && p->is_object()) from_json(*p, s.provider);
  if (const base::Json* m = base::findMember(j, "models"); m && m->is_object())
    for (const auto& [use, model] : m->items())
      if (model.is_string()) s.models[use] = model.get<std::string>();
  base::readMember(j, "concurrency", s.concurrency);
  base::readMember(j, "daily_in", s.dailyIn);
  base::readMember(j, "daily_out", s.dailyOut);
}

const std::vector<std::string>& aiUses() {
  // modelsOf saves models for these names only, in this order, so a use missing here cannot be
  // given a model through the settings page.
  static const std::vector<std::string> uses = {"subtitles", "speech", "ocr", "chapters"};
  return uses;
}

std::string_view useOfKind(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> kUses[] = {
      {"subtrans", "subtitles"}, {"subocr", "ocr"},       {"chapnames", "chapters"},
      {"sublang", "subtitles"},  {"transcribe", "speech"}, {"sttwrite", "subtitles"},
  };
  // A kind outside the table gives an empty use.
  for (const auto& [k, use] : kUses)
    if (k == kind) return use;
  return {};
}

namespace models_detail {

// app.models must have been made by installModels before this is called; it is dereferenced
// without a test.
ModelsState& stateOf(App& app) { return *app.models; }

const console::Logger& aiLog() {
  static const console::Logger log{"ai"};
  return log;
}

std::string today(App& app) { return base::localDay(app.clock->now()); }

}  // namespace models_detail

AISettings aiSettings(App& app) {
  return models_detail::stateOf(app).settings.get(*app.db, [](db::DB& d) {
    AISettings s;
    (void)db::getSetting(d, "ai", s);
    // Filled in while loading, so every reader sees a kind. It matters to aiFor, whose rule for a
    // provider without a key asks for "openai" by name.
    if (s.provider.kind.empty()) s.provider.kind = "openai";
    return s;
  });
}

AIUse aiFor(App& app, std::string_view use) {
  AISettings s = aiSettings(app);
  AIUse u;
  u.provider = s.provider;
  if (auto it = s.models.find(std::string(use)); it != s.models.end()) u.model = it->second;
  // A key makes either kind usable. Without one, only the "openai" kind with an address of its own
  // is ready, which allows a compatible server that asks for no key; "anthropic" without a key
  // never is.
  u.ready = !u.model.empty() && (!u.provider.key.empty() || (u.provider.kind == "openai" && !u.provider.url.empty()));
  return u;
}

std::string aiName(const llm::Provider& p) {
  if (p.kind == "anthropic") return "Anthropic";
  std::string_view url = base::trimSpace(p.url);
  if (url.empty()) return "OpenAI";
  auto u = base::parseURL(url);
  if (!u) return "OpenAI";
  std::string host = base::toLower(u->hostname());
  if (host.empty()) return "OpenAI";
  // The dot in the suffix keeps the match to real subdomains: "api.openai.com" is named OpenAI,
  // while "myopenai.com" is named by its own host. An address that does not parse falls back to
  // OpenAI as an empty one does.
  if (host == "openai.com" || host.ends_with(".openai.com")) return "OpenAI";
  return host;
}

llm::Client& modelClient(App& app) { return models_detail::stateOf(app).client; }

namespace models_detail {

constexpr auto kListingLimit = std::chrono::seconds(20);
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // "…"

// The body of a change and of a model list request.
struct Draft {
  std::string kind;
  std::string url;
  // Absent and empty differ: an empty text replaces the stored key with none.
  std::optional<std::string> key;  // absent: the stored key
  std::map<std::string, std::string> models;
  // Kept at 64 bits so that putAI can test the range before narrowing to int; a huge number is
  // refused instead of wrapping into the range.
  int64_t concurrency = 0;     // 0: the stored value
  std::optional<Tokens> daily;  // absent: the stored limits; 0 in a member: no limit
};

base::Result<Draft> readDraft(http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  Draft d;
  if (auto m = http::memberInto(*body, "kind", "a text", d.kind); !m) return base::fail(m.error());
  if (auto m = http::memberInto(*body, "url", "a text", d.url); !m) return base::fail(m.error());
  auto key = http::memberOf<std::string>(*body, "key", "a text");
  if (!key) return base::fail(key.error());
  d.key = *key;
  if (auto m = http::memberInto(*body, "concurrency", "a whole number", d.concurrency); !m) return base::fail(m.error());
  // A null counts as absent here and for daily below. For models that means an empty map, and
  // putAI then stores no models at all.
  if (const base::Json* m = base::findMember(*body, "models"); m && !m->is_null()) {
    if (!m->is_object()) return base::fail(http::errStatus(400, "invalid request: models must be an object of texts"));
    for (const auto& [use, model] : m->items()) {
      if (!model.is_string()) return base::fail(http::errStatus(400, "invalid request: models must be an object of texts"));
      d.models[use] = model.get<std::string>();
    }
  }
  if (const base::Json* daily = base::findMember(*body, "daily"); daily && !daily->is_null()) {
    Tokens t;
    if (!daily->is_object()) return base::fail(http::errStatus(400, "invalid request: daily must be an object"));
    if (auto m = http::memberInto(*daily, "in", "a whole number", t.in); !m) return base::fail(m.error());
    if (auto m = http::memberInto(*daily, "out", "a whole number", t.out); !m) return base::fail(m.error());
    d.daily = t;
  }
  return d;
}

// The draft's provider: its kind, its address and key trimmed, the stored key when it has none.
llm::Provider providerOf(const Draft& d, const AISettings& stored) {
  llm::Provider p;
  p.kind = d.kind;
  p.url = std::string(base::trimSpace(d.url));
  // A key of blanks trims to empty and so removes the stored one; only leaving the member out
  // keeps it.
  p.key = d.key ? std::string(base::trimSpace(*d.key)) : stored.provider.key;
  return p;
}

// An address, when one is given, must be an http or https address with a host: anything else
// is refused before it is asked or stored.
base::Result<void> checkAddress(const llm::Provider& p) {
  if (p.url.empty()) return {};
  // An empty address has passed above, since it stands for the provider's own.
  auto u = base::parseHostURL(p.url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->hostname().empty())
    return base::fail(http::errStatus(400, "invalid request: url must be an http or https address"));
  return {};
}

base::Result<std::vector<std::string>> listModels(const base::Context& parent, const llm::Provider& p) {
  // The limit is set on top of the request's context, so the listing ends at whichever comes
  // first. cancel runs after success and failure alike, to release the timer.
  auto [ctx, cancel] = base::withTimeout(parent, kListingLimit);
  auto list = llm::models(ctx, p);
  cancel();
  return list;
}

// The key's first 6 characters followed by "…"; empty when there is none.
std::string maskKey(std::string_view key) {
  if (key.empty()) return "";
  size_t end = 0;
  // Counts characters, not bytes: after each lead byte the inner loop takes the UTF-8 continuation
  // bytes (10xxxxxx), so the cut never splits a character. "sk-abcdefgh" becomes "sk-abc…".
  for (int n = 0; n < 6 && end < key.size(); ++n) {
    ++end;
    while (end < key.size() && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(key.substr(0, end)) + std::string(kEllipsis);
}

base::Json settingsView(App& app) {
  AISettings s = aiSettings(app);
  base::Json v = base::Json::object();
  v["kind"] = s.provider.kind;
  v["url"] = s.provider.url;
  v["key"] = maskKey(s.provider.key);
  v["models"] = s.models;
  v["uses"] = aiUses();
  // Shown as effective values: a stored concurrency of 0 appears as 2, and a stored daily limit of
  // −1 appears as 0. The key leaves only through maskKey.
  v["concurrency"] = s.effectiveConcurrency();
  v["max_concurrency"] = kMaxAIConcurrency;
  v["daily"] = s.daily();
  v["today"] = tokensToday(app);
  return v;
}

// The models for the known uses, in their order, trimmed; blanks and other names are left out.
std::map<std::string, std::string> modelsOf(const Draft& d) {
  std::map<std::string, std::string> out;
  // Walking the known uses drops unknown names. The result replaces the stored map whole, so a use
  // left out of the request loses its model.
  for (const auto& use : aiUses())
    if (auto it = d.models.find(use); it != d.models.end())
      if (auto m = base::trimSpace(it->second); !m.empty()) out[use] = std::string(m);
  return out;
}

// The limits a change stores: the draft's with 0 as −1 (no limit), else the stored ones.
base::Result<void> takeDaily(const Draft& d, AISettings& next) {
  // Without a daily member, next keeps the stored limits putAI copied into it beforehand.
  if (!d.daily) return {};
  if (d.daily->in < 0 || d.daily->out < 0) return base::fail(http::errStatus(400, "a limit of tokens is 0 (none) or more"));
  // Zero cannot be stored as it is, because a stored 0 means the default. A request of 5000 in and
  // 0 out stores 5000 and −1, which daily() gives back as 5000 and 0.
  next.dailyIn = d.daily->in == 0 ? -1 : d.daily->in;
  next.dailyOut = d.daily->out == 0 ? -1 : d.daily->out;
  return {};
}

// A provider other than the stored one, with a key or an address, is tried by listing its
// models; the outcome is recorded as the check "ai" and a failure refuses the change.
base::Result<void> checkProvider(App& app, const base::Context& ctx, const llm::Provider& next, const llm::Provider& stored) {
  // An unchanged provider is not asked again, so models and limits can still be changed while it
  // cannot be reached. Clearing both key and address needs no trial either.
  if (next == stored || (next.key.empty() && next.url.empty())) return {};
  std::optional<base::Error> outcome;
  // outcome stays empty on success; recordCheck gets it either way, and an error it returns
  // refuses the change.
  if (auto list = listModels(ctx, next); !list) outcome = list.error();
  if (auto refused = recordCheck(app, "ai", aiName(next), outcome)) return base::fail(*refused);
  return {};
}

base::Result<void> checkKind(const Draft& d) {
  if (d.kind != "openai" && d.kind != "anthropic") return base::fail(http::errStatus(400, "unknown provider"));
  return {};
}

base::Result<base::Json> putAI(App& app, http::Request& r) {
  auto d = readDraft(r);
  if (!d) return base::fail(d.error());
  if (auto k = checkKind(*d); !k) return base::fail(k.error());
  if (d->concurrency < 0 || d->concurrency > kMaxAIConcurrency)
    return base::fail(http::errStatus(400, fmt::format("between 1 and {} jobs at a time", kMaxAIConcurrency)));
  AISettings stored = aiSettings(app);
  AISettings next;
  // next starts blank, so whatever should survive the change has to be carried over from stored
  // explicitly, as the lines below do.
  next.provider = providerOf(*d, stored);
  if (auto a = checkAddress(next.provider); !a) return base::fail(a.error());
  // The cast cannot overflow, as the range was tested above. Zero keeps the stored number.
  next.concurrency = d->concurrency == 0 ? stored.concurrency : static_cast<int>(d->concurrency);
  next.dailyIn = stored.dailyIn;
  next.dailyOut = stored.dailyOut;
  if (auto t = takeDaily(*d, next); !t) return base::fail(t.error());
  // Must come before checkProvider: the comparison with the stored provider, which was saved
  // without an address, would otherwise see a difference and list the models needlessly.
  if (next.provider.kind == "anthropic") next.provider.url.clear();
  // With neither key nor address there is no provider left to judge, so the last outcome of the
  // check is removed.
  if (next.provider.key.empty() && next.provider.url.empty() && next.provider.kind != "anthropic") forgetCheck(app, "ai");
  // Tried before the write, so a provider that is refused leaves the stored settings as they were.
  if (auto c = checkProvider(app, r.ctx, next.provider, stored.provider); !c) return base::fail(c.error());
  next.models = modelsOf(*d);
  if (auto w = db::setSetting(*app.db, "ai", next); !w) return base::fail(w.error());
  // Poked after the write, since the job lane takes its concurrency from the settings just stored.
  if (app.jobs) app.jobs->poke();
  return settingsView(app);
}

base::Result<base::Json> postModels(App& app, http::Request& r) {
  auto d = readDraft(r);
  if (!d) return base::fail(d.error());
  // Either kind, whatever is stored; a kind of neither style is not sent anywhere.
  if (auto k = checkKind(*d); !k) return base::fail(k.error());
  // Lets a provider be tried before it is saved: nothing is stored and no check is recorded. A key
  // left out of the body is taken from the stored settings.
  llm::Provider p = providerOf(*d, aiSettings(app));
  if (auto a = checkAddress(p); !a) return base::fail(a.error());
  auto list = listModels(r.ctx, p);
  // A failed listing is answered as 400 with the client's own message, so the administrator sees
  // why the provider did not answer.
  if (!list) return base::fail(http::errStatus(400, list.error().message()));
  return base::Json(*list);
}

}  // namespace models_detail

void apiAI(App& app, http::Mux& mux) {
  using Out = base::Result<base::Json>;
  // The handlers outlive this call and hold the App by pointer, so it must live as long as the
  // routes do.
  App* a = &app;
  adminRoute(mux, "GET /api/admin/ai", [a](http::Request&) -> Out { return models_detail::settingsView(*a); });
  adminRoute(mux, "PUT /api/admin/ai", [a](http::Request& r) { return models_detail::putAI(*a, r); });
  adminRoute(mux, "POST /api/admin/ai/models", [a](http::Request& r) { return models_detail::postModels(*a, r); });
}

}  // namespace brindel::server
