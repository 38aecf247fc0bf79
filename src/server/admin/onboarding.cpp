/*
 * Carries a new server through its first-time setup and answers the public status request. The
 * setup's progress is one record in the "onboarding" setting. readOnboarding corrects what was
 * stored against the users table, and advanceOnboarding checks and saves a move to another step
 * while holding setupMu. The first administrator is created separately under adminMu, which takes
 * the setup past "account" because users then exist. Status answers are built from the same record
 * and kept briefly per user, tied to the database's write generation. The routes at the end
 * connect all this to HTTP.
 */
#include "server/admin/onboarding.h"
#include "server/admin/profiling.h"
#include "server/admin/seams.h"

#include <algorithm>
#include <thread>

#include "base/jsonfields.h"
#include "base/text.h"
#include "base/url.h"
#include "console/console.h"
#include "db/db.h"
#include "db/settings.h"
#include "http/api.h"
#include "http/body.h"
#include "http/mux.h"
#include "http/origin.h"
#include "norm/caps.h"
#include "server/accounts/auth.h"
#include "server/accounts/sessions.h"
#include "server/accounts/users.h"
#include "server/admin/detail/onboarding_defaults.h"
#include "server/admin/detail/setting.h"
#include "server/accounts/screentime.h"
#include "server/accounts/visibility.h"
#include "server/admin/timezone.h"
#include "server/admin/usage.h"
#include "server/core/announce.h"
#include "server/core/app.h"
#include "server/core/banner.h"
#include "server/core/encodercaps.h"
#include "server/images/key.h"
#include "server/library/scanner.h"
#include "server/library/stores.h"
#include "server/web/http.h"

namespace brindel::server {

// ---- The records -----------------------------------------------------------------------------

namespace {
// Used for writing only: from_json below names the same members by hand, so a new member has to be
// added in both places.
constexpr base::Fields kOnbChosen{
    base::field("mode", &OnbChosen::mode),
    base::omitEmpty("encoder", &OnbChosen::encoder),
    base::field("preset", &OnbChosen::preset),
    base::field("ui_lang", &OnbChosen::uiLang),
    base::field("langs", &OnbChosen::langs),
    base::field("meta", &OnbChosen::meta)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const OnbChosen& c) { kOnbChosen.write(j, c); }

void from_json(const nlohmann::ordered_json& j, OnbChosen& c) {
  base::readMember(j, "mode", c.mode);
  base::readMember(j, "encoder", c.encoder);
  base::readMember(j, "preset", c.preset);
  base::readMember(j, "ui_lang", c.uiLang);
  // An absent "langs", or one that is not an object, leaves c.langs as it was.
  if (const auto* l = base::findMember(j, "langs"); l && l->is_object()) from_json(*l, c.langs);
  base::readMember(j, "meta", c.meta);
}

namespace {
// Whether "chosen" is present carries meaning: without it the setup cannot get past the library
// step.
constexpr base::Fields kOnboardingState{
    base::field("step", &OnboardingState::step),
    base::field("completed", &OnboardingState::completed),
    base::ifSet("chosen", &OnboardingState::chosen)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const OnboardingState& s) { kOnboardingState.write(j, s); }

void from_json(const nlohmann::ordered_json& j, OnboardingState& s) {
  base::readMember(j, "step", s.step);
  base::readMember(j, "completed", s.completed);
  if (const auto* c = base::findMember(j, "chosen"); c && c->is_object()) {
    // Filled apart and moved in whole, so s.chosen becomes set only when the JSON holds an object;
    // a null or a text leaves it unset.
    OnbChosen ch;
    from_json(*c, ch);
    s.chosen = std::move(ch);
  }
}

// ---- The state -------------------------------------------------------------------------------

SetupState& setupOf(App& app) { return *app.setup; }

namespace {

bool isStep(std::string_view w) { return std::find(kSetupSteps.begin(), kSetupSteps.end(), w) != kSetupSteps.end(); }

// Step words of earlier versions.
std::string_view currentStep(std::string_view w) {
  // Looked up once, with no second pass over the result, so the words on the right must be current
  // ones. A word not listed here passes through unchanged.
  static const std::pair<std::string_view, std::string_view> retired[] = {
      {"usage", "summary"},   {"backups", "summary"}, {"invites", "summary"}, {"bandwidth", "summary"},
      {"languages", "summary"}, {"ladder", "library"}, {"stores", "library"}, {"sources", "library"},
      {"encoding", "library"}, {"jellyfin", "library"}, {"metadata", "library"},
  };
  for (auto& [old, now] : retired)
    if (w == old) return now;
  return w;
}

// The record as saved, without corrections. No database, no setting and a value that is not an
// object all give the default record.
OnboardingState storedOnboarding(App& app) {
  OnboardingState s;
  base::Json j;
  if (app.db && db::getSetting(*app.db, "onboarding", j) && j.is_object()) from_json(j, s);
  return s;
}

// Whether users exist, or the read's error.
base::Result<bool> usersExist(App& app) {
  // EXISTS yields a row with 0 or 1 even for an empty table, so a scan that fails is a real read
  // error and is passed on instead of counting as "no users".
  int64_t any = 0;
  if (auto r = app.db->queryRow("SELECT EXISTS(SELECT 1 FROM users)").scan(any); !r) return base::fail(r.error());
  return any != 0;
}

}  // namespace

// Works on its arguments alone, and the order of the corrections matters. A stored "bandwidth"
// without choices first becomes "summary" and then "library"; a stored "admin" becomes "account",
// and then "library" when users exist.
OnboardingState readOnboarding(OnboardingState s, bool users) {
  // The completed flag outranks the step word, so a finished setup stays finished whatever step
  // was stored beside it.
  if (s.completed) s.step = "done";
  if (s.step.empty()) s.step = "account";
  if (s.step == "admin") {
    s.step = "account";
  } else {
    // currentStep may return a view into s.step itself, so a new string is built before the
    // assignment.
    s.step = std::string(currentStep(s.step));
    // These steps build on the library choices; without them the setup goes back to the step that
    // makes them.
    if (!s.chosen && (s.step == "network" || s.step == "summary")) s.step = "library";
  }
  // With a user in the database there is no first account left to create.
  if (s.step == "account" && users) s.step = "library";
  // Derived again from the step, so the two members agree from here on, also for a record that was
  // stored as "done" without the flag.
  s.completed = s.step == "done";
  return s;
}

// A missing database and a failed read both answer false. Callers that must tell "no users" from
// "could not read" need usersExist instead.
bool hasUsers(App& app) {
  if (!app.db) return false;
  if (!app.setup) {
    auto r = usersExist(app);
    return r && *r;
  }
  auto& kept = app.setup->users;
  // Taken before the query: if a write ends while the query runs, the answer is filed under the
  // older generation and is not reused after that write.
  const uint64_t gen = app.db->writeGeneration();
  if (auto v = kept.find(*app.db, gen, 0)) return *v;
  auto r = usersExist(app);
  // A failure is not kept, so the next call asks the database again.
  if (!r) return false;
  kept.keep(*app.db, gen, 0, *r);
  return *r;
}

OnboardingState onboardingState(App& app) { return readOnboarding(storedOnboarding(app), hasUsers(app)); }

// Looks at the stored flag alone and leaves out the users query that onboardingState makes.
bool setupComplete(App& app) { return storedOnboarding(app).completed; }

base::Result<OnboardingState> advanceOnboarding(App& app, std::string_view step, const OnboardingStep& fn) {
  // Held from the read to the save, so two requests cannot both start from the same record and
  // overwrite each other's change. fn runs under this lock too.
  std::lock_guard lk(setupOf(app).setupMu);
  OnboardingState s = onboardingState(app);
  if (s.completed) return base::fail(http::errStatus(409, "the setup is already complete"));
  // "account" cannot be asked for: that step ends by creating a user, not by a request. The other
  // steps may be taken in any order, backwards as well.
  if (step != "done" && (!isStep(step) || step == "account")) return base::fail(http::errStatus(400, "unknown step"));
  if (fn)
    if (auto r = fn(s); !r) return base::fail(r.error());
  // Comes after fn so that it judges the record as fn left it. A refusal here or an error from fn
  // returns before the save, so changes to s are dropped.
  if (step != "library" && !s.chosen) return base::fail(http::errStatus(409, "set up the library first"));
  s.step = std::string(step);
  s.completed = step == "done";
  if (auto w = db::setSetting(*app.db, "onboarding", base::Json(s)); !w) return base::fail(w.error());
  return s;
}

// The store check comes first, so a setup without a store stays open. The scan is triggered only
// after "done" is saved, and a second call ends at the 409 of advanceOnboarding without triggering
// again.
base::Result<OnboardingState> completeOnboarding(App& app) {
  auto stores = listStores(app);
  if (!stores) return base::fail(stores.error());
  if (stores->empty()) return base::fail(http::errStatus(400, "add at least one store"));
  auto s = advanceOnboarding(app, "done");
  if (!s) return s;
  console::infof("{}: scanning the sources, identification and normalization start now", console::green("Setup complete"));
  logStorage(app);
  trigger(app);
  return s;
}

// ---- The public status -----------------------------------------------------------------------

namespace {

template <class T>
T settingValue(App& app, std::string_view key, T def) {
  T v = def;
  // Returns def and not v, so whatever a failed read may have left in v is dropped.
  if (!app.db || !db::getSetting(*app.db, key, v)) return def;
  return v;
}

// Another site's page asks: the Origin's host differs from the request's, or the Origin is
// no URL.
bool crossSite(const http::Request& r) {
  // Without an Origin header the request counts as coming from the same site and goes on to the
  // full status.
  if (!r.headers.has("Origin")) return false;
  auto u = base::parseURL(r.header("Origin"));
  // The origin "null", which browsers send for sandboxed pages, has no host and lands here.
  if (!u || u->host.empty()) return true;
  // Only the hosts are compared, ignoring case; the scheme plays no part.
  return base::toLower(u->host) != base::toLower(r.header("Host"));
}

base::Json defaultMenu(App& app) {
  auto any = [&](const char* kind) {
    int64_t n = 0;
    // A failed read counts as no playable work of that kind, which hides the menu entry instead of
    // failing the menu.
    return app.db->queryRow("SELECT EXISTS(SELECT 1 FROM works WHERE kind = ? AND playable = 1)", std::string(kind))
               .scan(n) &&
           n != 0;
  };
  return base::Json{{"movies", any("movie")}, {"series", any("series")}, {"collections", false}, {"favorites", false}};
}

// Runs one member's read; a failure leaves the member out of nothing else.
template <class F>
void member(F&& f) {
  try {
    // Only exceptions derived from std::exception stop here; others pass on to the caller.
    f();
  } catch (const std::exception& e) {
    console::warnf("The status left out a member: {}", e.what());
  }
}

}  // namespace

base::Json statusOf(App& app, const http::Request& r) {
  auto u = currentUser(r);
  bool choosing = choosingProfile(r);
  OnboardingState ob;
  bool users = false;
  // Two separate reads: if the users query throws, users stays false and the stored record is
  // still read.
  member([&] { users = hasUsers(app); });
  member([&] { ob = readOnboarding(storedOnboarding(app), users); });
  // An admin account with a profile set does not count as admin here, so the admin-only members
  // below are left out.
  bool admin = u && u->role == "admin" && !u->profile;

  base::Json st = base::Json::object();
  st["onboarded"] = ob.completed;
  st["has_users"] = users;
  st["version"] = versionText();
  // Stays null for a signed-out caller, and also when building the user throws, because the
  // finished object is moved in last.
  st["user"] = nullptr;
  if (u) {
    member([&] {
      base::Json user = *u;
      if (!choosing) {
        auto& menu = setupOf(app).seams.userMenu;
        base::Json m = base::Json::object();
        // Guarded on its own inside the outer guard: a failing menu leaves an empty object, and
        // the user is still reported.
        member([&] { m = menu ? menu(app, *u) : defaultMenu(app); });
        user["menu"] = m;
      }
      st["user"] = std::move(user);
    });
  }
  st["steps"] = base::Json(std::vector<std::string>(kSetupSteps.begin(), kSetupSteps.end()));
  // Members the client can expect get their empty value before the guarded read, so a failure
  // leaves them present and empty.
  st["img_key"] = "";
  member([&] { st["img_key"] = imageKey(app); });
  st["web"] = "";
  if (auto& build = setupOf(app).seams.webBuild) member([&] { st["web"] = build(app); });
  std::string ip = http::clientIP(r, app.origin->proxies);
  st["local"] = http::isLocal(ip, *app.origin->own);
  st["net"] = http::netKey(ip, *app.origin->own);
  if (u && choosing) st["choose_profile"] = true;
  // Once the setup is complete, neither the record nor the system zone is sent.
  if (!ob.completed) {
    st["onboarding"] = ob;
    st["system_zone"] = "";
    member([&] { st["system_zone"] = systemZone(); });
  }
  st["name"] = "";
  // A signed-in user gets the stored name, or "Brindel" when it is empty. Anyone else gets only
  // what publicName gives out.
  member([&] {
    if (u) {
      std::string name = settingValue<std::string>(app, "server_name", "");
      st["name"] = name.empty() ? std::string("Brindel") : name;
    } else {
      st["name"] = publicName(app);
    }
  });
  // From here on the flags are written only when they hold; an absent member means off.
  member([&] {
    if (profilingOn(app)) st["profiling"] = true;
  });
  member([&] {
    if (u && usageSettings(app).on) st["usage"] = true;
  });
  if (admin) {
    member([&] {
      // "accept" is true while the stored terms number is 0 or less: terms 0 gives true, terms 1
      // gives false.
      if (settingMember(app, "acquisitions", "on", false))
        st["acquisitions"] = base::Json{{"accept", settingMember<int64_t>(app, "acquisitions", "terms", 0) <= 0}};
    });
    member([&] {
      if (auto& pending = adminSeams(app).importPending; pending && pending(app)) st["jellyfin_pending"] = true;
    });
  }
  return st;
}

// What an answer of statusText was made from, besides what the database holds: a request
// with the same inputs under the same write generation and settings count gets the same text.
struct KeptStatus {
  std::optional<User> user;
  bool choosing = false;
  std::string ip;
  std::shared_ptr<const WorldSet> worlds;  // the menu's world set (a signed-in user's only)
  bool profiling = false;
  bool usage = false;
  uint64_t settings = 0;
  base::MonoTime made{};
  std::string text;
};

namespace {
// statusOf also reads things that KeptStatus does not compare, such as the system zone and the
// answer of importPending. The age limit bounds how long a kept text can lag behind those.
constexpr auto kStatusKept = std::chrono::seconds(1);
}  // namespace

std::string statusText(App& app, const http::Request& r) {
  // Without a database there is no write generation to tie a kept text to, so the answer is built
  // anew.
  if (!app.db || !app.setup) return base::dumpJSON(statusOf(app, r));
  // Read before the answer is made: a write that ends meanwhile is not missed.
  const uint64_t gen = app.db->writeGeneration();
  const uint64_t settings = app.db->settingsVersion();
  auto u = currentUser(r);
  const bool choosing = choosingProfile(r);
  std::string ip = http::clientIP(r, app.origin->proxies);
  // Loaded only when the answer will hold a menu, that is for a signed-in user who is not choosing
  // a profile.
  std::shared_ptr<const WorldSet> worlds = u && !choosing ? worldsOf(app) : nullptr;
  const bool profiling = profilingOn(app);
  const bool usage = u && usageSettings(app).on;
  const base::MonoTime now = app.clock->monoCoarse();
  auto& kept = app.setup->statuses;
  // Signed-out callers share the key -1. The comparison of ip below keeps one caller's "local" and
  // "net" from reaching another.
  const int64_t key = u ? u->id : -1;
  if (auto k = kept.find(*app.db, gen, key)) {
    const KeptStatus& s = **k;
    // The world sets are compared by pointer. That holds because the kept entry owns its set, so
    // its address cannot be reused by a different set while the entry lives.
    if (s.settings == settings && now - s.made < kStatusKept && s.choosing == choosing && s.ip == ip &&
        s.worlds == worlds && s.profiling == profiling && s.usage == usage && s.user.has_value() == bool(u) &&
        (!u || *s.user == *u))
      return s.text;
  }
  auto made = std::make_shared<KeptStatus>();
  made->text = base::dumpJSON(statusOf(app, r));
  if (u) made->user = *u;
  made->choosing = choosing;
  made->ip = std::move(ip);
  made->worlds = std::move(worlds);
  made->profiling = profiling;
  made->usage = usage;
  // The count read before building, not the current one: a setting changed during the build makes
  // the next comparison fail, and the text is built again.
  made->settings = settings;
  // The time from before the build, so the second of reuse includes the time spent building.
  made->made = now;
  kept.keep(*app.db, gen, key, made);
  return made->text;
}

// ---- Next steps ------------------------------------------------------------------------------

namespace {

// Finds media without a placement, except those still on their way: no error and a probe or
// identify job queued or running. A medium with an error counts even while a job runs. A failed
// read answers false.
bool awaitsIdentificationDefault(App& app) {
  int64_t n = 0;
  auto r = app.db->queryRow(
      "SELECT EXISTS(SELECT 1 FROM media m WHERE NOT EXISTS (SELECT 1 FROM placements p WHERE p.media_id = m.id) "
      "AND NOT (COALESCE(m.ident_error, '') = '' AND EXISTS (SELECT 1 FROM jobs j WHERE j.ref = m.id "
      "AND j.kind IN ('probe', 'identify') AND j.state IN ('queued', 'running'))))");
  return r.scan(n) && n != 0;
}

}  // namespace

std::vector<std::string> nextSteps(App& app) {
  std::vector<std::string> out;
  auto& seam = setupOf(app).seams.awaitsIdentification;
  // "identify" does not go through open, so unlike the other steps it cannot be dismissed; it goes
  // away when no media await identification.
  if (seam ? seam(app) : awaitsIdentificationDefault(app)) out.push_back("identify");
  std::vector<std::string> dismissed;
  if (app.db) db::getSetting(*app.db, "next_steps_dismissed", dismissed);
  auto open = [&](const std::string& id) { return std::find(dismissed.begin(), dismissed.end(), id) == dismissed.end(); };

  int64_t invites = 0, accounts = 0;
  // Invitations not used and not expired; a database without them counts none.
  (void)app.db
      ->queryRow("SELECT COUNT(*) FROM invitations WHERE COALESCE(used_by, '') = '' AND expires_at >= ?",
                 base::unixSeconds(app.clock->now()))
      .scan(invites);
  (void)app.db->queryRow("SELECT COUNT(*) FROM users WHERE parent_id IS NULL").scan(accounts);
  // The 1 stands for the administrator's own account. One account and no open invitation give 0 +
  // 1 - 1 = 0, and the step is shown; a second account or one open invitation hides it.
  if (open("invites") && invites + accounts - 1 == 0) out.push_back("invites");
  // An upload rate never set reads as 0 and counts as still to do.
  if (open("bandwidth") && settingMember<int64_t>(app, "bandwidth", "upload_kbps", 0) == 0) out.push_back("bandwidth");
  if (open("acquisitions") && !settingMember(app, "acquisitions", "on", false)) out.push_back("acquisitions");
  return out;
}

// ---- The server name -------------------------------------------------------------------------

base::Result<std::string> cleanServerName(std::string_view name) {
  // Splitting and joining trims the ends and turns each run of blanks into one space. A name of
  // blanks alone becomes empty, which passes the checks below.
  const std::string out = base::join(base::fields(name), " ");
  // The name is announced on the network and shown on other machines: no control character
  // (NUL, the C0 and C1 ranges, DEL) survives into it.
  for (size_t i = 0; i < out.size();) {
    // decodeRune moves i on, so the loop has no step of its own. Testing bytes instead would
    // refuse ordinary letters: À is C3 80 in UTF-8, and the byte 80 lies in the refused range
    // though its code point C0 does not.
    const char32_t c = base::decodeRune(out, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
      return base::fail(http::errStatus(400, "The name cannot hold control characters."));
  }
  // Counts code points, not bytes: 40 letters of two bytes each still fit.
  if (base::runeCount(out) > 40) return base::fail(http::errStatus(400, "The name is too long: 40 characters at most."));
  return out;
}

// ---- The routes ------------------------------------------------------------------------------

namespace {

constexpr std::string_view kNotLocal =
    "The first account can only be created from the local network. Open Brindel from a device on the same network as "
    "the server.";

// The first administrator, in the order of its checks; signs the new account in.
void firstAdmin(App& app, http::ResponseWriter& w, http::Request& r) {
  auto refuse = [&](int status, std::string_view msg) { http::writeErr(w, http::errStatus(status, std::string(msg))); };
  // The header and the network origin are checked before the body is read, so a refused caller's
  // JSON is not parsed.
  if (!http::csrfOK(r)) return refuse(403, "missing X-Brindel header");
  if (!http::localRequest(r, app.origin->proxies, *app.origin->own)) return refuse(403, kNotLocal);
  auto body = http::readJSON(r);
  if (!body) return http::writeErr(w, body.error());
  std::string fields[6];
  // The order must match the names bound to fields below; swapping two here would, for instance,
  // store the password as the name.
  const char* names[6] = {"username", "name", "password", "ui_lang", "birthdate", "timezone"};
  for (int i = 0; i < 6; ++i) {
    auto v = http::memberOf<std::string>(*body, names[i], "a text");
    if (!v) return http::writeErr(w, v.error());
    // A missing member becomes an empty text and is judged later; a member of the wrong type has
    // already ended the request.
    fields[i] = v->value_or("");
  }
  auto& [username, name, password, uiLang, birthdate, zone] = fields;
  // Checked before the account is created, so a mistyped zone does not leave an administrator
  // behind.
  if (!zone.empty() && !knownZone(zone)) return refuse(400, "unknown time zone");
  if (password.empty()) return refuse(400, "password required");

  // Spans the check and the creation; otherwise two requests at once could both find no users and
  // both create an administrator.
  std::lock_guard lk(setupOf(app).adminMu);
  // Asks the database directly: hasUsers turns a failed read into false, which here would mean
  // going on to create an administrator.
  auto exist = usersExist(app);
  if (!exist) return http::writeErr(w, exist.error());
  if (*exist) return refuse(409, "an administrator already exists");
  NewUserDetails details;
  details.birthdate = birthdate;
  details.uiLang = uiLang;
  auto id = createUser(app, username, name, "admin", password, details);
  if (!id) return http::writeErr(w, id.error());
  if (!zone.empty())
    if (auto z = setServerZone(app, zone); !z) return http::writeErr(w, z.error());
  applyDefaultLangs(app, *id);
  console::infof("Administrator account {} created", console::bold(base::trimSpace(username)));
  auto token = startSession(app, r, *id, std::nullopt, "setup");
  if (!token) return http::writeErr(w, token.error());
  auto user = getUser(app, *id);
  if (!user) return http::writeErr(w, user.error());
  // Set after the last step that can fail, so an error answer carries no session cookie, and
  // before the body because it travels in the headers.
  setSessionCookie(w, r, *token);
  http::writeJSON(w, 200, base::Json{{"user", *user}});
}

}  // namespace

void apiOnboarding(App& app, http::Mux& mux) {
  using Out = base::Result<base::Json>;
  // The handlers keep this pointer, so the App has to outlive the mux.
  App* a = &app;

  adminRoute(mux, "GET /api/admin/server-name", [a](http::Request&) -> Out {
    return base::Json{{"name", settingValue<std::string>(*a, "server_name", "")},
                      {"public", settingValue(*a, "server_name_public", false)}};
  });
  adminRoute(mux, "PUT /api/admin/server-name", [a](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto name = http::memberOf<std::string>(*body, "name", "a text");
    if (!name) return base::fail(name.error());
    // Both members are read and checked before the first write, so a "public" of the wrong type
    // does not leave a half-applied change.
    auto pub = http::memberOf<bool>(*body, "public", "true or false");
    if (!pub) return base::fail(pub.error());
    // A body without the name leaves the name as it is.
    if (*name) {
      auto clean = cleanServerName(**name);
      if (!clean) return base::fail(clean.error());
      if (auto w = db::setSetting(*a->db, "server_name", base::Json(*clean)); !w) return base::fail(w.error());
    }
    // Unlike the name, a missing "public" is not left as it is: it is stored as false.
    if (auto w = db::setSetting(*a->db, "server_name_public", base::Json(pub->value_or(false))); !w)
      return base::fail(w.error());
    // The announcement on the local network follows the new public name, in a counted task
    // of its own.
    if (auto renew = a->renamed.load()) a->wg.go("the announcement under the new name", [renew] { (*renew)(); });
    return base::Json(nullptr);
  });
  mux.route("GET /api/ping",
            http::handler([](http::Request&) -> Out { return base::Json::object(); }));
  mux.route("GET /api/status", [a](http::ResponseWriter& w, http::Request& r) {
    if (crossSite(r)) {
      // Lets pages of other sites read the answer, which is why it holds only the public name and
      // the version, nothing about the user or the setup.
      w.header().set("Access-Control-Allow-Origin", "*");
      std::string name;
      try {
        name = publicName(*a);
      } catch (...) {
      }
      return http::writeJSON(w, 200, base::Json{{"name", name}, {"version", versionText()}});
    }
    std::string text;
    // statusText reads the worlds, profiling and usage settings unguarded for its comparison, so
    // one failure there throws. The fallback builds the answer with statusOf, which guards such
    // reads one by one.
    try {
      text = statusText(*a, r);
    } catch (...) {
      return http::writeJSON(w, 200, statusOf(*a, r));
    }
    http::writeJSONText(w, 200, std::move(text));
  });
  mux.route("POST /api/onboarding/admin", [a](http::ResponseWriter& w, http::Request& r) { firstAdmin(*a, w, r); });
  adminRoute(mux, "PUT /api/onboarding/state", [a](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto step = http::memberOf<std::string>(*body, "step", "a text");
    if (!step) return base::fail(step.error());
    // Ending the setup takes POST /api/onboarding/complete.
    if (step->value_or("") == "done") return base::fail(http::errStatus(400, "unknown step"));
    auto s = advanceOnboarding(*a, step->value_or(""));
    if (!s) return base::fail(s.error());
    return base::Json(*s);
  });
  adminRoute(mux, "POST /api/onboarding/library", [a](http::Request& r) -> Out {
    auto c = applyOnboardingDefaults(*a, *currentUser(r));
    if (!c) return base::fail(c.error());
    return base::Json(*c);
  });
  adminRoute(mux, "GET /api/onboarding/store-proposal", [a](http::Request&) -> Out {
    auto p = storeProposal(*a);
    return base::Json{{"path", p.path}, {"free", p.free}, {"total", p.total}};
  });
  adminRoute(mux, "POST /api/onboarding/complete", [a](http::Request&) -> Out {
    auto s = completeOnboarding(*a);
    if (!s) return base::fail(s.error());
    return base::Json(*s);
  });
  adminRoute(mux, "GET /api/admin/next-steps", [a](http::Request&) -> Out { return base::Json(nextSteps(*a)); });
  adminRoute(mux, "DELETE /api/admin/next-steps/{id}", [a](http::Request& r) -> Out {
    std::string id(r.pathValue("id"));
    // The list is read, extended and written back; without the lock, two dismissals at once could
    // lose one of them.
    std::lock_guard lk(setupOf(*a).setupMu);
    std::vector<std::string> dismissed;
    db::getSetting(*a->db, "next_steps_dismissed", dismissed);
    // Dismissing the same step twice keeps a single entry. The id is not compared with the known
    // steps, and one that nextSteps does not ask about has no effect.
    if (std::find(dismissed.begin(), dismissed.end(), id) == dismissed.end()) dismissed.push_back(id);
    if (auto w = db::setSetting(*a->db, "next_steps_dismissed", base::Json(dismissed)); !w) return base::fail(w.error());
    return base::Json(nullptr);
  });
  adminRoute(mux, "GET /api/admin/caps", [a](http::Request&) -> Out {
    auto c = caps(*a);
    // Without capabilities the answer is an empty object, not an error; the detect route below
    // does the same.
    if (!c) return base::Json::object();
    return base::Json(*c);
  });
  adminRoute(mux, "POST /api/admin/caps/detect", [a](http::Request&) -> Out {
    auto c = detectCaps(*a, true);
    if (!c) return base::Json::object();
    return base::Json(*c);
  });
}

}  // namespace brindel::server
