// Inside the images job: the folder swap's default renames, which installImages sets as the
// images state's seam.
#pragma once

#include <string>

#include "base/error.h"

namespace brindel::server::images_detail {

// std::filesystem::rename; its failure as an IO error naming both paths.
base::Result<void> renameFile(const std::string& from, const std::string& to);

}  // namespace brindel::server::images_detail
