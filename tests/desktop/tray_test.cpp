// The tray menu by state and language, and the release check.
#include <algorithm>

#include "base/json.h"
#include "kit.h"

namespace brindel::desktop {
namespace {

using testkit::labels;
using testkit::Rig;
using V = std::vector<std::string>;

// Checks the texts, order and actions of the tray menu, its translations, and the release check
// that puts an entry on top. A test sets the state with setHost, fillTray or begin, then reads
// rig.tray->items(), which labels turns into strings: "---" for a separator, "[x]" or "[ ]" for a
// check mark. Clicks go by index, separators counted, so a changed order breaks them. The release
// check runs beside the test, which therefore waits with eventually before it reads a result.
std::function<void(Deps&)> lang(std::string l, bool login = false) {
  return [l, login](Deps& d) {
    d.lang = l;
    // login is copied into the inner lambda, since the desk calls it after lang has returned.
    d.loginEnabled = [login] { return login; };
  };
}

TEST(Tray, MenusByState) {
  {
    Rig rig(lang("fr-FR", true), "{\"host\":true}");
    rig.desk->setHost("on", "", "");
    EXPECT_EQ(labels(rig.tray->items()),
              (V{"Ouvrir Brindel", "Gérer les serveurs…", "---", "Copier l’adresse", "[x] Démarrer avec cet ordinateur",
                 "Ouvrir le journal", "---", "Quitter Brindel (arrête le serveur)"}));
  }
  {
    // There is no Swedish translation, so the English texts appear.
    Rig rig(lang("sv_SE"), "{\"host\":true}");
    rig.desk->setHost("on", "", "");
    EXPECT_EQ(labels(rig.tray->items()),
              (V{"Open Brindel", "Manage servers…", "---", "Copy the address", "[ ] Start with this computer",
                 "Open the log", "---", "Quit Brindel (stops the server)"}));
  }
  {
    // Without hosting, the entries for the address, the login start and the log are all missing.
    Rig rig(lang("en"));
    rig.desk->fillTray();
    EXPECT_EQ(labels(rig.tray->items()), (V{"Open Brindel", "Manage servers…", "---", "Quit Brindel"}));
  }
  {
    Rig rig(lang("en"), "{\"host\":true}");
    // A failed start leaves the reason and the log. The quit entry loses its addition, as no
    // server would be stopped, although host is true in the settings.
    rig.desk->setHost("port", "", "");
    EXPECT_EQ(labels(rig.tray->items()), (V{"Open Brindel", "Manage servers…", "---",
                                            "The server could not start (disabled)", "Open the log", "---",
                                            "Quit Brindel"}));
    rig.desk->setHost("starting", "", "");
    EXPECT_EQ(labels(rig.tray->items()),
              (V{"Open Brindel", "Manage servers…", "---", "Open the log", "---", "Quit Brindel"}));
  }
  {
    // No address on the home network: no entry to copy it.
    Rig rig([](Deps& d) { d.addresses = [] { return std::vector<std::string>{}; }; }, "{\"host\":true}");
    rig.desk->setHost("on", "", "");
    // Index 3 follows Open, Manage and the separator; with an address it would be the copy entry.
    EXPECT_EQ(labels(rig.tray->items())[3], "[ ] Start with this computer");
  }
}

TEST(Tray, EntriesDoWhatTheySay) {
  // Declared before the rig because its callbacks hold references to both vectors, which must
  // outlive it.
  std::vector<std::string> opened;
  std::vector<bool> logins;
  Rig rig(
      [&](Deps& d) {
        d.openFile = [&](const std::string& p) { opened.push_back(p); };
        d.setLogin = [&](bool on) { logins.push_back(on); };
        d.lang = "de";
      },
      "{\"host\":true,\"port\":8100}");
  rig.desk->setHost("on", "", "");
  // With hosting on, the indexes are 0 open, 1 manage, 3 copy, 4 login, 5 log and 7 quit, with
  // separators at 2 and 6. German shows that the actions do not depend on the label texts.
  auto m = rig.tray->items();
  m[3].onClick(false);
  EXPECT_EQ(rig.app.clipboard, "http://192.0.2.7:8100");
  // The argument is the new check state, which is handed on to setLogin.
  m[4].onClick(true);
  EXPECT_EQ(logins, (std::vector<bool>{true}));
  m[5].onClick(false);
  EXPECT_EQ(opened, (V{rig.dataDir() + "/brindel.log"}));
  m[7].onClick(false);
  EXPECT_EQ(rig.app.quits, 1);
  m[1].onClick(false);
  EXPECT_EQ(rig.desk->pageView().name, "choose");
}

TEST(Tray, TextsInEveryLanguage) {
  for (auto l : {"fr", "de", "es", "it", "nl", "pt", "ru", "ja", "ko", "zh"}) {
    Rig rig(lang(l));
    for (auto key : {"Open Brindel", "Copy the address", "Start with this computer", "Open the log", "Quit Brindel",
                     "Quit Brindel (stops the server)", "Manage servers…", "The server could not start"})
      EXPECT_NE(rig.desk->tr(key), key) << l << ": " << key;
    // Every translation must carry the %s, or the version would be missing from the entry.
    auto rel = rig.desk->tr("Brindel %s is available: see what is new", "1.2.0");
    EXPECT_NE(rel.find("1.2.0"), std::string::npos) << l;
    EXPECT_EQ(rel.find("%s"), std::string::npos) << l;
  }
  Rig ja(lang("ja-JP"));
  EXPECT_EQ(ja.desk->tr("Quit Brindel (stops the server)"), "Brindel を終了（サーバーを停止）");
  EXPECT_EQ(ja.desk->tr("Not a known text"), "Not a known text");
}

TEST(Release, TheCheckAddsTheEntryOnlyForANewerRelease) {
  struct Case {
    std::string ours, offered;
    bool entry;
  };
  // The suffix does not make 0.9.0-362p older than 0.9.0. Parts compare as numbers: 10 is above 9,
  // though as text "0.10.0" would sort before "0.9.0".
  std::vector<Case> cases = {{"0.9.0-362p", "0.9.0", false}, {"0.9.0-362p", "0.10.0", true}};
  for (auto& c : cases) {
    // Atomic, and declared before the rig, because the check counts here while the test reads.
    std::atomic<int> asked{0};
    Rig rig([&](Deps& d) {
      d.version = c.ours;
      // The second look comes once the first one's answer is taken in; it waits for the end.
      d.latest = [&](const base::Context& ctx) -> base::Result<Release> {
        if (++asked > 1) {
          ctx.wait();
          return base::fail("ended");
        }
        return Release{c.offered, "2026-01-01", "https://example.invalid/notes"};
      };
      // A wait of one millisecond between checks brings the second call almost at once.
      d.releaseEvery = std::chrono::milliseconds(1);
    });
    rig.desk->begin();
    ASSERT_TRUE(testkit::eventually([&] { return asked > 1; }));
    auto l = labels(rig.tray->items());
    EXPECT_EQ(rig.desk->newest().has_value(), c.entry) << c.offered;
    if (c.entry) {
      ASSERT_GE(l.size(), 2u);
      EXPECT_EQ(l[0], "Brindel " + c.offered + " is available: see what is new");
      EXPECT_EQ(l[1], "---");
      rig.tray->items()[0].onClick(false);
      EXPECT_EQ(rig.app.opened, (V{"https://example.invalid/notes"}));
    } else {
      EXPECT_EQ(l[0], "Open Brindel");
    }
  }
  std::atomic<int> asked{0};
  Rig dev([&](Deps& d) {
    d.version = "dev";
    d.latest = [&](const base::Context&) -> base::Result<Release> {
      ++asked;
      return Release{"9.9.9", "", ""};
    };
  });
  dev.desk->begin();
  // Once the task is gone from the list no call can follow, so a count of 0 is final and not
  // merely early.
  auto checking = [&] {
    auto names = dev.desk->tasks();
    return std::find(names.begin(), names.end(), "release check") != names.end();
  };
  ASSERT_TRUE(testkit::eventually([&] { return !checking(); })) << "the check of a development build ends at once";
  EXPECT_EQ(asked, 0);
}

// The release is newer and gets its entry, but a click passes nothing on to be opened, as the
// address is a file: one.
TEST(Release, NotesAreOpenedOnlyWhenTheyAreAWebPage) {
  Rig rig([](Deps& d) {
    d.version = "1.0.0";
    d.latest = [](const base::Context&) -> base::Result<Release> { return Release{"1.1.0", "", "file:///etc/passwd"}; };
  });
  rig.desk->begin();
  ASSERT_TRUE(testkit::eventually([&] { return rig.desk->newest().has_value(); }));
  // The release can be known before the menu is refilled. Until then item 0 would be another
  // entry, and clicking that would prove nothing.
  testkit::eventually([&] { return !rig.tray->items().empty() && rig.tray->items()[0].label.starts_with("Brindel 1.1.0"); });
  rig.tray->items()[0].onClick(false);
  EXPECT_TRUE(rig.app.opened.empty());
}

}  // namespace
}  // namespace brindel::desktop
