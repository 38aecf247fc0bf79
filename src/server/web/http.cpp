/*
 * Guards HTTP handlers with one access record stored on the request: each guard reads it, then
 * either answers with an error or calls the handler it wraps. The record has to be attached before
 * the guards run, because a request without one counts as not signed in. The two admin route
 * helpers put requireUser outermost, so sign-in, profile choice and the header rule are settled
 * before the administrator check. holdRequests wraps a handler with what must last exactly as long
 * as one request.
 */
#include "server/web/http.h"

#include <any>

#include "base/jsonvalue.h"
#include "base/url.h"
#include "console/console.h"
#include "db/db.h"
#include "http/api.h"
#include "http/events.h"
#include "http/middleware.h"
#include "http/origin.h"
#include "server/core/app.h"
#include "server/core/loops.h"
#include "server/core/memo.h"

namespace brindel::server {

namespace {

const char* const kAccessKey = "brindel.access";

void refuse(http::ResponseWriter& w, int status, const std::string& msg) {
  http::writeErr(w, http::errStatus(status, msg));
}

}  // namespace

void setRequestAccess(http::Request& r, RequestAccess a) { r.setValue(kAccessKey, a); }

const RequestAccess* requestAccess(const http::Request& r) {
  const std::any* v = r.value(kAccessKey);
  // The pointer form of any_cast gives null on a type mismatch instead of throwing. The result
  // points into the stored value, so it must not outlive the request.
  return v ? std::any_cast<RequestAccess>(v) : nullptr;
}

http::Handler requireUser(http::Handler h) {
  return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    const RequestAccess* a = requestAccess(r);
    if (!a) return refuse(w, 401, "authentication required");
    // Until a profile is chosen, only paths beginning with /api/profiles and GET /api/me pass; a
    // PUT to /api/me gets 409.
    if (a->choosingProfile && !r.path.starts_with("/api/profiles") && !(r.method == "GET" && r.path == "/api/me"))
      return refuse(w, 409, "choose a profile");
    if (!http::csrfOK(r)) return refuse(w, 403, "missing X-Brindel header");
    h(w, r);
  };
}

http::Handler requireAdmin(http::Handler h) {
  return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    const RequestAccess* a = requestAccess(r);
    if (!a || !a->admin) return http::writeErr(w, http::errAccessDenied());
    h(w, r);
  };
}

http::Handler requireAccount(http::Handler h) {
  return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    const RequestAccess* a = requestAccess(r);
    // A request with no record passes here, so the 401 depends on requireUser being outside.
    if (a && a->profile) return refuse(w, 403, "only the account itself does this");
    h(w, r);
  };
}

void adminRoute(http::Mux& mux, std::string_view pattern, http::JsonFunc fn) {
  mux.route(pattern, requireUser(requireAdmin(http::handler(std::move(fn)))));
}

void adminTextRoute(http::Mux& mux, std::string_view pattern, http::JsonTextFunc fn) {
  mux.route(pattern, requireUser(requireAdmin(http::textHandler(std::move(fn)))));
}

http::Handler holdRequests(App& app, http::Handler next) {
  return [&app, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // The handler logs as the App, on whichever pool's thread it runs.
    base::LogOwnerScope logAs(app.outlet);
    // Listed in "Still waiting for:" lines; the client is worked out here only when a
    // forwarding header may name it.
    std::string ip;
    if (r.headers.has("X-Forwarded-For")) ip = http::clientIP(r, app.origin->proxies);
    HeldRequest held(app, r.method, r.path, r.remoteAddr, std::move(ip));
    next(w, r);
    // This follows the handler, whatever status it wrote, so a report built before the change is
    // not served after it.
    if (r.method != "GET" && r.path.starts_with("/api/admin/")) forgetKept(app, adminKept);
  };
}

}  // namespace brindel::server
