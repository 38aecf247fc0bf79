// A .torrent of one small file, made in memory: the info dictionary of one file with the given
// bytes in one piece of 16 KiB, no trackers.
#pragma once

#include <string>

#include "base/digest.h"

namespace brindel::testsupport {

inline std::string tinyTorrent(const std::string& name, const std::string& content) {
  auto h = base::sha1(content);
  std::string pieces(reinterpret_cast<const char*>(h.data()), h.size());
  std::string info = "d6:lengthi" + std::to_string(content.size()) + "e4:name" + std::to_string(name.size()) + ":" +
                     name + "12:piece lengthi16384e6:pieces20:" + pieces + "e";
  return "d4:info" + info + "e";
}

}  // namespace brindel::testsupport
