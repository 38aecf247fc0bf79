// Every kind of job the server's code queues has a handler in a whole server (New) and a lane
// that claims it: a job nothing runs would wait forever, or fail three times in the Jobs page.
// The kinds are read from the sources, so a new call site is checked without anyone listing it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "base/jsonvalue.h"
#include "server/jobs/runner.h"
#include "support/tempapp.h"

namespace jobkinds_test {
namespace {

namespace fs = std::filesystem;

// Kind → the first place that queues it: every queueing call (enqueue, enqueueIn,
// enqueueMany, and helpers named for queueing) whose second argument is a word in quotes.
std::map<std::string, std::string> queuedKinds(const fs::path& root) {
  static const std::regex call(R"re(\b\w*[qQ]ueued?\w*\(\s*[^,()"]+,\s*"([a-z]+)")re");
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() != ".cpp") continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    for (auto it = std::sregex_iterator(s.begin(), s.end(), call); it != std::sregex_iterator(); ++it)
      out.emplace((*it)[1].str(), fs::relative(e.path(), root).string());
  }
  return out;
}

TEST(JobKinds, EveryQueuedKindHasAHandlerAndALane) {
  const auto kinds = queuedKinds(fs::path(BRINDEL_SOURCE_DIR) / "src" / "server");
  // The scan itself: kinds queued from several rooms are found.
  for (const char* known : {"probe", "normalize", "identify", "images", "direct", "qa", "levels"})
    EXPECT_TRUE(kinds.contains(known)) << known << " is queued somewhere and the scan did not see it";

  brindel::testing::TempApp t("jobkinds");
  ASSERT_TRUE(t.app);
  std::set<std::string> claimed;
  for (const auto& l : brindel::server::lanes(*t.app->jobs)) claimed.insert(l.kinds.begin(), l.kinds.end());
  // Kinds queued before the work that runs them exists: the runner leaves them queued (a lane
  // claims only kinds with a handler), so they wait rather than fail. Each leaves this list when
  // its handler comes.
  const std::set<std::string> waiting = {};
  for (const auto& [kind, where] : kinds) {
    if (waiting.contains(kind)) {
      EXPECT_FALSE(static_cast<bool>(t.app->jobs->handler(kind))) << '"' << kind << "\" has its handler now: take it off the list";
    } else {
      EXPECT_TRUE(static_cast<bool>(t.app->jobs->handler(kind))) << '"' << kind << "\" is queued in " << where
                                                                 << " but no handler is registered";
    }
    EXPECT_TRUE(claimed.contains(kind)) << '"' << kind << "\" is queued in " << where << " but no lane claims it";
  }
  for (const auto& kind : waiting) EXPECT_TRUE(kinds.contains(kind)) << '"' << kind << "\" is no longer queued: take it off the list";
}

}  // namespace
}  // namespace jobkinds_test
