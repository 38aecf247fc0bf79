// A chat provider on 127.0.0.1 that translates: it answers every batch of a translation from
// the request's own JSON ("[fr] " + the text of each asked id), answers the notes call with a
// fixed text, and takes scripted faults for the next batches (an id left out, an empty text,
// unreadable JSON, an answer cut at the token limit, a refusal, an injected text, a pause).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "support/fakeservice.h"

namespace brindel::transtest {

using testsupport::Answer;
using testsupport::FakeService;
using testsupport::Seen;

// A whole chat/completions answer; finish "length" marks it cut at the token limit.
inline Answer chat(const std::string& text, const std::string& finish = "stop", int in = 100, int out = 40) {
  return Answer::json(base::Json{
      {"choices", base::Json::array({base::Json{{"index", 0},
                                                {"message", {{"role", "assistant"}, {"content", text}}},
                                                {"finish_reason", finish}}})},
      {"usage", {{"prompt_tokens", in}, {"completion_tokens", out}}}});
}

// What the next batch request gets instead of a plain translation.
struct Fault {
  enum class Kind { Skip, Empty, Unreadable, Cut, Refuse, Inject, Pause };
  Kind kind = Kind::Skip;
  // The cue concerned: the fault waits for the request that asks for it (−1: the next
  // request, its first cue).
  int id = -1;
  std::string text;   // Inject: the text answered for it
  size_t after = 0;   // answered only once this many batch requests came
  int status = 402;   // Refuse
};

class Translator {
 public:
  static constexpr const char* kNotes = "  Keep the names as they are. Use \"tu\" between friends.  ";
  static constexpr const char* kRoute = "POST /v1/chat/completions";

  explicit Translator(FakeService& fake) : fake_(fake) {
    fake_.on(kRoute, [this](const Seen& s) { return answer(s); });
  }
  ~Translator() { release(); }

  void fault(Fault f) {
    std::lock_guard lk(mu_);
    faults_.push_back(std::move(f));
  }
  // Lets paused requests go on.
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // The ids each batch request asked for, in the order the requests came; and the notes calls.
  std::vector<std::vector<int>> batches() const {
    std::lock_guard lk(mu_);
    return asked_;
  }
  int notesCalls() const {
    std::lock_guard lk(mu_);
    return notes_;
  }
  // The user message of each batch request, decoded.
  std::vector<base::Json> inputs() const {
    std::lock_guard lk(mu_);
    return inputs_;
  }

  static bool notesRequest(const base::Json& body) {
    const std::string system = systemOf(body);
    return system.find("write short notes") != std::string::npos;
  }
  static std::string systemOf(const base::Json& body) {
    for (const auto& m : body.value("messages", base::Json::array()))
      if (m.value("role", "") == "system") return m.value("content", "");
    return "";
  }
  static std::string userOf(const base::Json& body) {
    for (const auto& m : body.value("messages", base::Json::array()))
      if (m.value("role", "") == "user") return m.value("content", "");
    return "";
  }

 private:
  Answer answer(const Seen& s) {
    const base::Json body = s.json();
    if (notesRequest(body)) {
      std::lock_guard lk(mu_);
      ++notes_;
      return chat(kNotes, "stop", 300, 30);
    }
    auto input = base::parseJSON(userOf(body));
    if (!input) return Answer::text(400, "{}");
    std::vector<int> ids;
    std::map<int, std::string> texts;
    for (const auto& c : (*input)["cues"]) {
      ids.push_back(c["id"].get<int>());
      texts[c["id"].get<int>()] = c["text"].get<std::string>();
    }
    std::optional<Fault> f;
    {
      std::unique_lock lk(mu_);
      asked_.push_back(ids);
      inputs_.push_back(*input);
      cv_.notify_all();
      for (auto it = faults_.begin(); it != faults_.end(); ++it)
        if (it->id < 0 || std::find(ids.begin(), ids.end(), it->id) != ids.end()) {
          f = *it;
          faults_.erase(it);
          break;
        }
      if (f && f->kind == Fault::Kind::Pause) cv_.wait(lk, [&] { return released_; });
      if (f) cv_.wait(lk, [&] { return released_ || asked_.size() >= f->after; });
    }
    const int target = f && f->id >= 0 ? f->id : (ids.empty() ? -1 : ids.front());
    base::Json cues = base::Json::array();
    for (int id : ids) {
      base::Json c{{"id", id}, {"text", "[fr] " + texts[id]}};
      if (f && id == target) {
        if (f->kind == Fault::Kind::Skip) continue;
        if (f->kind == Fault::Kind::Empty) c["text"] = "";
        if (f->kind == Fault::Kind::Inject) c["text"] = f->text;
      }
      cues.push_back(std::move(c));
    }
    const std::string whole = base::dumpJSON(base::Json{{"cues", cues}});
    if (f && f->kind == Fault::Kind::Refuse)
      return Answer::json(base::Json{{"error", {{"message", "You exceeded your current quota"}}}}, f->status);
    if (f && f->kind == Fault::Kind::Unreadable) return chat("Sorry, I cannot help with that.");
    if (f && f->kind == Fault::Kind::Cut) {
      // Cut inside the second cue: the first is whole, the rest never came.
      const size_t second = whole.find("},{");
      return chat(whole.substr(0, second == std::string::npos ? whole.size() / 2 : second + 12), "length");
    }
    return chat(whole);
  }

  FakeService& fake_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::deque<Fault> faults_;
  std::vector<std::vector<int>> asked_;
  std::vector<base::Json> inputs_;
  int notes_ = 0;
};

}  // namespace brindel::transtest
