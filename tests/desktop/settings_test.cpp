// desktop.json: its form, its reading with the one-time conversion, saving, and the window.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/atomicfile.h"
#include "kit.h"

namespace brindel::desktop {
namespace {

using testkit::Rig;

TEST(SettingsFile, WritesMembersInOrderAndLeavesEmptyOnesOut) {
  Settings s;
  // host is written even when false, so a file of defaults still has one member; port, servers,
  // shown and window vanish at their defaults.
  EXPECT_EQ(encodeSettings(s), "{\n  \"host\": false\n}");

  s.host = true;
  s.port = 8080;
  // One entry lacks a key and the other a name: the rule for empty strings holds inside the list
  // too.
  s.servers = {{"Den", "http://192.168.1.20:7575", ""}, {"", "https://barr.on.brindel.app", "k1"}};
  s.shown = "local";
  s.window = shell::Rect{5, 6, 1280, 800};
  EXPECT_EQ(encodeSettings(s),
            "{\n"
            "  \"host\": true,\n"
            "  \"port\": 8080,\n"
            "  \"servers\": [\n"
            "    {\n"
            "      \"name\": \"Den\",\n"
            "      \"url\": \"http://192.168.1.20:7575\"\n"
            "    },\n"
            "    {\n"
            "      \"url\": \"https://barr.on.brindel.app\",\n"
            "      \"key\": \"k1\"\n"
            "    }\n"
            "  ],\n"
            "  \"shown\": \"local\",\n"
            "  \"window\": {\n"
            "    \"X\": 5,\n"
            "    \"Y\": 6,\n"
            "    \"Width\": 1280,\n"
            "    \"Height\": 800\n"
            "  }\n"
            "}");
}

TEST(SettingsFile, ReadsWhatItCanAndConvertsTheOlderMembers) {
  struct Case {
    const char* name;
    const char* text;
    Settings want;
  };
  // The old "mode":"host" turns into two members, host and shown.
  Settings hostLocal;
  hostLocal.host = true;
  hostLocal.shown = "local";
  Settings client;
  client.servers = {{"", "http://nas.local:7575", ""}};
  client.shown = "http://nas.local:7575";
  Settings mixed;
  mixed.host = true;
  mixed.port = 9000;
  mixed.servers = {{"A", "http://a:7575", "k"}};
  // A wrong type costs only its own member: "yes" and "80" are not converted, yet shown, which
  // follows them, is still read.
  Settings wrongTypes;
  wrongTypes.shown = "x";
  std::vector<Case> cases = {
      {"missing members", "{}", Settings{}},
      {"not JSON", "{\"host\": tru", Settings{}},
      {"not an object", "[1,2]", Settings{}},
      {"mode host alone", "{\"mode\":\"host\"}", hostLocal},
      {"mode client replaces the list",
       "{\"mode\":\"client\",\"server\":\"http://nas.local:7575\",\"servers\":[{\"url\":\"http://old\"}]}", client},
      {"another mode does nothing", "{\"mode\":\"other\",\"server\":\"http://x\"}", Settings{}},
      {"names without regard to case",
       "{\"HOST\":true,\"Port\":9000,\"Servers\":[{\"NAME\":\"A\",\"Url\":\"http://a:7575\",\"KEY\":\"k\"}]}", mixed},
      {"a member of the wrong type keeps its default", "{\"host\":\"yes\",\"port\":\"80\",\"shown\":\"x\"}",
       wrongTypes},
  };
  for (auto& c : cases) {
    EXPECT_EQ(decodeSettings(c.text), c.want) << c.name;
  }
  // Width 399 is below the minimum of 400 that windowOptions applies, but decoding keeps it: the
  // size is judged when the window is made, not when the file is read.
  auto w = decodeSettings("{\"window\":{\"x\":1,\"y\":2,\"width\":399,\"height\":800}}");
  ASSERT_TRUE(w.window.has_value());
  EXPECT_EQ(*w.window, (shell::Rect{1, 2, 399, 800}));
}

// The conversion happens on reading, and a save writes only the new members. Once saved, the file
// has no mode left that could override a later choice at the next start.
TEST(SettingsFile, TheOldModeIsNeverWrittenBack) {
  Rig rig({}, "{\"mode\":\"host\"}");
  auto live = rig.desk->liveSettings();
  EXPECT_TRUE(live.host);
  EXPECT_EQ(live.shown, "local");
  rig.desk->saveSettings();
  auto text = base::readFile(rig.configDir() + "/desktop.json");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\n  \"host\": true,\n  \"shown\": \"local\"\n}");
}

TEST(SettingsFile, NoFileMeansDefaultsAndNothingWrittenUntilAChange) {
  Rig rig;
  EXPECT_EQ(rig.desk->liveSettings(), Settings{});
  EXPECT_FALSE(std::filesystem::exists(rig.configDir() + "/desktop.json"));
  // Forgetting an address that is not in the list still saves, which is what creates the file
  // here.
  rig.desk->forget("http://nothing");
  EXPECT_TRUE(std::filesystem::exists(rig.configDir() + "/desktop.json"));
  struct stat st{};
  ASSERT_EQ(::stat((rig.configDir() + "/desktop.json").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Makes the save fail through the limit on file size. SIGXFSZ must be ignored first, because its
// default action ends the process instead of letting the write return an error.
TEST(SettingsFile, ASaveThatCannotWriteKeepsTheOldFile) {
  Rig rig({}, "{\"host\":false,\"shown\":\"http://a:7575\",\"servers\":[{\"url\":\"http://a:7575\"}]}");
  auto before = base::readFile(rig.configDir() + "/desktop.json");
  ASSERT_TRUE(before.has_value());
  // Writes of more than a few bytes fail (EFBIG) while the limit holds.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Copying the old limits keeps the hard limit as it was, so the soft one can be raised again
  // afterwards without privileges.
  rlimit tiny = old;
  // The text to be saved is 19 bytes long ("host": false in its braces), so it cannot fit into 8.
  tiny.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  // Removes the server from the list and, as it was the shown one, empties shown as well; only the
  // write to disk fails.
  rig.desk->forget("http://a:7575");
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(*base::readFile(rig.configDir() + "/desktop.json"), *before);
  for (auto& e : std::filesystem::directory_iterator(rig.configDir()))
    EXPECT_EQ(e.path().filename(), "desktop.json") << "a temporary file was left: " << e.path();
  // The live settings changed all the same; the next save writes them whole.
  EXPECT_EQ(rig.desk->liveSettings().shown, "");
  // The limit is back to its old value, so the same content can now be written.
  rig.desk->saveSettings();
  EXPECT_EQ(*base::readFile(rig.configDir() + "/desktop.json"), "{\n  \"host\": false\n}");
}

TEST(WindowSettings, OptionsAndSavedBounds) {
  struct Case {
    const char* window;
    bool placed;
  };
  // The minimum is inclusive: 400 by 300 is accepted, while 399 wide or 299 high is refused. Each
  // refused case fails on one side only, so both checks are covered.
  std::vector<Case> cases = {
      {"{\"X\":30,\"Y\":40,\"Width\":900,\"Height\":600}", true},
      {"{\"X\":30,\"Y\":40,\"Width\":399,\"Height\":800}", false},
      {"{\"X\":30,\"Y\":40,\"Width\":400,\"Height\":299}", false},
      {"{\"X\":30,\"Y\":40,\"Width\":400,\"Height\":300}", true},
  };
  for (auto& c : cases) {
    Rig rig({}, std::string("{\"window\":") + c.window + "}");
    auto o = rig.desk->windowOptions(false);
    EXPECT_EQ(o.bounds.has_value(), c.placed) << c.window;
    // A rectangle that is too small is dropped whole, position included, and the default size is
    // used.
    if (!c.placed) {
      EXPECT_EQ(o.width, 1280);
      EXPECT_EQ(o.height, 800);
    }
    EXPECT_EQ(o.title, "Brindel");
    EXPECT_EQ(o.url, "/");
    EXPECT_EQ(o.minWidth, 400);
    EXPECT_EQ(o.minHeight, 300);
    EXPECT_EQ(o.bgRed, 10);
    EXPECT_EQ(o.bgBlue, 13);
    EXPECT_FALSE(o.hidden);
  }
  Rig rig;
  EXPECT_TRUE(rig.desk->windowOptions(true).hidden);
  EXPECT_NE(rig.desk->windowOptions(true).startScript.find("BrindelNative"), std::string::npos);
}

TEST(WindowSettings, ClosingHidesAndStoresTheBounds) {
  Rig rig;
  rig.win->rect = shell::Rect{11, 22, 1111, 777};
  // hide() reads the rectangle from the window, puts it into the live settings and writes the
  // file, all before it returns.
  rig.desk->hide();
  EXPECT_TRUE(rig.win->hidden);
  auto text = base::readFile(rig.configDir() + "/desktop.json");
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"Width\": 1111"), std::string::npos) << *text;
  EXPECT_EQ(*rig.desk->liveSettings().window, (shell::Rect{11, 22, 1111, 777}));
}

TEST(WindowSettings, SecondStartsAndPageMessages) {
  Rig rig;
  rig.desk->secondLaunch({"brindel-desktop"});
  EXPECT_EQ(rig.win->shows, 1);
  EXPECT_EQ(rig.app.quits, 0);
  // Unlike at a first start, --background does not keep the window hidden here.
  rig.desk->secondLaunch({"brindel-desktop", "--background"});
  EXPECT_EQ(rig.win->shows, 2);
  rig.desk->secondLaunch({"--quit"});  // the program name is never an option
  EXPECT_EQ(rig.app.quits, 0);
  EXPECT_EQ(rig.win->shows, 3);
  // The option is found at any place after the program name, even behind an unknown argument.
  rig.desk->secondLaunch({"brindel-desktop", "x", "--quit"});
  EXPECT_EQ(rig.app.quits, 1);

  // Messages are compared whole: the trailing space makes this one unknown, and the view stays
  // unset.
  rig.desk->onMessage("brindel:choose ");
  EXPECT_EQ(rig.desk->pageView().name, "");
  rig.desk->onMessage("brindel:choose");
  EXPECT_EQ(rig.desk->pageView().name, "choose");
  // The count was 3 before the quit launch, so only one of the calls since then has shown the
  // window.
  EXPECT_EQ(rig.win->shows, 4);
}

TEST(WindowSettings, DisplayDecidesWhatIsShown) {
  {
    Rig rig;  // nothing shown: the chooser, brought forward
    rig.desk->display();
    EXPECT_EQ(rig.desk->pageView().name, "choose");
    EXPECT_EQ(rig.win->shows, 1);
  }
  {
    Rig rig({}, "{\"host\":false,\"shown\":\"local\"}");  // local without hosting: the chooser
    rig.desk->display();
    EXPECT_EQ(rig.desk->pageView().name, "choose");
  }
  {
    Rig rig({}, "{\"host\":true,\"shown\":\"local\"}");  // hosting not started yet
    rig.desk->display();
    EXPECT_EQ(rig.desk->pageView().name, "starting");
    // The starting page is set without bringing the window forward; that waits for the next state.
    EXPECT_EQ(rig.win->shows, 0);
    rig.desk->setHost("port", "", "");  // redisplays: the state's view, brought forward
    EXPECT_EQ(rig.desk->pageView().name, "port");
    EXPECT_EQ(rig.win->shows, 1);
  }
}

}  // namespace
}  // namespace brindel::desktop

namespace brindel::desktop {
namespace {

// Background mode holds back only the showing of the window: begin() still picks the page and
// fills the tray.
TEST(Begin, ABackgroundStartBringsNothingForward) {
  {
    testkit::Rig rig([](Deps& d) { d.background = true; });
    rig.desk->begin();
    EXPECT_EQ(rig.desk->pageView().name, "choose");
    EXPECT_EQ(rig.win->shows, 0);
    EXPECT_FALSE(testkit::labels(rig.tray->items()).empty());  // the tray is filled
  }
  {
    testkit::Rig rig;  // the same start in the foreground shows the chooser
    rig.desk->begin();
    EXPECT_EQ(rig.win->shows, 1);
  }
}

}  // namespace
}  // namespace brindel::desktop
