/*
 * Walks the pieces in order, setting bits from the known bitfield or from a fresh hash, and lets
 * the progress queue and the closing signal decide how far it gets.
 */
#include "kelvo/verifier.h"

namespace kelvo::detail {

Awaitable<void> Verifier::run(std::span<const Piece> pieces, Chan<VerificationProgress>& progress,
                              Chan<std::shared_ptr<Verifier>>& result, std::optional<Bitfield> known) {
  auto self = shared_from_this();
  bitfield = makeBitfield(uint32_t(pieces.size()));
  // No piece is longer than the first.
  std::vector<uint8_t> buf(pieces.empty() ? 0 : pieces[0].length);
  Sha1 h;
  bool stopped = false;
  for (auto& p : pieces) {
    // A known bitfield of another length is ignored as a whole.
    if (known && known->len() == pieces.size() && known->test(p.index)) {
      bitfield.set(p.index);
    } else if (!p.unwanted && p.data.mayHoldData()) {
      auto data = std::span<uint8_t>(buf).first(std::min<size_t>(p.length, buf.size()));
      auto r = p.data.readAt(data, 0);
      if (r.err) {
        // Leaves without a progress report for this piece, but stopped stays false, so the result
        // is still sent.
        error = r.err;
        break;
      }
      h.reset();
      if (p.verifyHash(data, h)) bitfield.set(p.index);
    }
    if (!co_await progress.send(VerificationProgress{p.index + 1}, &closing_)) {
      stopped = true;
      break;
    }
  }
  if (!stopped && !closing_.fired()) co_await result.send(self, &closing_);
  // Reached from each way out of the loop, because close() waits for it.
  ended_.fire();
}

Awaitable<void> Verifier::close() {
  closing_.fire();
  co_await ended_.wait();
}

}  // namespace kelvo::detail
