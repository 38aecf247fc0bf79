/*
 * Attaches the acting user and account to a request under one key and reads them back; without an
 * attached value the readers give null or false.
 */
#include "server/users.h"

#include <any>

#include "http/server.h"

namespace brindel::server {

namespace {
const char* const kUserKey = "brindel.user";
// The pointer leads into the value held by the request, so it must not outlive it.
const RequestUser* requestUser(const http::Request& r) {
  const std::any* v = r.value(kUserKey);
  return v ? std::any_cast<RequestUser>(v) : nullptr;
}
}  // namespace

void setRequestUser(http::Request& r, RequestUser u) { r.setValue(kUserKey, std::move(u)); }

std::shared_ptr<const User> currentUser(const http::Request& r) {
  auto* u = requestUser(r);
  return u ? u->user : nullptr;
}
std::shared_ptr<const User> currentAccount(const http::Request& r) {
  auto* u = requestUser(r);
  return u ? u->account : nullptr;
}
bool choosingProfile(const http::Request& r) {
  auto* u = requestUser(r);
  return u && u->chooseProfile;
}

}  // namespace brindel::server
