// An App on a temporary folder with the seeding helper of the catalog, a few viewers and
// small writers for the shapes the catalog's tests need (files of a given length, parts,
// further versions).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "db/db.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "support/tempapp.h"
#include "support/catalog_seed.h"

namespace cattest {

class CatalogTest : public ::testing::Test {
 protected:
  brindel::testing::TempApp t{std::string("cat-") + ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  brindel::server::App& app = *t.app;
  Seed seed{*t.app->db};

  template <class... A>
  int64_t exec(std::string_view sql, const A&... a) {
    return seed.exec(sql, a...);
  }
  // A user row (an account, or a profile of parent) and its User as a request would carry it.
  brindel::server::User user(const std::string& name, std::optional<int64_t> parent = std::nullopt, bool kids = false) {
    int64_t id = exec("INSERT INTO users(username, name, role, created_at, parent_id, kids) VALUES (?, ?, 'user', 0, ?, ?)",
                      name, name, parent, kids ? 1 : 0);
    auto u = brindel::server::getUser(app, id);
    EXPECT_TRUE(u) << (u ? "" : u.error().message());
    return u ? *u : brindel::server::User{};
  }
  // A prepared, identified file of the given length.
  int64_t file(double duration) {
    int64_t m = seed.media();
    exec("UPDATE media SET duration = ? WHERE id = ?", duration, m);
    return m;
  }
  // A further version of the cut whose slot of the episode is played by the file.
  int64_t versionWith(int64_t cut, int64_t episode, int64_t media, const std::string& name = "",
                      const std::string& overrides = "") {
    int64_t v = seed.version(cut);
    exec("UPDATE versions SET name = ?, overrides = NULLIF(?, '') WHERE id = ?", name, overrides, v);
    seed.slot(v, episode, media);
    return v;
  }
  int64_t slotOf(int64_t version, int64_t episode) {
    int64_t s = 0;
    EXPECT_TRUE(app.db->queryRow("SELECT id FROM slots WHERE version_id = ? AND episode_id = ?", version, episode).scan(s));
    return s;
  }
};

}  // namespace cattest
