// The two readers of a Torznab search or feed answer behind parseTorznab: the scan of its bytes
// and pugixml's document tree. The scan reads the answers indexers give without building a tree
// and leaves every answer it is not sure of to the tree, so that both give the same items or
// the same error. Tests compare them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/indexers/torznab.h"

namespace brindel::server::detail {

// The answer's items read from its bytes; nothing when the answer holds what this reader does
// not read itself (a DTD, a comment, a processing instruction, an encoding other than UTF-8, an
// entity other than the five of XML and character references, a NUL, XML it would refuse, an
// item whose number fails the answer...), which the tree reads then.
std::optional<base::Result<std::vector<TorznabItem>>> scanTorznab(std::string_view body, int64_t indexerID);
// The answer's items read through pugixml's document tree.
base::Result<std::vector<TorznabItem>> treeTorznab(std::string_view body, int64_t indexerID);

}  // namespace brindel::server::detail
