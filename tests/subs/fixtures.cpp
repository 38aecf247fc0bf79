/*
 * Gives tests a scratch folder that lives as long as its object, whole-file byte reads and writes,
 * ffmpeg runs and re-encoded text. A failed run comes back as false and a failed conversion as an
 * empty string, so callers have to check.
 */
#include "fixtures.h"

#include <iconv.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace substest {

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so it needs a mutable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "subs-test-XXXXXX").string();
  path = mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"ffmpeg", "-v", "error", "-nostdin", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `all`, which must stay unchanged until the spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string encodeAs(const std::string& utf8, const std::string& page) {
  iconv_t cd = iconv_open(page.c_str(), "UTF-8");
  if (cd == iconv_t(-1)) return "";
  // Four output bytes per input byte plus 16: "é", 2 bytes, gets 24, and the resize below cuts the
  // unwritten rest.
  std::string in = utf8, out(utf8.size() * 4 + 16, '\0');
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == size_t(-1) || il != 0) return "";
  out.resize(out.size() - ol);
  return out;
}

}  // namespace substest
