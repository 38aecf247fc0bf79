// Typed addresses, names of the naming zone, the saved list and connecting.
#include "base/jsonvalue.h"
#include "http/mux.h"
#include "kit.h"
#include "naming.h"

namespace brindel::desktop {
namespace {

using testkit::EnvVar;
using testkit::FakeHTTP;
using testkit::Rig;

// Starts with a dot, so a name can be put straight before it: barr gives the host
// barr.on.brindel.app.
const std::string Z = ".on.brindel.app";

// What was typed decides which addresses come out and in which order. A bare word is tried on the
// home network first and, if it can be a name, in the zone after that. A public domain goes https
// first, then http on 7575; a zone name gets https on the default port, then on 7576. With a typed
// port only that port is used, with a typed scheme only that scheme.
TEST(ServerURLs, CandidatesInTheOrderToTry) {
  struct Case {
    std::string typed;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"NAS.local:8000", {"http://nas.local:8000", "https://nas.local:8000"}},
      {"[fe80::1]", {"http://[fe80::1]:7575"}},
      {"brindel.app/barr", {"https://barr" + Z, "https://barr" + Z + ":7576"}},
      {"  BRINDEL.APP/Barr/extra ", {"https://barr" + Z, "https://barr" + Z + ":7576"}},
      {"barr", {"http://barr:7575", "https://barr" + Z, "https://barr" + Z + ":7576"}},
      {"nas.local", {"http://nas.local:7575"}},
      {"192.168.1.20", {"http://192.168.1.20:7575"}},
      {"ab", {"http://ab:7575"}},                       // too short for a name: a local computer
      {"my-brindel", {"http://my-brindel:7575"}},       // a reserved name: only local
      {"media.example.com", {"https://media.example.com", "http://media.example.com:7575"}},
      {"http://media.example.com", {"http://media.example.com:7575"}},
      {"HTTP://box:9000/web?x=1", {"http://box:9000"}},
      {"https://media.example.com", {"https://media.example.com"}},
      {"https://media.example.com:8443/", {"https://media.example.com:8443"}},
      {"barr" + Z, {"https://barr" + Z, "https://barr" + Z + ":7576"}},
      {"barr" + Z + ":9443", {"https://barr" + Z + ":9443"}},
      {"http://barr" + Z, {"http://barr" + Z + ":7575"}},
  };
  for (auto& c : cases) {
    auto got = serverURLs(c.typed);
    ASSERT_TRUE(got.has_value()) << c.typed << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.typed;
  }
}

TEST(ServerURLs, Refusals) {
  struct Case {
    std::string typed, want;
  };
  std::vector<Case> cases = {
      {"", "no address"},
      {"   \t ", "no address"},
      {"ftp://nas", "not an address: nas"},
      {"http://", "not an address: "},
      {"nas:port", "not an address: nas:port"},
      {"nas:99999", "not an address: nas:99999"},
      {"[fe80::1", "not an address: [fe80::1"},
  };
  for (auto& c : cases) {
    auto got = serverURLs(c.typed);
    ASSERT_FALSE(got.has_value()) << c.typed;
    EXPECT_EQ(got.error().message(), c.want) << c.typed;
  }
}

// connectName takes only a name directly under the zone and gives it with the typed port.
// serverName also sees through an address label in front, so 192-168-1-20.barr is still barr. Two
// labels in front, another domain or text that is no URL give an empty name.
TEST(NamingZone, NamesOfAddresses) {
  EXPECT_EQ(connectName("https://barr" + Z), (std::pair<std::string, std::string>{"barr", ""}));
  EXPECT_EQ(connectName("https://Barr" + Z + ":7576/x"), (std::pair<std::string, std::string>{"barr", "7576"}));
  EXPECT_EQ(connectName("https://192-168-1-20.barr" + Z), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(connectName("http://192.168.1.20:7575"), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(serverName("https://192-168-1-20.barr" + Z + ":7576"), "barr");
  EXPECT_EQ(serverName("https://barr" + Z + "."), "barr");
  EXPECT_EQ(serverName("https://a.b.barr" + Z), "");
  EXPECT_EQ(serverName("https://barr.example.com"), "");
  EXPECT_EQ(serverName("not a url"), "");

  // Names run from 3 to 32 characters, so 33 is the first length refused at the top. 10-0-0-1
  // keeps the rules on length, letters and hyphens and is refused all the same; it has the form of
  // the address labels used above.
  EXPECT_TRUE(validName("barr").has_value());
  EXPECT_EQ(validName("ab").error().message(), "at least 3 characters");
  EXPECT_EQ(validName(std::string(33, 'a')).error().message(), "32 characters at most");
  EXPECT_EQ(validName("-ab").error().message(), "no hyphen at either end");
  EXPECT_EQ(validName("a--b").error().message(), "no two hyphens in a row");
  EXPECT_EQ(validName("Barr").error().message(), "letters (a-z), digits and hyphens only");
  EXPECT_EQ(validName("10-0-0-1").error().message(), "reserved");

  Server r;
  r.key = "new";
  r.replaced = {"old"};
  // Both must hold: the first key is the record's current one and the second is in its replaced
  // list.
  EXPECT_TRUE(r.replaces("new", "old"));
  EXPECT_FALSE(r.replaces("new", "other"));
  EXPECT_FALSE(r.replaces("", "old"));
}

// Any app values already there give way to one app=desktop, and the parameters come out sorted by
// name: z, app, app, b becomes app, b, z. Text that is no URL comes back unchanged.
TEST(GoTo, MarksTheDesktopAppInTheQuery) {
  EXPECT_EQ(withAppDesktop("http://127.0.0.1:7575"), "http://127.0.0.1:7575?app=desktop");
  EXPECT_EQ(withAppDesktop("https://h/x?z=1&app=tv&app=web&b=2"), "https://h/x?app=desktop&b=2&z=1");
  EXPECT_EQ(withAppDesktop("no url"), "no url");
}

TEST(Keep, UpdatesInPlaceAndSpreadsTheKey) {
  // The empty braces stand for no tweak. The settings text is on disk before Desktop is built, so
  // these four entries are there before keep is first called.
  Rig rig({}, "{\"servers\":["
              "{\"url\":\"https://barr" + Z + "\"},"
              "{\"url\":\"http://192.168.1.20:7575\",\"name\":\"Den\"},"
              "{\"url\":\"https://barr" + Z + ":7576\"},"
              "{\"url\":\"https://10-0-0-5.barr" + Z + ":7576\"}],"
              "\"shown\":\"https://barr" + Z + "\"}");
  // Reached under the same name with another port: the first entry is updated in place,
  // the later entry with that name goes, the IP-label form stays (its text differs).
  rig.desk->keep("https://barr" + Z, "https://barr" + Z + ":7577", "Barr", "key2");
  // Four entries become three: the first takes the new address, name and key, the third is dropped
  // as a second barr, and the last gets only the key while its name stays empty.
  auto s = rig.desk->liveSettings();
  ASSERT_EQ(s.servers.size(), 3u);
  EXPECT_EQ(s.servers[0], (Saved{"Barr", "https://barr" + Z + ":7577", "key2"}));
  EXPECT_EQ(s.servers[1].url, "http://192.168.1.20:7575");
  EXPECT_EQ(s.servers[2], (Saved{"", "https://10-0-0-5.barr" + Z + ":7576", "key2"}));  // same server name
  // shown held the old address, so it moves with the entry; otherwise it would point at an address
  // no longer in the list.
  EXPECT_EQ(s.shown, "https://barr" + Z + ":7577");

  rig.desk->keep("http://new:7575", "http://new:7575", "", "");
  s = rig.desk->liveSettings();
  // No entry matches this address, so it is added at the end and the others keep their order.
  ASSERT_EQ(s.servers.size(), 4u);
  EXPECT_EQ(s.servers[3], (Saved{"", "http://new:7575", ""}));

  rig.desk->forget("http://192.168.1.20:7575");
  EXPECT_EQ(rig.desk->liveSettings().servers.size(), 3u);
}

TEST(Connect, AServerOfTheHomeNetworkIsSavedAndShown) {
  FakeHTTP srv(testkit::statusHandler("Brindel"));
  Rig rig;
  rig.desk->connect(srv.base());
  auto s = rig.desk->liveSettings();
  ASSERT_EQ(s.servers.size(), 1u);
  // The name comes from the status answer. The key is empty, since a loopback address is outside
  // the zone and has nothing to prove.
  EXPECT_EQ(s.servers[0], (Saved{"Brindel", srv.base(), ""}));
  auto nav = rig.win->navigated();
  ASSERT_FALSE(nav.empty());
  EXPECT_EQ(nav.back(), srv.base() + "?app=desktop");
  EXPECT_FALSE(rig.desk->onPage());
  EXPECT_EQ(rig.win->shows, 0);  // going to a server does not bring the window forward

  // Back to the chooser: the web view returns to the page.
  rig.desk->manage();
  EXPECT_EQ(rig.win->navigated().back(), "/");
  EXPECT_TRUE(rig.desk->onPage());
}

TEST(Connect, FailuresGiveTheirViews) {
  // Nothing listens; an HTTP server that is not one of ours.
  FakeHTTP other([](http::ResponseWriter& w, http::Request&) { http::writeText(w, 200, "hello"); });
  // Answers 200 with valid JSON that has a name but no version, which is not enough to pass for a
  // server.
  FakeHTTP noVersion([](http::ResponseWriter& w, http::Request&) {
    w.writeHeader(200);
    (void)w.write("{\"name\":\"x\"}");
  });
  for (auto url : {"http://127.0.0.1:" + std::to_string(testkit::freePort()), other.base(), noVersion.base()}) {
    // A new Rig for each address, so the empty list and the single show belong to this failure
    // alone.
    Rig rig;
    rig.desk->connect(url);
    EXPECT_EQ(rig.desk->pageView(), (View{"unreachable", url, ""})) << url;
    EXPECT_TRUE(rig.desk->liveSettings().servers.empty());
    EXPECT_EQ(rig.win->shows, 1);
  }
  Rig rig;
  auto st = rig.desk->status(noVersion.base());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "not an Brindel server");
}

// The naming service on loopback, with a record per name.
struct FakeConnect {
  std::mutex mu;
  std::map<std::string, base::Json> records;
  // Counts each request, also those answered 404, so a test can show that none was made.
  std::atomic<int> asked{0};
  std::unique_ptr<FakeHTTP> http;
  std::unique_ptr<EnvVar> env;
  FakeConnect() {
    http = std::make_unique<FakeHTTP>([this](http::ResponseWriter& w, http::Request& r) {
      ++asked;
      std::lock_guard lk(mu);
      std::string prefix = "/v1/servers/";
      // Checks with count before the lookup by [], which would add an empty record for an unknown
      // name and make it known from then on.
      if (r.path.starts_with(prefix) && records.count(r.path.substr(prefix.size()))) {
        w.writeHeader(200);
        (void)w.write(base::dumpJSON(records[r.path.substr(prefix.size())]));
        return;
      }
      http::writeText(w, 404, "no such name");
    });
    // Needs the server's address, so it comes after http is made. The slash at the end must not be
    // doubled by the caller: //v1/servers/barr would not start with the handler's prefix.
    env = std::make_unique<EnvVar>("BRINDEL_CONNECT_API", http->base() + "/");
  }
};

TEST(IdentityProof, Outcomes) {
  FakeConnect svc;
  svc.records["barr"] = {{"name", "barr"}, {"url", "https://x"}, {"key", "K2"}, {"replaced", {"K1"}}};
  svc.records["nokey"] = {{"name", "nokey"}, {"url", "https://x"}};
  // What the server proves, by the key it holds.
  std::string holds = "K2";
  auto tweak = [&](Deps& d) {
    // ask succeeds only when the expected key is the one held, while identify reports the held key
    // with nothing expected.
    d.identity.ask = [&](const base::Context&, const std::string&, const std::string& host,
                         const std::string& expected) -> base::Result<std::string> {
      EXPECT_EQ(host, fqdn(host.substr(0, host.find('.'))));
      if (expected == holds) return holds;
      return base::fail(errOther());
    };
    d.identity.identify = [&](const base::Context&, const std::string&,
                              const std::string&) -> base::Result<std::string> { return holds; };
  };
  auto url = std::string("http://127.0.0.1:1");
  {
    Rig rig(tweak);
    auto [k, e] = rig.desk->provenAt(url, "");  // outside the zone: nothing to prove
    EXPECT_EQ(k, "");
    EXPECT_FALSE(e.has_value());
  }
  {
    Rig rig(tweak);  // no saved key: the service's key is expected and proved
    auto [k, e] = rig.desk->provenAt(url, "barr");
    EXPECT_EQ(k, "K2");
    EXPECT_FALSE(e.has_value());
  }
  {
    Rig rig(tweak);  // the service gives a record without key
    // With no key in the record there is nothing to compare, so the result is an empty key and no
    // error, as it is outside the zone.
    auto [k, e] = rig.desk->provenAt(url, "nokey");
    EXPECT_EQ(k, "");
    EXPECT_FALSE(e.has_value());
  }
  {
    Rig rig(tweak);  // the service does not know the name
    auto [k, e] = rig.desk->provenAt(url, "unknown");
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->is(errUnlisted()));
  }
  {
    // A saved key that the service lists as replaced by the key the server now proves.
    Rig rig(tweak, "{\"servers\":[{\"url\":\"https://barr" + Z + "\",\"key\":\"K1\"},"
                   "{\"url\":\"https://10-1-1-1.barr" + Z + ":7576\",\"key\":\"K1\"}]}");
    // The server no longer holds the saved K1, but the record has K2 with K1 in its replaced list.
    // Key and error come back together, so the caller can save K2 and still say what happened.
    auto [k, e] = rig.desk->provenAt(url, "barr");
    EXPECT_EQ(k, "K2");
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->is(errReinstalled()));
  }
  {
    // A saved key the service does not list as replaced: another server.
    Rig rig(tweak, "{\"servers\":[{\"url\":\"https://barr" + Z + "\",\"key\":\"K0\"}]}");
    auto [k, e] = rig.desk->provenAt(url, "barr");
    EXPECT_EQ(k, "");
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->is(errOther()));
  }
  {
    // No saved key and the server proves another: another server.
    holds = "K9";
    Rig rig(tweak);
    auto [k, e] = rig.desk->provenAt(url, "barr");
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->is(errOther()));
  }
}

// The real proof over loopback: a server signing with its install key, checked by the
// shell's connect::ask, with the service's record on a fake naming service.
TEST(IdentityProof, RealProofOverLoopback) {
  FakeConnect svc;
  std::string serverKey = *connect::makeKey(), oldKey = *connect::makeKey(), otherKey = *connect::makeKey();
  auto pub = [](const std::string& k) { return *connect::publicKeyOf(k); };
  FakeHTTP srv([&](http::ResponseWriter& w, http::Request& r) {
    auto id = connect::prove(serverKey, "barr" + Z, r.query("n").value_or(""));
    w.writeHeader(200);
    (void)w.write(base::dumpJSON(connect::toJSON(*id)));
  });
  auto real = [](Deps& d) { d.identity = connectIdentity(); };
  {
    // The braces let go of the lock before provenAt runs: the service's handler takes the same
    // mutex, so a lock still held would keep the record from being answered.
    std::lock_guard lk(svc.mu);
    svc.records["barr"] = {{"name", "barr"}, {"url", srv.base()}, {"key", pub(serverKey)}};
  }
  {
    Rig rig(real);
    auto [k, e] = rig.desk->provenAt(srv.base(), "barr");
    EXPECT_FALSE(e.has_value()) << e->message();
    EXPECT_EQ(k, pub(serverKey));
  }
  {
    std::lock_guard lk(svc.mu);  // the service binds the name to another install
    svc.records["barr"] = {{"name", "barr"}, {"url", srv.base()}, {"key", pub(otherKey)}};
  }
  {
    Rig rig(real);
    // The server still signs with serverKey while the record now names the public half of
    // otherKey, so the proof fails.
    auto [k, e] = rig.desk->provenAt(srv.base(), "barr");
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->is(errOther())) << e->message();
  }
  {
    std::lock_guard lk(svc.mu);  // the server was reinstalled: its new key replaces the saved one
    svc.records["barr"] = {
        {"name", "barr"}, {"url", srv.base()}, {"key", pub(serverKey)}, {"replaced", {pub(oldKey)}}};
  }
  {
    Rig rig(real, "{\"servers\":[{\"url\":\"https://barr" + Z + "\",\"key\":\"" + pub(oldKey) + "\"}]}");
    auto [k, e] = rig.desk->provenAt(srv.base(), "barr");
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->is(errReinstalled())) << e->message();
    EXPECT_EQ(k, pub(serverKey));
  }
}

TEST(Lookup, TheServiceGivesTheCurrentAddress) {
  FakeConnect svc;
  FakeHTTP srv(testkit::statusHandler("Barr"));
  svc.records["barr"] = {{"name", "barr"}, {"url", srv.base()}};
  Rig rig;
  // The address comes from the record, so it can differ fully from the one asked about; a name
  // without a record gives empty text.
  EXPECT_EQ(rig.desk->lookup("https://barr" + Z), srv.base());
  EXPECT_EQ(rig.desk->lookup("https://other" + Z), "");
  EXPECT_EQ(rig.desk->lookup("http://192.168.1.20:7575"), "");
  int before = svc.asked;
  EXPECT_EQ(rig.desk->lookup("http://nas.local:7575"), "");
  EXPECT_EQ(svc.asked, before);  // not a name of the zone: the service is not asked
}

}  // namespace
}  // namespace brindel::desktop

namespace brindel::desktop {
namespace {

// Servers of the naming zone, answered in memory: nothing is looked up or sent anywhere.
struct ZoneRig {
  std::map<std::string, std::string> status;  // base URL -> status body
  std::map<std::string, std::string> records;  // name -> naming service record
  std::string proves;                          // the key every server proves
  std::unique_ptr<testkit::Rig> rig;
  std::vector<std::string> asked;
  explicit ZoneRig(std::string settingsJSON = {}) {
    rig = std::make_unique<testkit::Rig>(
        [this](Deps& d) {
          // Answers the shell's HTTP requests from the two maps. A status address is matched
          // whole, port included, then a record is looked up by name; whatever is left fails as a
          // host that cannot be resolved.
          d.get = [this](const std::string& url, base::Duration, const base::Context&) -> Result<base::HttpResponse> {
            asked.push_back(url);
            base::HttpResponse r;
            for (auto& [base, body] : status)
              if (url == base + "/api/status") {
                r.status = 200;
                r.body = body;
                return r;
              }
            auto prefix = apiBase() + "/v1/servers/";
            if (url.starts_with(prefix) && records.count(url.substr(prefix.size()))) {
              r.status = 200;
              r.body = records[url.substr(prefix.size())];
              return r;
            }
            // An unknown name is an answer with status 404 and not a failed request, which keeps
            // an unlisted name apart from a service out of reach.
            if (url.starts_with(prefix)) {
              r.status = 404;
              return r;
            }
            return base::fail(base::ErrorKind::IO, url + ": Could not resolve host");
          };
          d.identity.ask = [this](const base::Context&, const std::string&, const std::string&,
                                  const std::string& expected) -> Result<std::string> {
            // proves is read when the call is made, so a test may set it after the rig is built.
            if (expected == proves) return proves;
            return base::fail(errOther());
          };
          d.identity.identify = [this](const base::Context&, const std::string&,
                                       const std::string&) -> Result<std::string> { return proves; };
        },
        settingsJSON);
  }
  // Goes through rig on each call, so it follows when a test puts another Rig in its place.
  Desktop& desk() { return *rig->desk; }
};

const std::string kStatus = R"({"name":"Barr","version":"1.0.0"})";

TEST(ConnectZone, ProvedFirstTimeSavedWithItsKey) {
  ZoneRig z;
  auto url = "https://barr" + Z;
  z.status[url] = kStatus;
  z.records["barr"] = R"({"name":"barr","url":"https://barr.on.brindel.app","key":"K1"})";
  z.proves = "K1";
  // The name is in the zone and no key is saved yet, so the record's K1 is what the server must
  // prove. It does, and K1 is saved with the address.
  z.desk().connect(url);
  EXPECT_EQ(z.desk().liveSettings().servers, (std::vector<Saved>{{"Barr", url, "K1"}}));
  EXPECT_EQ(z.rig->win->navigated().back(), url + "?app=desktop");
}

TEST(ConnectZone, FailuresOfTheProofGiveTheirViews) {
  auto url = "https://barr" + Z;
  {
    ZoneRig z;  // the service does not know the name
    z.status[url] = kStatus;
    z.desk().connect(url);
    EXPECT_EQ(z.desk().pageView(), (View{"unchecked", url, ""}));
    EXPECT_TRUE(z.desk().liveSettings().servers.empty());
  }
  {
    ZoneRig z;  // another server answers under the name
    z.status[url] = kStatus;
    z.records["barr"] = R"({"name":"barr","key":"K1"})";
    z.proves = "K9";
    // The record has K1 and the server proves K9, so the view is "other" and not "unchecked".
    z.desk().connect(url);
    EXPECT_EQ(z.desk().pageView(), (View{"other", url, ""}));
    EXPECT_TRUE(z.desk().liveSettings().servers.empty());  // nothing is saved
  }
}

TEST(ConnectZone, WithoutTheProofInThisBuildANameWithAKeyCannotBeChecked) {
  auto url = "https://barr" + Z;
  ZoneRig z;
  z.status[url] = kStatus;
  z.records["barr"] = R"({"name":"barr","key":"K1"})";
  z.rig.reset();
  // The same rig without the identity seam.
  z.rig = std::make_unique<testkit::Rig>([&z](Deps& d) {
    d.get = [&z](const std::string& u, base::Duration, const base::Context&) -> Result<base::HttpResponse> {
      base::HttpResponse r;
      r.status = 200;
      r.body = u.ends_with("/api/status") ? kStatus : z.records["barr"];
      return r;
    };
  });
  // The record has a key, which calls for a proof, but this rig was given nothing to make one
  // with. The view is therefore "unchecked" although the status answer is good.
  z.desk().connect(url);
  EXPECT_EQ(z.desk().pageView(), (View{"unchecked", url, ""}));
}

TEST(ConnectZone, AReinstalledServerIsShownAfterContinue) {
  auto url = "https://barr" + Z;
  auto other = "https://192-168-1-5.barr" + Z + ":7576";
  ZoneRig z("{\"servers\":[{\"url\":\"" + url + "\",\"key\":\"K1\"},{\"url\":\"" + other +
            "\",\"key\":\"K1\"}],\"shown\":\"" + url + "\"}");
  z.status[url] = kStatus;
  z.records["barr"] = R"({"name":"barr","key":"K2","replaced":["K1"]})";
  z.proves = "K2";
  z.desk().connect(url);
  EXPECT_EQ(z.desk().pageView(), (View{"reinstalled", url, ""}));
  auto s = z.desk().liveSettings();
  ASSERT_EQ(s.servers.size(), 2u);
  EXPECT_EQ(s.servers[0].key, "K2");
  EXPECT_EQ(s.servers[1].key, "K2");  // every saved entry of that name
  // The new key is saved at once, but the window goes nowhere until the user continues; goTo then
  // needs only the address kept in the view.
  EXPECT_TRUE(z.rig->win->navigated().empty());
  z.desk().goTo(z.desk().pageView().server);  // what the page's Continue does
  EXPECT_EQ(z.rig->win->navigated().back(), url + "?app=desktop");
}

TEST(ConnectZone, TheServiceGivesTheAddressOfAServerThatMoved) {
  auto url = "https://barr" + Z;
  ZoneRig z;
  z.status["http://203.0.113.9:7575"] = kStatus;  // the named address does not answer
  z.records["barr"] = R"({"name":"barr","url":"http://203.0.113.9:7575"})";
  // The typed address gives no status, while the one in the record does, so the record's address
  // is saved in its place. The key stays empty because the record has none.
  z.desk().connect(url);
  auto s = z.desk().liveSettings();
  ASSERT_EQ(s.servers.size(), 1u);
  EXPECT_EQ(s.servers[0], (Saved{"Barr", "http://203.0.113.9:7575", ""}));
  EXPECT_EQ(z.rig->win->navigated().back(), "http://203.0.113.9:7575?app=desktop");
}

TEST(ShowChosen, ABareNameTriesTheHomeNetworkThenTheZone) {
  ZoneRig z;
  z.status["https://barr" + Z + ":7576"] = kStatus;
  // Gives three candidates, one on the home network and two in the zone. Only the last has a
  // status here, so the first two must fail before it is shown.
  auto list = serverURLs("barr");
  ASSERT_TRUE(list.has_value());
  z.desk().showChosen(*list);
  EXPECT_EQ(z.desk().liveSettings().shown, "https://barr" + Z + ":7576");
  // One lookup of the name first, then the probes in order: the home network, then the zone.
  std::vector<std::string> want = {apiBase() + "/v1/servers/barr", "http://barr:7575/api/status",
                                   "https://barr" + Z + "/api/status", "https://barr" + Z + ":7576/api/status"};
  // More requests may follow these four, and the copy up to begin() + 4 needs at least that many
  // to exist.
  ASSERT_GE(z.asked.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(z.asked.begin(), z.asked.begin() + 4), want);
}

}  // namespace
}  // namespace brindel::desktop
