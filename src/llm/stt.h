// The speech side of the model client: whether a provider can turn speech into words, and
// the call that sends one piece of audio and gives back the words heard with their times,
// confidence and speaker. It passes the client's gate and usage hooks like a chat call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "llm/client.h"

namespace brindel::llm {

struct SpeechRequest {
  std::string model;  // required
  std::string file;   // path of the audio to send (short compressed pieces)
  std::string lang;   // the language spoken; empty: the provider detects it
  std::vector<std::string> terms;  // names and words the provider should expect
};

struct HeardWord {
  std::string text;
  double start = 0;  // seconds from the start of the piece
  double end = 0;    // never before start
  double confidence = 0;
  int64_t speaker = 0;  // 0: none named (nor a negative number); else the provider's number + 1
};

struct Heard {
  std::string lang;
  double duration = 0;  // seconds of audio
  std::vector<HeardWord> words;
};

// True for a provider of kind "openai" whose base address is the listening provider's.
bool canListen(const Provider& p);

// One piece of audio heard; its seconds reach the usage hook after a readable answer.
base::Result<Heard> transcribe(Client& client, const base::Context& ctx, const Provider& p, const SpeechRequest& req);

// The request itself, without the gate and the count: a multipart form posted to
// base + "/stt", within the client's speech time limit.
base::Result<Heard> transcribeXAI(Client& client, const base::Context& ctx, const Provider& p,
                                  const SpeechRequest& req);

}  // namespace brindel::llm
