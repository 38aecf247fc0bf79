/*
 * Hashes the server secret afresh on each call; nothing is stored here.
 */
#include "server/images/key.h"

#include "base/digest.h"
#include "server/core/app.h"

namespace brindel::server {

std::string imageKey(App& app) { return base::sha256Hex("img:" + app.secret).substr(0, 8) + "4v"; }

}  // namespace brindel::server
