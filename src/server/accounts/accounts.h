// How people join and sign in beyond the password sign-in: invitations and sign-in links
// (only the SHA-256 of a link's secret is stored), their preview cards, the change of an
// account's own password, and passkeys. apiAccounts registers their routes.
//
// Threads: any request task. The ceremony map of passkeys is the App's (installAccounts),
// under its own mutex. See docs/invitations.md.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "http/mux.h"
#include "http/server.h"

namespace brindel::db {
class Dbtx;
}
namespace brindel::webapp {
class FileSet;
}

namespace brindel::server {

class App;

// One row of invitations as the administrator's routes answer it. `token` names the row
// without being its secret (the first 16 hexadecimal digits of the stored hash); `link`
// carries the secret and is known only when the row is made.
struct Invitation {
  std::string token;      // token
  std::string role;       // role
  std::string name;       // name
  std::string birthdate;  // birthdate, left out when empty
  int64_t createdAt = 0;  // created_at
  int64_t expiresAt = 0;  // expires_at
  int64_t usedBy = 0;     // used_by, left out while unused
  std::string link;       // link, left out when unknown
  int64_t account = 0;    // account: the linked account of a sign-in link, left out when 0
};
void to_json(nlohmann::ordered_json& j, const Invitation& i);

// Invitations live 1 to 60 days as asked (anything else: 7); sign-in links 14 days; unused
// rows are purged 30 days after their expiry.
int64_t invitationDays(int64_t days);
constexpr int64_t kDay = 86400;
constexpr int64_t kSignInLinkDays = 14;
constexpr int64_t kPurgeAfter = 30 * kDay;

// An invitation made by the maker (0: none): a role other than exactly "admin" becomes
// "user"; 400 "invalid birth date (YYYY-MM-DD)". The answer carries the link.
base::Result<Invitation> createInvitation(App& app, const http::Request& r, int64_t maker, std::string_view name,
                                          std::string_view role, std::string_view birthdate, int64_t days);
// A sign-in link of an existing account, replacing its unused one in the same transaction;
// the maker 0 is stored as none.
base::Result<Invitation> signInLink(App& app, const http::Request& r, int64_t user, int64_t maker);
// The row of a link's secret; 404 "unknown invitation".
base::Result<Invitation> getInvitation(App& app, std::string_view secret);
// Unused and not expired (the expiry second itself is still live).
bool invitationLive(const Invitation& inv, int64_t now);
// The account has a password or a passkey.
bool signsIn(App& app, int64_t user);
// Inside the caller's transaction: stores the password hash and drops the user's unused
// sign-in links.
base::Result<void> setPassHash(db::Dbtx& tx, int64_t user, std::string_view hash);
// Hashes the password and stores it with setPassHash in one transaction.
base::Result<void> setPassword(App& app, int64_t user, std::string_view password);
// Deletes unused rows whose expiry lies more than 30 days before now; failures are logged.
void purgeInvitations(App& app, int64_t now);

// The web client's handler with the invitation pages in front: "/invite/<secret>" of a live
// invitation is the client's index.html with the link-preview block, "no-cache", neither
// compressed nor tagged; everything else goes on to `next`.
http::Handler invitePages(App& app, std::shared_ptr<webapp::FileSet> files, http::Handler next);

// Makes the App's state of the accounts (the ceremony map) and sets the hourly purge.
void installAccounts(App& app);

// The routes of invitations, sign-in links and their cards, the password change and passkeys.
void apiAccounts(App& app, http::Mux& mux);

}  // namespace brindel::server
