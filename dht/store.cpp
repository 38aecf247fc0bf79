/*
 * Loads and saves the node's state as one JSON file per port. openStore prepares the folder and
 * reads what it can into a record; saveStore writes such a record back through a temporary file.
 * Ids are raw bytes, so they are stored as base64 text. The record's path links the two: while it
 * is empty, saving does nothing.
 */
#include "dht/store.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/digest.h"

namespace dht {

namespace fs = std::filesystem;
using brindel::base::base64Padded;
using brindel::base::unbase64Raw;

namespace {

// The standard log of the process, where store failures go.
void stdlog(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Strips the padding before the raw decoder runs. Text that does not decode gives an empty string,
// the same result as an empty value.
std::string unbase64(const std::string& s) {
  std::string out;
  std::string raw = s;
  while (!raw.empty() && raw.back() == '=') raw.pop_back();
  if (!unbase64Raw(raw, false, out)) return {};
  return out;
}

}  // namespace

kelvo::Result<fs::path> mkdirStore() {
  const char* home = std::getenv("HOME");
  fs::path dir = home ? fs::path(home) / ".quillmoss" : fs::path("/var/run/quillmoss");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) fs::permissions(dir, fs::perms(0750), ec);
  // This call overwrites ec, so an existing folder whose mode could not be changed is still
  // accepted; only the state of the path decides.
  auto st = fs::status(dir, ec);
  if (ec) return kelvo::fail(kelvo::errorf("stat config dir {}", ec.message()));
  if (!fs::is_directory(st)) {
    return kelvo::fail(kelvo::errorf("Dir {} expected directory, got {}", dir.string(),
                                     fs::is_regular_file(st) ? "a file" : "something else"));
  }
  return dir;
}

kelvo::Result<DhtStore> openStore(int port, bool save) {
  DhtStore s;
  s.port = port;
  // The path stays empty here, which later turns saveStore into a no-op.
  if (!save) return s;
  auto dir = mkdirStore();
  if (!dir) return kelvo::fail(dir.error());
  s.path = *dir;
  std::ifstream in(s.path / ("dht-" + std::to_string(port)));
  if (!in) return s;
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    auto j = nlohmann::json::parse(ss.str());
    if (j.contains("Id") && j["Id"].is_string()) s.id = unbase64(j["Id"].get<std::string>());
    if (j.contains("Port") && j["Port"].is_number_integer()) s.port = j["Port"].get<int>();
    if (j.contains("Remotes") && j["Remotes"].is_object()) {
      for (auto& [k, v] : j["Remotes"].items()) {
        if (v.is_string()) s.remotes[k] = unbase64(v.get<std::string>());
      }
    }
  } catch (const std::exception& e) {
    // A damaged file does not stop the start: the record goes on with the fields set so far.
    stdlog(std::string("openStore json decoding: ") + e.what());
  }
  return s;
}

void saveStore(const DhtStore& s) {
  if (s.path.empty()) return;
  nlohmann::ordered_json j;
  j["Id"] = base64Padded(s.id);
  j["Port"] = s.port;
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  for (const auto& [k, v] : s.remotes) r[k] = base64Padded(v);
  j["Remotes"] = std::move(r);
  // Placed in the target folder so that the rename stays within one file system.
  fs::path tmp = s.path / ("quillmoss" + brindel::base::randomHex(6));
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) {
      stdlog("saveStore tempfile: cannot create " + tmp.string());
      return;
    }
    out << j.dump();
    // Flushed explicitly because buffered output can hide a write error until then; a partial file
    // must not replace the good one.
    if (!out.flush()) {
      stdlog("saveStore json encoding: write failed");
      std::error_code ec;
      fs::remove(tmp, ec);
      return;
    }
  }
  fs::path dst = s.path / ("dht-" + std::to_string(s.port));
  std::error_code ec;
  fs::rename(tmp, dst, ec);
  if (!ec) return;
  // Second attempt for when the rename onto an existing file was refused.
  fs::remove(dst, ec);
  if (ec) stdlog("saveStore failed to remove the existing config: " + ec.message());
  fs::rename(tmp, dst, ec);
  if (ec) stdlog("saveStore failed to rename file after deleting the original config: " + ec.message());
}

}  // namespace dht
