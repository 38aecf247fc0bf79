// A real server on port 0 with the real session lookup, a fake clock, and helpers for a
// household: accounts, their sign-ins (real session rows sent as the session cookie), and
// JSON calls with the cross-site header.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "http/api.h"
#include "server/accounts/auth.h"
#include "server/accounts/passwords.h"
#include "server/accounts/sessions.h"
#include "server/e2e.h"

namespace household {

using namespace brindel;
using brindel::testing::mk;
namespace fs = std::filesystem;

class Household : public brindel::testing::ServerE2E {
 protected:
  void beforeStart() override {
    app_->clock = &clock_;
    server::codeLimiter(*app_).setClock(&clock_);
    server::App* a = app_.get();
    server::chainHooks(*app_).withUser = [a](http::Handler next) { return server::withUser(*a, std::move(next)); };
  }

  template <class... A>
  int64_t exec(std::string_view sql, const A&... a) {
    auto r = app_->db->exec(sql, a...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  template <class T = int64_t, class... A>
  T scalar(std::string_view sql, const A&... a) {
    T v{};
    EXPECT_TRUE(app_->db->queryRow(sql, a...).scan(v)) << sql;
    return v;
  }

  // An account without a password; with a code when one is given.
  int64_t account(const std::string& name, const char* role = "user", const std::string& code = "") {
    auto id = server::createUser(*app_, name, name, role, "");
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    if (id && !code.empty()) exec("UPDATE users SET pin_hash = ? WHERE id = ?", server::hashPassword(code), *id);
    return id.value_or(0);
  }
  // A fresh sign-in of the account (nothing chosen yet).
  std::string signIn(int64_t account) {
    auto t = server::insertSession(*app_->db, account, std::nullopt, base::unixSeconds(clock_.now()));
    EXPECT_TRUE(t);
    return t.value_or("");
  }
  // A sign-in acting as the entry (a profile, or the account itself).
  std::string actingAs(int64_t account, int64_t entry) {
    std::string t = signIn(account);
    exec("UPDATE sessions SET profile_id = ? WHERE token = ?", entry, server::tokenHash(t));
    return t;
  }

  // A paired television of the account (its row of devices), for the sessions that name it.
  int64_t pairedDevice(int64_t account) {
    const int64_t now = base::unixSeconds(clock_.now());
    return exec(
        "INSERT INTO devices(user_id, name, secret, state, created_at, expires_at) VALUES (?, 'TV', ?, 'paired', ?, ?)",
        account, server::tokenHash(server::randToken(24)), now, now + 7776000);
  }

  http::testkit::Reply send(const std::string& method, const std::string& path, const std::string& tok,
                            std::optional<std::string> body = std::nullopt,
                            std::vector<std::string> extra = {}) {
    std::vector<std::string> headers{"X-Brindel: 1"};
    if (!tok.empty()) headers.push_back("Cookie: brindel_session=" + tok);
    if (body) headers.push_back("Content-Type: application/json");
    for (auto& h : extra) headers.push_back(std::move(h));
    return call(mk(method, path, headers, std::move(body)));
  }
  static base::Json json(const http::testkit::Reply& r) {
    auto j = base::parseJSON(r.body);
    return j ? *j : base::Json();
  }
  static std::string error(const http::testkit::Reply& r) {
    auto j = json(r);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
  }
  // Makes a profile through POST /api/profiles as the signed-in account; its id.
  int64_t profile(const std::string& tok, const std::string& body) {
    auto r = send("POST", "/api/profiles", tok, body);
    EXPECT_EQ(r.status, 200) << body << ": " << r.body;
    auto j = json(r);
    return j.is_object() && j.contains("created") ? j["created"].get<int64_t>() : 0;
  }

  base::FakeClock clock_{base::fromUnixSeconds(base::nowUnix())};
};

}  // namespace household
