// The stored renditions of a media (stems) as playback and the pipeline read and write them:
// the fragment index of a stem, kept compressed in stem_idx apart from the stem's row.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "db/db.h"

namespace brindel::server {

// Stores the stem's index (the JSON text, compressed as a form-1 document), or removes it
// when the text is empty. The statement's error.
base::Result<void> setStemIdx(db::Execer& ex, int64_t stemId, std::string_view indexJSON);

}  // namespace brindel::server
