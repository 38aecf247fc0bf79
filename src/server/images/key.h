// The image key: a short text derived from the server secret that the web client adds to
// every picture address, so that a new secret (a new installation) never reuses a browser's
// cached pictures.
#pragma once

#include <string>

namespace brindel::server {

class App;

// The first 4 bytes of SHA-256 of "img:" and the secret as 8 hexadecimal digits, then "4v".
std::string imageKey(App& app);

}  // namespace brindel::server
