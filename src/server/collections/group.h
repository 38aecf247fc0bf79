// The JSON of a collection's records (Group, Rules, Cond, GroupRef; the records themselves are
// defined with the worlds that read them, accounts/visibility.h): members in their fixed order,
// the marked ones left out when empty, false or zero.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_fwd.h"
#include "server/accounts/visibility.h"

namespace brindel::server {

// {"field", "op", "value"}.
void to_json(base::Json& j, const Cond& c);
// Members read as far as they go: a field or op that is no text reads as "", a missing value
// as null.
void from_json(const base::Json& j, Cond& c);

// {"all": [...]}: an empty list stays [].
void to_json(base::Json& j, const Rules& r);
// A list that is missing or no list reads as empty; conditions that are no object are skipped.
void from_json(const base::Json& j, Rules& r);

void to_json(base::Json& j, const GroupRef& g);
void to_json(base::Json& j, const Group& g);
// The members of a record's JSON but its cards, children and hashes (which only answers carry);
// names match in any letter case, and a member of another type leaves its field as it was.
void from_json(const base::Json& j, Group& g);

// The rules text of the database read as Rules: a NULL, undecodable or listless text gives an
// empty list.
Rules rulesOf(std::string_view text);

}  // namespace brindel::server
