// The session glue: locale, autostart entry, opening with the system's handler, one instance.
#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "base/atomicfile.h"
#include "desktop.h"
#include "kit.h"
#include "platform/desktop.h"
#include "platform/instance.h"

namespace brindel::platform {
namespace {

using desktop::testkit::TempDir;

// The first variable that is not empty decides alone: C in the first place beats ja_JP and gives
// en, and de_DE@euro beats fr_FR. Encoding and modifier are cut off and the underscore becomes a
// hyphen, so pt_BR.utf8 gives pt-BR. C, POSIX and nothing set give en.
TEST(Locale, LanguageTagFromTheEnvironment) {
  struct Case {
    const char *all, *messages, *lang, *want;
  };
  std::vector<Case> cases = {
      {"", "", "fr_FR.UTF-8", "fr-FR"}, {"", "de_DE@euro", "fr_FR", "de-DE"}, {"C", "ja_JP", "", "en"},
      {"", "", "", "en"},               {"", "", "POSIX", "en"},             {"pt_BR.utf8", "", "", "pt-BR"},
      {"", "", "sv", "sv"},
  };
  for (auto& c : cases) EXPECT_EQ(langFromLocale(c.all, c.messages, c.lang), c.want) << c.all << c.messages << c.lang;
}

TEST(Autostart, EntryWrittenReadAndRemoved) {
  TempDir dir;
  auto d = dir / "autostart";
  // The autostart folder does not exist yet: that reads as off, and setLogin has to make it.
  EXPECT_FALSE(loginEnabled("brindel", d));
  ASSERT_TRUE(setLogin(true, "brindel", "Brindel", "/opt/My Apps/brindel-desktop", d).has_value());
  EXPECT_TRUE(loginEnabled("brindel", d));
  auto text = base::readFile(d + "/brindel.desktop");
  ASSERT_TRUE(text.has_value());
  // The path has a space, so Exec must quote it; the argument after it stays outside the quotes.
  EXPECT_NE(text->find("Exec=\"/opt/My Apps/brindel-desktop\" --background\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("Type=Application\n"), std::string::npos);
  ASSERT_TRUE(setLogin(false, "brindel", "Brindel", "", d).has_value());
  EXPECT_FALSE(loginEnabled("brindel", d));
  EXPECT_TRUE(setLogin(false, "brindel", "Brindel", "", d).has_value());  // already off: fine

  // Something that is not an entry file (a folder of that name) reads as off and is replaced.
  std::filesystem::create_directories(d + "/brindel.desktop");
  EXPECT_FALSE(loginEnabled("brindel", d));
  ASSERT_TRUE(setLogin(true, "brindel", "Brindel", "/usr/bin/brindel-desktop", d).has_value());
  EXPECT_TRUE(loginEnabled("brindel", d));
  // Without the program's path nothing is written.
  ASSERT_TRUE(setLogin(false, "brindel", "Brindel", "", d).has_value());
  EXPECT_FALSE(setLogin(true, "brindel", "Brindel", "", d).has_value());
  // The entry was removed just before, so one found here could come only from the refused call.
  EXPECT_FALSE(loginEnabled("brindel", d));

  // A plain path stays as it is. One with a space or special characters goes into double quotes,
  // where dollar, double quote, backtick and backslash each get a backslash in front.
  EXPECT_EQ(desktopExecQuote("/usr/bin/x"), "/usr/bin/x");
  EXPECT_EQ(desktopExecQuote("/a b/$x\"`\\"), "\"/a b/\\$x\\\"\\`\\\\\"");
}

TEST(OpenFile, RunsTheHandlerWithTheTargetAsOneArgument) {
  TempDir dir;
  auto out = dir / "got";
  auto script = dir / "handler.sh";
  // The script writes its argument count and its first argument, each ended by a bar, so a target
  // split at its spaces would show as a count above 1. It needs the execute bits of 0755 to be
  // started.
  ASSERT_TRUE(base::writeFileAtomic(script, "#!/bin/sh\nprintf '%s|' \"$#\" \"$1\" > " + out + "\n", 0755).has_value());
  std::string target = "/tmp/a file; rm -rf $HOME `x`";
  openFile(target, script);
  // The redirect creates the file empty before printf fills it, so wait for content and not only
  // for the file.
  ASSERT_TRUE(desktop::testkit::eventually([&] {
    auto t = base::readFile(out);
    return t && !t->empty();
  }));
  EXPECT_EQ(*base::readFile(out), "1|" + target + "|");
  openFile("x", dir / "no-such-program");  // nothing happens, nothing crashes
}

TEST(SingleInstance, TheSecondStartIsHandedToTheFirst) {
  TempDir dir;
  auto first = SingleInstance::acquire(dir.path(), "instance", {"prog"}, "/");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(first->primary);
  std::promise<std::pair<std::vector<std::string>, std::string>> got;
  // A promise takes one value, so the callback may run only once here; a second hand-over would
  // make set_value throw.
  first->primary->listen([&](std::vector<std::string> a, std::string cwd) { got.set_value({a, cwd}); });
  struct stat st{};
  ASSERT_EQ(::stat((dir / "instance.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);  // only this user may talk to it

  // The listener must get the arguments and folder of this start, not those the first was acquired
  // with, and the letters outside ASCII must arrive unchanged.
  auto second = SingleInstance::acquire(dir.path(), "instance", {"prog", "--quit", "ünï code"}, "/home/x");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_TRUE(second->forwarded);
  EXPECT_FALSE(second->primary);
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto [args, cwd] = fut.get();
  EXPECT_EQ(args, (std::vector<std::string>{"prog", "--quit", "ünï code"}));
  EXPECT_EQ(cwd, "/home/x");

  // Once the first one ends, the next start is the instance.
  first->primary.reset();
  auto third = SingleInstance::acquire(dir.path(), "instance", {"prog"}, "/");
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->primary);
}

// What a second start prints before it ends: that the program runs, what it was asked, and
// the variables of this start the running instance does not take.
TEST(SingleInstance, TheSecondStartSaysWhyNothingNewStarts) {
  struct Case {
    bool quit;
    std::vector<std::string> set;
    std::string want;
  } cases[] = {
      {false, {}, "Brindel already runs for this user: it was asked to bring its window forward.\n"},
      {true, {}, "Brindel already runs for this user: it was asked to quit.\n"},
      {false, {"BRINDEL_LISTEN"},
       "Brindel already runs for this user: it was asked to bring its window forward. It keeps its own data folder "
       "and address: BRINDEL_LISTEN of this start is not used.\n"},
      {false, {"BRINDEL_DATA", "BRINDEL_LISTEN"},
       "Brindel already runs for this user: it was asked to bring its window forward. It keeps its own data folder "
       "and address: BRINDEL_DATA and BRINDEL_LISTEN of this start are not used.\n"},
  };
  // The sentence about the data folder and address appears only when set names a variable, and its
  // verb follows the number: one name takes "is", two are joined by "and" and take "are".
  for (const auto& c : cases) EXPECT_EQ(desktop::secondStartText(c.quit, c.set), c.want);
}

}  // namespace
}  // namespace brindel::platform
