/*
 * Picks a pack's picture type from its meta JSON; broken JSON, a missing format or "WEBP" all give
 * JPEG.
 */
#include "server/images/tiles.h"

#include "base/jsonvalue.h"

namespace brindel::server {

std::string trickType(std::string_view meta) {
  auto j = base::parseJSON(meta);
  if (j && j->is_object()) {
    std::string format;
    if (const base::Json* f = base::findMember(*j, "format"); f && base::readValue(*f, format) && format == "webp")
      return "image/webp";
  }
  return "image/jpeg";
}

}  // namespace brindel::server
