#include <gtest/gtest.h>

#include "http/testkit.h"
#include "server/http.h"
#include "server/users.h"

using namespace brindel;

namespace {

enum class Who { none, viewer, admin, adminProfile, choosing };

std::shared_ptr<server::User> userOf(Who who) {
  auto u = std::make_shared<server::User>();
  u->ID = 1;
  u->Role = who == Who::admin || who == Who::adminProfile ? "admin" : "user";
  u->Profile = who == Who::adminProfile;
  return u;
}

http::testkit::Recorder serve(const http::Handler& h, Who who, const std::string& method, const std::string& path,
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto r = http::Request::make(method, path);
  for (auto& [k, v] : headers) r.headers.set(k, v);
  if (who != Who::none) {
    auto u = userOf(who);
    server::setRequestUser(r, {u, u, who == Who::choosing});
  }
  http::testkit::Recorder w;
  h(w, r);
  return w;
}

const http::Handler ok = [](http::ResponseWriter& w, http::Request&) { http::writeText(w, 200, "ok"); };

TEST(Guards, RequireUserRefusesInItsOrder) {
  struct Case {
    Who who;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* error;
  } cases[] = {
      // No session first, whatever else is missing.
      {Who::none, "POST", "/api/jobs/1/retry", {}, 401, "authentication required"},
      {Who::none, "GET", "/api/me", {}, 401, "authentication required"},
      // A profile to choose, before the cross-site rule.
      {Who::choosing, "POST", "/api/jobs/1/retry", {}, 409, "choose a profile"},
      {Who::choosing, "GET", "/api/me", {}, 200, nullptr},
      {Who::choosing, "HEAD", "/api/me", {}, 409, "choose a profile"},
      {Who::choosing, "GET", "/api/me/", {}, 409, "choose a profile"},
      {Who::choosing, "GET", "/api/meh", {}, 409, "choose a profile"},
      {Who::choosing, "GET", "/api/profiles", {}, 200, nullptr},
      {Who::choosing, "POST", "/api/profiles/3/select", {{"X-Brindel", "1"}}, 200, nullptr},
      {Who::choosing, "POST", "/api/profiles/3/select", {}, 403, "missing X-Brindel header"},
      // The cross-site rule.
      {Who::viewer, "POST", "/api/jobs/1/retry", {}, 403, "missing X-Brindel header"},
      {Who::viewer, "POST", "/api/jobs/1/retry", {{"X-Brindel", "x"}}, 200, nullptr},
      {Who::viewer, "DELETE", "/api/jobs/1", {{"Authorization", "Bearer abc"}}, 200, nullptr},
      {Who::viewer, "DELETE", "/api/jobs/1", {{"Authorization", "bearer abc"}}, 403, "missing X-Brindel header"},
      {Who::viewer, "PUT", "/api/jobs/1", {{"X-Brindel", ""}}, 403, "missing X-Brindel header"},
      {Who::viewer, "OPTIONS", "/api/jobs/1", {}, 200, nullptr},
      {Who::viewer, "HEAD", "/api/jobs", {}, 200, nullptr},
  };
  auto h = server::requireUser(ok);
  for (auto& c : cases) {
    auto w = serve(h, c.who, c.method, c.path, c.headers);
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(w.status, c.status);
    if (c.error) {
      EXPECT_EQ(w.body, std::string("{\"error\":\"") + c.error + "\"}\n");
    }
  }
}

TEST(Guards, AdministratorAndAccountGuards) {
  auto admin = server::requireUser(server::requireAdmin(ok));
  auto account = server::requireUser(server::requireAccount(ok));
  EXPECT_EQ(serve(admin, Who::admin, "GET", "/api/admin/jobs").status, 200);
  for (Who who : {Who::viewer, Who::adminProfile}) {
    auto w = serve(admin, who, "GET", "/api/admin/jobs");
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, "{\"error\":\"access denied\"}\n");
  }
  EXPECT_EQ(serve(admin, Who::none, "GET", "/api/admin/jobs").status, 401);
  EXPECT_EQ(serve(account, Who::viewer, "POST", "/api/me/password", {{"X-Brindel", "1"}}).status, 200);
  auto w = serve(account, Who::adminProfile, "POST", "/api/me/password", {{"X-Brindel", "1"}});
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "{\"error\":\"only the account itself does this\"}\n");
}

}  // namespace
