/*
 * Hashes pieces and maps them onto files and request blocks. makePieces() cuts the torrent's files
 * into sections per piece, calculateBlocks() splits those sections into requests, and verifyHash()
 * checks a finished piece.
 */
#include "kelvo/piece.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

namespace kelvo::detail {

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
  // Without a context or the digest nothing could be verified at all: a broken OpenSSL.
  if (!ctx_) std::abort();
  reset();
}

Sha1::~Sha1() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha1::reset() {
  if (EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha1(), nullptr) != 1) std::abort();
}

void Sha1::update(std::span<const uint8_t> b) {
  if (!b.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), b.data(), b.size());
}

// Finishes the digest; reset() must come before the next update().
InfoHash Sha1::sum() {
  InfoHash out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

// A block may span files but never padding: 100 data bytes, 10 of padding and more data give a
// block at 0 of length 100 and the next at 110. blockSize must not be 0.
std::vector<PieceBlock> Piece::calculateBlocks(uint32_t blockSize) const {
  std::vector<PieceBlock> blocks;
  blocks.reserve((uint64_t(length) + blockSize - 1) / blockSize);
  uint32_t pos = 0;        // within the piece
  uint32_t begin = 0;      // of the block being filled
  uint32_t collected = 0;  // bytes in it
  auto closeBlock = [&] {
    if (collected > 0) blocks.push_back(PieceBlock{begin, collected});
    collected = 0;
    begin = pos;
  };
  for (auto& s : data.sections) {
    if (s.padding) {
      pos += uint32_t(s.length);
      closeBlock();
      continue;
    }
    uint32_t left = uint32_t(s.length);
    while (left > 0) {
      uint32_t n = std::min(left, blockSize - collected);
      collected += n;
      pos += n;
      left -= n;
      if (collected == blockSize) closeBlock();
    }
  }
  closeBlock();
  return blocks;
}

// h must be freshly reset, as earlier input would change the sum.
bool Piece::verifyHash(std::span<const uint8_t> buf, Sha1& h) const {
  if (buf.size() != length) return false;
  h.update(buf);
  return h.sum() == hash;
}

// Pieces of 10 over files of 4 and 9 bytes: the first takes 4 + 6, the last the remaining 3. An
// empty result signals mismatched file lists.
std::vector<Piece> makePieces(const Info& info, std::span<const AllocatedFile> files) {
  std::vector<Piece> pieces(info.numPieces);
  if (files.size() != info.files.size()) return {};
  size_t fi = 0;        // the current file
  int64_t inFile = 0;   // the position inside it
  int64_t total = 0;    // bytes placed so far
  for (uint32_t i = 0; i < info.numPieces; ++i) {
    Piece& p = pieces[i];
    p.index = i;
    auto h = info.pieceHash(i);
    std::copy(h.begin(), h.end(), p.hash.begin());
    int64_t left = info.pieceLength;
    while (left > 0 && fi < files.size()) {
      const auto& f = info.files[fi];
      int64_t n = std::min(left, f.length - inFile);
      p.data.sections.push_back(
          FileSection{files[fi].storage, inFile, n, files[fi].name, files[fi].padding});
      p.length += uint32_t(n);
      total += n;
      inFile += n;
      // Ends the last piece, which may be shorter than pieceLength.
      if (total == info.length) break;
      if (inFile == f.length) {
        ++fi;
        inFile = 0;
      }
      left -= n;
    }
  }
  return pieces;
}

}  // namespace kelvo::detail
