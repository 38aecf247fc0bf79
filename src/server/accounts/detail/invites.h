// Inside the accounts room: what the registrar, its route families, the invitations and their
// cards share.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/mux.h"
#include "server/accounts/accounts.h"
#include "server/accounts/seams.h"
#include "server/accounts/detail/webauthn.h"

namespace brindel::server {

// The App's state of the accounts: the passkey ceremonies in progress and the public keys of
// passkeys loaded for sign-ins (accounts/passkeys.cpp).
struct AccountsState {
  struct Ceremony {
    std::string data;     // the relying party's session data, as JSON
    int64_t account = 0;  // the registering account; 0 for a sign-in
    int64_t filed = 0;    // Unix seconds
  };
  std::mutex mu;  // ceremonies
  std::map<std::string, Ceremony, std::less<>> ceremonies;
  webauthn::KeyCache keys;  // thread-safe on its own
  AccountSeams seams;
};

// The non-secret name of a row: the first 16 hexadecimal digits of its stored hash.
std::string invitationId(std::string_view storedHash);

// A card for a live invitation: its title and description.
struct InviteCard {
  std::string title, description;
};
std::optional<InviteCard> cardOf(App& app, std::string_view secret);
// The nine meta elements of a link preview, every value escaped as HTML text.
std::string cardMeta(std::string_view title, std::string_view description, std::string_view picture,
                     std::string_view page);

// The routes of invitations and sign-in links and the card's JSON route.
void invitationRoutes(App& app, http::Mux& mux);
// The six passkey routes.
void passkeyRoutes(App& app, http::Mux& mux);
// GET /api/admin/users and PATCH /api/admin/users/{id} (accounts/accountsadmin.cpp).
void accountAdminRoutes(App& app, http::Mux& mux);

}  // namespace brindel::server
