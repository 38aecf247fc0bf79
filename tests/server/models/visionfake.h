// A vision model on 127.0.0.1 speaking the chat/completions API and the Anthropic messages
// API (under "/anthropic/v1"): it reads each "id N:" part of a request and the PNG behind it, and answers {"cues": [...]} from a table keyed by the
// picture's content hash, in the reverse order of the ids; a picture without an entry gets an
// empty text. A request holding a picture marked unreadable gets text that is no JSON; one
// holding no picture at all is answered by `otherwise` when it is set (a chat model beside).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/jsonvalue.h"
#include "server/models/cues.h"
#include "server/models/transfake.h"

namespace brindel::ocrtest {

using testsupport::FakeService;
using testsupport::Seen;

class Vision {
 public:
  static constexpr const char* kRoute = "POST /v1/chat/completions";
  static constexpr const char* kMessagesRoute = "POST /anthropic/v1/messages";

  explicit Vision(FakeService& fake) {
    fake.on(kRoute, [this](const Seen& s) { return answer(s, false); });
    fake.on(kMessagesRoute, [this](const Seen& s) { return answer(s, true); });
  }

  // The text read on the picture with that hash (server::contentHash of its PNG bytes).
  void read(const std::string& hash, const std::string& text) {
    std::lock_guard lk(mu_);
    texts_[hash] = text;
  }
  void unreadable(const std::string& hash, bool on = true) {
    std::lock_guard lk(mu_);
    if (on) unreadable_.insert(hash);
    else unreadable_.erase(hash);
  }
  // The ids asked so far, request by request.
  std::vector<std::vector<int>> asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  size_t askedCount() {
    size_t n = 0;
    for (const auto& r : asked()) n += r.size();
    return n;
  }
  // Set before the requests it answers come.
  std::function<testsupport::Answer(const Seen&)> otherwise;

  void forget() {
    std::lock_guard lk(mu_);
    asked_.clear();
  }

 private:
  testsupport::Answer answer(const Seen& s, bool messages) {
    auto body = base::parseJSON(s.body);
    std::vector<std::pair<int, std::string>> pictures;  // id, hash
    if (body)
      for (const auto& m : (*body)["messages"]) {
        if (!m["content"].is_array()) continue;
        int id = -1;
        for (const auto& part : m["content"]) {
          if (part["type"] == "text") {
            const std::string t = part["text"].get<std::string>();
            if (t.starts_with("id ")) id = std::stoi(t.substr(3));
          } else if (part["type"] == "image_url" || part["type"] == "image") {
            std::string b64 = messages ? part["source"]["data"].get<std::string>()
                                       : part["image_url"]["url"].get<std::string>().substr(22), png;  // "data:image/png;base64,"
            while (!b64.empty() && b64.back() == '=') b64.pop_back();
            base::unbase64Raw(b64, false, png);
            pictures.emplace_back(id, server::contentHash(png));
          }
        }
      }
    if (pictures.empty() && otherwise) return otherwise(s);
    std::lock_guard lk(mu_);
    std::vector<int> ids;
    bool garbled = false;
    base::Json cues = base::Json::array();
    for (auto it = pictures.rbegin(); it != pictures.rend(); ++it) {
      garbled = garbled || unreadable_.count(it->second);
      auto t = texts_.find(it->second);
      cues.push_back(base::Json{{"id", it->first}, {"text", t == texts_.end() ? "" : t->second}});
    }
    for (const auto& p : pictures) ids.push_back(p.first);
    asked_.push_back(ids);
    const std::string text = garbled ? "I cannot read these, sorry." : base::dumpJSON(base::Json{{"cues", cues}});
    if (messages)
      return testsupport::Answer::json(base::Json{{"content", base::Json::array({base::Json{{"type", "text"}, {"text", text}}})},
                                                  {"usage", {{"input_tokens", 700}, {"output_tokens", 30}}},
                                                  {"stop_reason", "end_turn"}});
    return garbled ? transtest::chat(text, "stop", 500, 5) : transtest::chat(text, "stop", 1000, 50);
  }

  std::mutex mu_;
  std::map<std::string, std::string> texts_;
  std::set<std::string> unreadable_;
  std::vector<std::vector<int>> asked_;
};

}  // namespace brindel::ocrtest
