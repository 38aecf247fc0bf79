// The rule language of collections: a collection's conditions compiled into one SQL condition
// over the table works under the alias `w`, with its arguments in order. Every reader of a
// collection's titles places the condition, in parentheses, inside its own query over `works w`.
//
// The condition is made only of fixed SQL pieces: every value, list and full-text expression
// the rules hold travels as a bound argument (lists as one JSON text read with json_each), so
// whatever an administrator or an import wrote gives a valid statement. A fact a title lacks
// (no original language, no year, no rating) passes neither a test nor its negation.
//
// Errors are values, never logged here: "unknown field %q", "invalid operator %q for %s",
// "numeric value expected", and "%q does not begin with a number" for a year or rating text.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "db/read.h"
#include "server/accounts/visibility.h"

namespace brindel::server {

class App;

// The condition of the rules: "0" (no title) without rules or without any condition; else the
// conditions joined by " AND ". A "similar" condition reads its rule's members (similar.h).
base::Result<db::Clause> compile(App& app, const std::optional<Rules>& rules);

// The test of one text field for one text value; op "contains" or "eq" matters only for
// "studio" (an element containing the value against one equal to it, ignoring ASCII case).
base::Result<db::Clause> match(std::string_view field, std::string_view op, std::string_view v);

// The titles the collection holds: (its rules, or added by hand) and not removed by hand.
base::Result<db::Clause> held(App& app, const Group& g);

}  // namespace brindel::server
