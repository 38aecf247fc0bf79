// A .torrent file written by hand, for file lists no tool would make (a path element "..").
#pragma once

#include <string>
#include <vector>

#include "kelvo/bencode.h"

namespace brindel::testsupport {

// A .torrent file of the given info dictionary's name and files (each a list of path elements,
// under "path", or under "path.utf-8" beside a plain "path" when utf8 is set); a single file
// of that name without files.
inline std::string torrentOf(const std::string& name, const std::vector<std::vector<std::string>>& files,
                             bool utf8 = false) {
  kelvo::BencodeDict info{{"name", name}, {"piece length", 16384}, {"pieces", std::string(20, 'p')}};
  if (files.empty()) info["length"] = 100;
  kelvo::BencodeList list;
  for (const auto& f : files) {
    kelvo::BencodeList path;
    for (const auto& el : f) path.emplace_back(el);
    kelvo::BencodeDict entry{{"length", 100}, {"path", kelvo::BencodeList{kelvo::BencodeValue("plain.mkv")}}};
    entry[utf8 ? "path.utf-8" : "path"] = std::move(path);
    list.emplace_back(std::move(entry));
  }
  if (!files.empty()) info["files"] = std::move(list);
  return kelvo::encodeBencode(kelvo::BencodeDict{{"announce", "http://t.test/a"}, {"info", std::move(info)}});
}

}  // namespace brindel::testsupport
