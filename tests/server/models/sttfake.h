// A speech model on 127.0.0.1: it reads the multipart form a transcription posts, takes the
// length of the Ogg Opus piece it carries from the file itself, and answers timed words made
// from that length (a word every 0.5 s, the speakers 0 and 1 by turns of eight words, a full
// stop every sixth word). A piece can be told to fail once; every answer is logged with the
// piece's number (from the piece file's name) and its length.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "support/fakeservice.h"

namespace brindel::stttest {

using testsupport::Answer;
using testsupport::FakeService;
using testsupport::Seen;

// The form's fields and its one file, as the fake read them.
struct Form {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string fileName;
  std::string file;
};

inline Form readForm(const Seen& s) {
  Form f;
  const std::string type = s.header("Content-Type");
  const size_t at = type.find("boundary=");
  if (at == std::string::npos) return f;
  const std::string boundary = "--" + type.substr(at + 9);
  size_t pos = s.body.find(boundary);
  while (pos != std::string::npos) {
    const size_t head = pos + boundary.size() + 2;
    const size_t headEnd = s.body.find("\r\n\r\n", head);
    if (headEnd == std::string::npos) break;
    const size_t next = s.body.find("\r\n" + boundary, headEnd);
    if (next == std::string::npos) break;
    const std::string h = s.body.substr(head, headEnd - head);
    std::string value = s.body.substr(headEnd + 4, next - headEnd - 4);
    const size_t name = h.find("name=\"");
    const size_t file = h.find("filename=\"");
    if (file != std::string::npos) {
      f.fileName = h.substr(file + 10, h.find('"', file + 10) - file - 10);
      f.file = std::move(value);
    } else if (name != std::string::npos) {
      f.fields.emplace_back(h.substr(name + 6, h.find('"', name + 6) - name - 6), std::move(value));
    }
    pos = next + 2;
  }
  return f;
}

// The seconds of an Ogg Opus file: the last page's granule position less the pre-skip, at
// 48 kHz.
inline double oggSeconds(const std::string& b) {
  const size_t head = b.find("OpusHead");
  if (head == std::string::npos || head + 12 > b.size()) return 0;
  const unsigned preSkip = uint8_t(b[head + 10]) | (uint8_t(b[head + 11]) << 8);
  for (size_t p = b.rfind("OggS"); p != std::string::npos && p > 0; p = b.rfind("OggS", p - 1)) {
    if (p + 14 > b.size() || b[p + 4] != 0) continue;
    int64_t granule = 0;
    std::memcpy(&granule, b.data() + p + 6, 8);
    if (granule > 0) return double(granule - preSkip) / 48000.0;
  }
  return 0;
}

class Listener {
 public:
  static constexpr const char* kRoute = "POST /v1/stt";

  explicit Listener(FakeService& fake) : fake_(fake) {
    fake_.on(kRoute, [this](const Seen& s) { return answer(s); });
  }

  // The next request for piece i fails with a 500.
  void failOnce(int piece) {
    std::lock_guard lk(mu_);
    failing_.insert(piece);
  }
  // The pieces answered, in the order answered.
  std::vector<int> heard() const {
    std::lock_guard lk(mu_);
    return heard_;
  }
  std::vector<double> lengths() const {
    std::lock_guard lk(mu_);
    return lengths_;
  }
  std::vector<Form> forms() const {
    std::lock_guard lk(mu_);
    return forms_;
  }

  // The words of a piece of that length.
  static base::Json wordsFor(double seconds) {
    base::Json words = base::Json::array();
    int n = 0;
    for (double t = 0.1; t + 0.4 <= seconds; t += 0.5, ++n)
      words.push_back(base::Json{{"text", fmt::format("word{}{}", n, n % 6 == 5 ? "." : "")},
                                 {"start", t},
                                 {"end", t + 0.35},
                                 {"confidence", 0.9},
                                 {"speaker", (n / 8) % 2}});
    return words;
  }

 private:
  Answer answer(const Seen& s) {
    Form f = readForm(s);
    int piece = -1;
    if (auto dash = f.fileName.rfind('-'); dash != std::string::npos) piece = std::atoi(f.fileName.c_str() + dash + 1);
    const double seconds = oggSeconds(f.file);
    {
      std::lock_guard lk(mu_);
      forms_.push_back(f);
      if (failing_.erase(piece) > 0) return Answer::json(base::Json{{"error", "busy"}}, 500);
      heard_.push_back(piece);
      lengths_.push_back(seconds);
    }
    return Answer::json(base::Json{{"language", "en"}, {"duration", seconds}, {"words", wordsFor(seconds)}});
  }

  FakeService& fake_;
  mutable std::mutex mu_;
  std::set<int> failing_;
  std::vector<int> heard_;
  std::vector<double> lengths_;
  std::vector<Form> forms_;
};

}  // namespace brindel::stttest
