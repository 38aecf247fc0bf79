// Inside the sign-in: the App's sign-in state (App::auth), which installAuth makes.
#pragma once

#include "server/accounts/auth.h"

namespace brindel::server {

// An App's sign-in state: the attempts of every sign-in route.
struct AuthState {
  Limiter signIns;
  Limiter codes;  // the profile codes', apart from the sign-ins
};

}  // namespace brindel::server
