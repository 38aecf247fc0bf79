#include "kelvo/torrent/errors.h"

namespace kelvo::torrent {

Error newInputError(Error cause) { return Error(std::make_shared<InputError>(std::move(cause))); }

Error newAnnounceError(AnnounceFailure e) { return Error(std::make_shared<AnnounceError>(std::move(e))); }

const Error& errClosed() {
  static const Error e = newError("torrent is closed");
  return e;
}

}  // namespace kelvo::torrent
