// The Matching page's operations that other administration views share: withdrawing the
// queued identification of files and handing files back to automatic identification.
//
// Threads: any task.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"

namespace brindel::server {

class App;

// The queued identify jobs of the media become cancelled; running ones are left alone.
base::Result<void> cancelIdentify(db::Dbtx& tx, const std::vector<int64_t>& media);

// In one write transaction: identAgain for the media, then one identify job each (priority
// 20, the hint as its argument; a pending twin's id reused). The job ids in the media's order.
base::Result<std::vector<int64_t>> reidentifyJobs(App& app, std::string_view hint, const std::vector<int64_t>& media);

}  // namespace brindel::server
