/*
 * Serves padding files without touching a disk, and turns errno values into errors with readable
 * text.
 */
#include "kelvo/storage.h"

#include <cctype>
#include <cstring>

namespace kelvo::detail {

IoResult PaddingFile::readAt(std::span<uint8_t> buf, int64_t) {
  // The offset is ignored, so no read ends early with Eof.
  std::memset(buf.data(), 0, buf.size());
  return {buf.size(), {}};
}

IoResult PaddingFile::writeAt(std::span<const uint8_t>, int64_t) {
  static const Error e = Error("attempt to write padding file");
  return {0, e};
}

std::string PathError::text() const {
  std::string m = std::strerror(err);
  // The cast matters where char is signed: tolower is undefined for negative values other than
  // EOF.
  if (!m.empty()) m[0] = char(std::tolower(static_cast<unsigned char>(m[0])));
  return op + " " + path + ": " + m;
}

Error pathError(std::string op, std::string path, int err) {
  return Error(std::make_shared<PathError>(std::move(op), std::move(path), err));
}


}  // namespace kelvo::detail
