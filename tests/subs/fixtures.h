// Folders and files for the subtitle tests, and ffmpeg runs that make media from them.
#pragma once

#include <string>
#include <vector>

namespace substest {

// A fresh folder under the temporary folder, removed with its contents at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  std::string path;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
// Runs ffmpeg with the arguments (after "-v error -nostdin -y"); false on a failed run.
bool ffmpeg(const std::vector<std::string>& args);
// The text converted by iconv from UTF-8 to the code page; empty when it cannot be.
std::string encodeAs(const std::string& utf8, const std::string& page);

}  // namespace substest
