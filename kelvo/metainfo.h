// Torrent files: reading a whole .torrent (trackers, web seeds and the info dictionary),
// checking and cleaning an info dictionary into the Info record every other part of the
// engine works on, and writing a torrent file back around the same info bytes.
//
// Everything here is a pure function of its input (makeTorrentFile also reads the clock). An Info
// is never changed once made: share it as std::shared_ptr<const Info> and read it from any
// task without locking.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/error.h"
#include "kelvo/ids.h"

namespace kelvo::detail {

struct InfoFile {
  int64_t length = 0;
  // The path inside the torrent: the cleaned torrent name, then the cleaned path elements,
  // joined with "/" and cleaned lexically (no empty, "." or ".." element).
  std::string path;
  // A padding file (BEP 47); only ever set when padding detection was asked for.
  bool padding = false;
};

struct Info {
  uint32_t pieceLength = 0;
  // The name as given (the UTF-8 one when chosen), not cleaned; the info hash as 40
  // lower-case hexadecimal digits when the dictionary's name is empty.
  std::string name;
  InfoHash hash{};
  // All files' bytes, padding files included.
  int64_t length = 0;
  uint32_t numPieces = 0;
  // The info dictionary exactly as read: what the hash is taken over, what peers are
  // served and what is stored for resuming. Never re-encoded.
  std::string bytes;
  // BEP 27.
  bool isPrivate = false;
  // In dictionary order; one entry for a single-file torrent.
  std::vector<InfoFile> files;

  // The 20 bytes of piece i's SHA-1; i must be below numPieces.
  std::span<const uint8_t, 20> pieceHash(uint32_t i) const {
    return std::span<const uint8_t, 20>(reinterpret_cast<const uint8_t*>(pieceHashes().data()) + size_t(i) * 20, 20);
  }

  // The concatenated piece hashes as read. A parsed dictionary's are read where they stand in
  // bytes (piecesAt, piecesSize), not copied out of it: a session holding a thousand torrents
  // kept every hash twice. Pieces holds those of an Info made by hand.
  std::string_view pieceHashes() const {
    if (!pieces.empty() || piecesSize == 0) return pieces;
    return std::string_view(bytes).substr(piecesAt, piecesSize);
  }
  std::string pieces;
  size_t piecesAt = 0, piecesSize = 0;
};

struct MetaInfo {
  Info info;
  // Tracker tiers in file order, each a list of URLs (http, https or udp only).
  std::vector<std::vector<std::string>> announceList;
  // Web seeds in file order (http and https only).
  std::vector<std::string> urlList;
};

// Reads one bencoded dictionary at the start of data (what follows it is not looked at):
// the info dictionary through parseInfoDict with UTF-8 names and padding detection on, the
// trackers by BEP 12 ("announce-list") or else BEP 3 ("announce"), the web seeds of
// "url-list". Tracker and web-seed values that do not read or use another scheme are
// dropped without a word. Errors: the codec's, "no info dict in torrent file", parseInfoDict's.
Result<MetaInfo> parseMetaInfo(std::string_view data);

// Checks and cleans an info dictionary. utf8Names: a non-empty "name.utf-8" or
// "path.utf-8" replaces "name" or "path"; padding: files are marked as BEP 47 padding by
// their "attr" or name. Errors, in the order they are tested: the codec's (also for a key
// of the wrong kind), "torrent has zero piece length", "invalid piece data", "torrent has
// zero pieces", "invalid file name: %q", "invalid file length: %d", "invalid piece data"
// (the files' total does not fit the pieces), "duplicate file name: %q". known, when given,
// is the SHA-1 of bytes as kept beside them (a resume record's info hash): it is taken as
// the hash instead of hashing the bytes again. owner, when given, is the string that bytes
// views: it is moved into the Info's bytes instead of copying them (left empty on success).
Result<Info> parseInfoDict(std::string_view bytes, bool utf8Names, bool padding, const InfoHash* known = nullptr,
                           std::string* owner = nullptr);

// A torrent file around the raw info bytes (copied unchanged, so the hash stays): the
// trackers as "announce" when they are one tier of one URL, else as "announce-list"; the
// comment when not empty; "created by" "Kelvo 0.0.0"; "creation date" now; "url-list" as
// one string for one web seed, a list for more. Fails when info is not one bencoded
// dictionary.
Result<std::string> makeTorrentFile(std::string_view info, const std::vector<std::vector<std::string>>& trackers,
                             const std::vector<std::string>& webSeeds, std::string_view comment);

// The cleaning of one name or path element: every run of invalid UTF-8 becomes one U+FFFD;
// a text over maxLen bytes is cut to maxLen keeping its extension (from the last "." after
// the last "/"); a character split by the cut is dropped; "/" becomes "_".
std::string cleanNameN(std::string_view name, size_t maxLen);

// The client name written as "created by".
inline constexpr std::string_view kCreatedBy = "Kelvo 0.0.0";

}  // namespace kelvo::detail
