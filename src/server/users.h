// The acting user of a request: the account or profile that a session names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace brindel::http {
class Request;
}

namespace brindel::server {

// The acting account or profile. The sign-in layer fills it from the session.
struct User {
  int64_t ID = 0;
  std::string Username;
  std::string Name;
  std::string Role;      // "admin" for administrators
  int64_t Account = 0;   // the account a profile belongs to (its own id for an account)
  bool Profile = false;  // the request is made as a profile
};

// What the session lookup attaches to a request.
struct RequestUser {
  std::shared_ptr<const User> user;     // the acting user (account or profile)
  std::shared_ptr<const User> account;  // the account
  bool chooseProfile = false;           // the account must still choose a profile
};

void setRequestUser(http::Request& r, RequestUser u);
// The acting user, or none for a request without a session.
std::shared_ptr<const User> currentUser(const http::Request& r);
std::shared_ptr<const User> currentAccount(const http::Request& r);
bool choosingProfile(const http::Request& r);

}  // namespace brindel::server
