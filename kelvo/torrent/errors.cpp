/*
 * Boxes each concrete error in a shared pointer, so callers pass plain Error values.
 */
#include "kelvo/torrent/errors.h"

namespace kelvo {

Error makeInputError(Error cause) { return Error(std::make_shared<InputError>(std::move(cause))); }

Error makeAnnounceError(AnnounceFailure e) { return Error(std::make_shared<AnnounceError>(std::move(e))); }


}  // namespace kelvo
