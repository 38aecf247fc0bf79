// The outcomes of the checks of outside services (a key tried when it is entered, a server
// asked when it is set up), kept in the setting "checks" as an object from a service's key to
// {at, ok, why}: when it was checked (Unix seconds), whether it worked, and on failure the
// reason key the settings pages show in words.
//
// Threads: any task may record; each record is one write transaction that reads and writes
// the setting, so two records never lose each other's outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace brindel::server {

class App;

// The reason key of a failed check: "check_refused:" + label when the service refused the
// credential, "check_unreachable:" + label when it could not be reached, else
// "check_failed:" + label + ":" + the error's text; colons of the label become spaces.
std::string checkWhy(std::string_view label, const base::Error& e);

// Records the outcome under the key and gives none on success, else the 400 refusal whose
// message is the reason key. A failed write is logged and does not change the answer.
std::optional<base::Error> recordCheck(App& app, std::string_view key, std::string_view label,
                                       const std::optional<base::Error>& outcome);

// Removes the key's outcome (the service is no longer set up); a failed write is logged.
void forgetCheck(App& app, std::string_view key);

// The last outcome of one service's check.
struct Check {
  int64_t at = 0;   // Unix seconds
  bool ok = false;
  std::string why;  // the reason key; empty when ok (left out of the JSON when empty)
};
base::Json checkJSON(const Check& c);

// Every kept outcome by service key (an empty object when none).
base::Json checks(App& app);

}  // namespace brindel::server
