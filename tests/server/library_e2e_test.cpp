// The kit's LibraryE2E: the server it runs reaches only the fakes, and the media it makes are
// real files in its source folder.
#include "base/jsonvalue.h"
#include "support/library_e2e.h"

#include <cstdlib>
#include <filesystem>

#include "meta/opensubtitles.h"
#include "meta/tmdb.h"
#include "server/ident/metasettings.h"

namespace libe2e {
namespace fs = std::filesystem;

using namespace brindel;
using brindel::testing::LibraryE2E;

TEST_F(LibraryE2E, OutsideServicesAreTheFakesAndFilmsAreMade) {
  // Checked before any request goes out, since an address left at its default would send the calls
  // below to the real service.
  EXPECT_EQ(server::metaSettings(*app_).tmdbBase, tmdb.base());
  EXPECT_EQ(meta::openSubtitlesBase(), opensubtitles.base());
  EXPECT_EQ(std::string(std::getenv("BRINDEL_MEDIADB_URL")), mediadb.base());

  // The key is stored through the admin route first, because the client asked for next depends on
  // it.
  auto r = admin("PUT", "/api/admin/meta", base::Json{{"tmdb_key", tmdb.key}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto client = server::tmdbOf(*app_).client();
  ASSERT_TRUE(client);
  auto found = client->searchPage(base::background(), false, "glass harbour", 2019, "en", 1);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->size(), 2u);
  // The fake keeps the requests it received, which shows that the year went out as its own
  // parameter and not inside the title.
  EXPECT_EQ(tmdb.svc.last("/3/search/movie")->param("primary_release_year"), "2019");

  std::string film = makeFilm("Glass Harbour (2019)/Glass Harbour (2019).mkv");
  EXPECT_TRUE(fs::is_regular_file(film));
  // A size above 1000 bytes tells a film with content from an empty placeholder.
  EXPECT_GT(fs::file_size(film), 1000u);
  EXPECT_TRUE(fs::path(film).string().starts_with(source.string()));
  EXPECT_TRUE(fs::is_directory(store));
}

}  // namespace libe2e
