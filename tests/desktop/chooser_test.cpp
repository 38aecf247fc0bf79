// The chooser page's API behind its guard, through the window shell's asset handler.
#include "base/jsonvalue.h"
#include "kit.h"

namespace brindel::desktop {
namespace {

using testkit::Rig;

// Runs one request straight through serveAsset and returns its answer, so no window or socket
// takes part. The default header list gives POST routes the JSON type their guard asks for. A
// caller's own list replaces the default whole: passing {} sends no Content-Type at all.
shell::AssetResponse call(Desktop& d, std::string method, std::string target, std::string body = {},
                          std::vector<std::pair<std::string, std::string>> headers = {
                              {"Content-Type", "application/json"}}) {
  shell::AssetRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.headers.emplace_back("Host", "app");
  return d.serveAsset(r);
}

// The name is matched exactly, case included, and the first match wins. An absent header gives "",
// the same as an empty one.
std::string header(const shell::AssetResponse& r, const std::string& name) {
  for (auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

TEST(ChooserGuard, JSONOnlyAndSameOrigin) {
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"POST", {{"Content-Type", "application/json; charset=utf-8"}}, 200, ""},
      {"POST", {{"Content-Type", "Application/JSON"}}, 200, ""},
      {"POST", {{"Content-Type", "text/plain"}}, 415, "JSON only"},
      {"POST", {}, 415, "JSON only"},
      {"POST", {{"Content-Type", "application/jsonp"}}, 415, "JSON only"},
      {"POST", {{"Content-Type", "application/json"}, {"Origin", "brindel://app"}}, 200, ""},
      {"POST", {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}}, 403, "another origin"},
      {"POST", {{"Content-Type", "application/json"}, {"Origin", "brindel://app:8080"}}, 403, "another origin"},
      {"POST", {{"Content-Type", "application/json"}, {"Origin", "null"}}, 403, "another origin"},
      {"GET", {{"Origin", "http://evil.example"}}, 200, ""},
  };
  for (auto& c : cases) {
    // A new rig for each case, so that a forget which went through cannot change the settings the
    // next case runs on.
    Rig rig;
    // No server "x" is stored, so the 200 rows also pin that forgetting an unknown address is no
    // error.
    auto r = call(*rig.desk, c.method, c.method == "GET" ? "/api/state" : "/api/forget", "{\"url\":\"x\"}",
                  c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << (c.headers.empty() ? "" : c.headers[0].second);
    // Only the refusals list a body. They answer in plain text, not JSON.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(ChooserAPI, StateWithHostingOff) {
  Rig rig({}, "{\"servers\":[{\"url\":\"http://a:7575\",\"name\":\"A\"}],\"shown\":\"http://a:7575\"}");
  auto r = call(*rig.desk, "GET", "/api/state");
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(r.body.ends_with("}\n"));
  auto j = base::parseJSON(r.body);
  ASSERT_TRUE(j.has_value());
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  // The whole key list is compared, so an added key fails as surely as a lost one. With hosting
  // off there is no "self".
  EXPECT_EQ(keys, (std::vector<std::string>{"fixed", "going", "host", "local", "os", "port", "servers", "shown",
                                            "version", "view"}));
  EXPECT_EQ((*j)["local"], (base::Json{{"name", ""}}));
  // The port travels as text, and 7575 is given because these settings store none.
  EXPECT_EQ((*j)["port"], "7575");
  EXPECT_EQ((*j)["servers"], (base::Json::parse(R"([{"name":"A","url":"http://a:7575"}])")));
  EXPECT_EQ((*j)["version"], "1.0.0");
}

TEST(ChooserAPI, StateWhileHostingIsOnHasSelf) {
  Rig rig({}, "{\"host\":true,\"port\":8123}");
  // The state is set by hand instead of through startHost, since the test is about the reply and
  // needs no running server.
  rig.desk->setHost("on", "", "");
  auto j = base::parseJSON(call(*rig.desk, "GET", "/api/state").body);
  ASSERT_TRUE(j.has_value());
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"fixed", "going", "host", "local", "os", "port", "self", "servers",
                                            "shown", "version", "view"}));
  // The stored port 8123 ends up in the address: with no host in the listen address, the
  // home-network one is put before it.
  EXPECT_EQ((*j)["self"], "http://192.0.2.7:8123");
  EXPECT_EQ((*j)["local"]["name"], "on");
}

// "self" is an address the hosted server answers on: the home-network one only when it
// listens on every address.
TEST(ChooserAPI, SelfIsAnAddressTheHostedServerAnswersOn) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:9001", "http://127.0.0.1:9001"}, {"[::1]:9002", "http://[::1]:9002"},
      {"localhost:9003", "http://localhost:9003"}, {"192.0.2.9:9004", "http://192.0.2.9:9004"},
      {":9005", "http://192.0.2.7:9005"},          {"0.0.0.0:9006", "http://192.0.2.7:9006"},
      {"[::]:9007", "http://192.0.2.7:9007"},
  };
  for (auto [listen, want] : cases) {
    // Set before the rig is built, so that the desktop never sees another listen address in this
    // round.
    testkit::EnvVar env("BRINDEL_LISTEN", listen);
    Rig rig({}, "{\"host\":true}");
    rig.desk->setHost("on", "", "");
    auto j = base::parseJSON(call(*rig.desk, "GET", "/api/state").body);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ((*j)["self"], want) << listen;
  }
}

TEST(ChooserAPI, FixedPortFromTheEnvironment) {
  testkit::EnvVar env("BRINDEL_LISTEN", ":9000");
  Rig rig;
  auto j = base::parseJSON(call(*rig.desk, "GET", "/api/state").body);
  // A listen address in the environment overrides the stored port, and "fixed" tells the page so.
  EXPECT_EQ((*j)["fixed"], true);
  EXPECT_EQ((*j)["port"], "9000");
  // ":9000" names no host, so the shell reaches its own server over loop-back.
  EXPECT_EQ(rig.desk->local(), "http://127.0.0.1:9000");
}

TEST(ChooserAPI, PortRoute) {
  // One below 1024, one above 65535, a number sent as text, a missing key and a body that is no
  // JSON: all get the same answer, so the page needs one message only.
  for (auto body : {"{\"port\":80}", "{\"port\":70000}", "{\"port\":\"8080\"}", "{}", "nonsense"}) {
    Rig rig;
    auto r = call(*rig.desk, "POST", "/api/port", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "a port from 1024 to 65535");
  }
  Rig rig;
  // The key is found whatever its case: "PORT" sets the port as "port" does.
  EXPECT_EQ(call(*rig.desk, "POST", "/api/port", "{\"PORT\":8080}").status, 200);
  // Polled, because the 200 does not promise that the new port is stored yet.
  EXPECT_TRUE(testkit::eventually([&] { return rig.desk->liveSettings().port == 8080; }));
  EXPECT_EQ(call(*rig.desk, "POST", "/api/port", "{\"port\":7575}").status, 200);
  // 7575 is the default and is stored as 0, the value that stands for no choice of one's own.
  EXPECT_TRUE(testkit::eventually([&] { return rig.desk->liveSettings().port == 0; }));
}

TEST(ChooserAPI, ShowRoute) {
  Rig rig;
  // Blanks alone count as no address, which gets a different message from a malformed one.
  auto r = call(*rig.desk, "POST", "/api/show", "{\"url\":\"  \"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "no address");
  r = call(*rig.desk, "POST", "/api/show", "{\"url\":\"ftp://nas\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "not an address: nas");

  testkit::FakeHTTP srv(testkit::statusHandler("Den"));
  r = call(*rig.desk, "POST", "/api/show", "{\"url\":\"" + srv.base() + "\"}");
  EXPECT_EQ(r.status, 200);
  // The route answers before the web view has moved, so the test waits for the last navigation.
  // The query is added for the web view alone; the stored address below is without it.
  EXPECT_TRUE(testkit::eventually([&] {
    auto n = rig.win->navigated();
    return !n.empty() && n.back() == srv.base() + "?app=desktop";
  }));
  auto s = rig.desk->liveSettings();
  EXPECT_EQ(s.shown, srv.base());
  ASSERT_EQ(s.servers.size(), 1u);
  // The request carried only a URL. The name comes from the status the fake server answers with.
  EXPECT_EQ(s.servers[0].name, "Den");
}

TEST(ChooserAPI, ContinueOnlyWhenReinstalled) {
  Rig rig;
  rig.desk->setView("unreachable", "http://x:7575", "");
  // In any view but "reinstalled" the call still answers 200 and simply goes nowhere.
  EXPECT_EQ(call(*rig.desk, "POST", "/api/continue", "{}").status, 200);
  EXPECT_TRUE(rig.win->navigated().empty());
  rig.desk->setView("reinstalled", "http://x:7575", "");
  EXPECT_EQ(call(*rig.desk, "POST", "/api/continue", "{}").status, 200);
  // Read without polling: by the time this route answers, the web view has been sent on.
  ASSERT_EQ(rig.win->navigated().size(), 1u);
  EXPECT_EQ(rig.win->navigated()[0], "http://x:7575?app=desktop");
}

TEST(ChooserAPI, ForgetAndServers) {
  Rig rig(
      [](Deps& d) {
        d.find = [](const base::Context&, base::Duration t) {
          // The search over the home network is given one and a half seconds, and the request
          // waits for it.
          EXPECT_EQ(t, std::chrono::milliseconds(1500));
          return std::vector<lan::Server>{{"Den", "http://192.0.2.9:7575", "1.0.0"}};
        };
      },
      "{\"servers\":[{\"url\":\"http://a:7575\"},{\"url\":\"http://b:7575\"},{\"url\":\"http://a:7575\"}],"
      "\"shown\":\"http://a:7575\"}");
  EXPECT_EQ(call(*rig.desk, "POST", "/api/forget", "{\"url\":\"http://a:7575\"}").status, 200);
  auto s = rig.desk->liveSettings();
  ASSERT_EQ(s.servers.size(), 1u);
  EXPECT_EQ(s.servers[0].url, "http://b:7575");
  EXPECT_EQ(s.shown, "");
  auto r = call(*rig.desk, "GET", "/api/servers");
  // Compared as text, which fixes the key order and the closing newline as well as the values.
  EXPECT_EQ(r.body, "[{\"name\":\"Den\",\"url\":\"http://192.0.2.9:7575\",\"version\":\"1.0.0\"}]\n");
  Rig none;
  // With nothing found the page gets an empty array, which it can loop over like a full one.
  EXPECT_EQ(call(*none.desk, "GET", "/api/servers").body, "[]\n");
}

TEST(ChooserPage, Files) {
  Rig rig;
  auto r = call(*rig.desk, "GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<title>Brindel</title>"), std::string::npos);
  for (auto f : {"/logo.png", "/shared/chooser.css", "/shared/server-card.css", "/shared/server-card.js"})
    EXPECT_EQ(call(*rig.desk, "GET", f).status, 200) << f;
  EXPECT_EQ(call(*rig.desk, "GET", "/nothing.html").status, 404);
  auto up = call(*rig.desk, "GET", "/../desktop.json");  // never a file outside the page's own
  // Both answers will do, a plain refusal or a redirect to the cleaned path; what matters is that
  // no content comes back.
  EXPECT_TRUE(up.status == 404 || up.status == 301) << up.status;
  // The name of the settings file in the config folder, which is not among the page's files.
  EXPECT_EQ(call(*rig.desk, "GET", "/desktop.json").status, 404);
}

TEST(LaunchGate, GoToWaitsForThePage) {
  Rig rig;  // the rig opens the gate; a fresh shell has it closed
  Deps d = rig.desk->deps();
  testkit::TempDir dir;
  d.configDir = dir / "c";
  Desktop fresh(d);
  auto win = std::make_shared<testkit::FakeWindow>();
  fresh.attach(nullptr, win, nullptr);
  // goTo blocks until the gate opens, so it needs a thread of its own; called here it would never
  // let the test send the message.
  std::thread t([&] { fresh.goTo("http://h:1"); });
  // Waiting at the closed gate: nothing is shown until the page has played.
  EXPECT_TRUE(testkit::eventually([&] { return fresh.going() && fresh.gateWaiters() == 1; }));
  EXPECT_TRUE(win->navigated().empty());
  fresh.onMessage("brindel:played");
  // Joined before the last checks: once goTo has returned, the navigation is done and "going" is
  // cleared.
  t.join();
  EXPECT_FALSE(fresh.going());
  EXPECT_EQ(win->navigated(), (std::vector<std::string>{"http://h:1?app=desktop"}));
}

}  // namespace
}  // namespace brindel::desktop
