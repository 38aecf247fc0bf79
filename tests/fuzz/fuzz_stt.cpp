// libFuzzer target: a speech-to-text provider's answer, as the model client reads it from a
// stand-in on 127.0.0.1 that is the listening provider (BRINDEL_XAI_BASE) after a short piece
// of audio is posted. Byte 0 picks the answer's status; the rest is the body. An answer
// that reads has words whose times are in order and whose speaker is never negative.
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "llm/client.h"
#include "llm/stt.h"
#include "standin.h"


namespace stt_fz {

using namespace brindel;

struct World {
  standin::Stand st;
  llm::Client client;
  llm::Provider provider;
  llm::SpeechRequest req;
  World() {
    ::setenv("BRINDEL_XAI_BASE", st.base.c_str(), 1);
    provider = llm::Provider{"openai", st.base, "xk"};
    if (!llm::canListen(provider)) std::abort();
    auto audio = std::filesystem::temp_directory_path() / ("brindel-fuzz-stt-" + std::to_string(::getpid()) + ".ogg");
    std::ofstream(audio) << "OggS a short piece of audio";
    req.model = "listen-1";
    req.file = audio.string();
    req.lang = "fr";
    req.terms = {"Brindel"};
  }
};

}  // namespace stt_fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace stt_fz;
  static stt_fz::World* w = new stt_fz::World;  // lives for the whole run
  if (size < 1) return 0;
  w->st.set(standin::pickStatus(data[0]), std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  base::Context ctx;
  auto heard = llm::transcribe(w->client, ctx, w->provider, w->req);
  if (!heard) return 0;
  if (std::isnan(heard->duration)) std::abort();
  for (auto& word : heard->words)
    if (word.end < word.start || word.speaker < 0 || std::isnan(word.start)) std::abort();
  return 0;
}
