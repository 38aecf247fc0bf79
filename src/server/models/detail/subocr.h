// Reading picture subtitles (job "subocr", ref: the media, arg: the source stream in decimal):
// the pictures of a PGS or DVD track, stored as a pack of timed pictures, are sent to the
// "ocr" model 24 to a request, four requests at once (cues.h), which writes their text as
// shown; the result is a WebVTT track of origin "ocr" whose cues keep the pictures' times and
// places, registered as a made file that the "subs" job then stores. What was read is kept in
// the partial file beside the result, so a failed run resumes with the pictures not read yet.
//
// Threads: the job runs in the model lane; its batches read pictures from the one open pack
// with positioned reads, and the job's mutex guards the done table and the state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "llm/client.h"
#include "pack/pack.h"
#include "platform/process.h"
#include "server/jobs/model.h"
#include "server/models/cues.h"

namespace brindel::server {

class App;

// The largest picture item read from a pack: 16 MiB.
inline constexpr int64_t kMaxPictureBytes = int64_t{16} << 20;

// A picture pack open for reading, its descriptor kept while it lives.
struct PicturePack {
  platform::Fd fd;
  int64_t size = 0;  // of the file
  pack::Header header;
};
// Opens the pack at path and reads its header: "store unavailable" when the file cannot be
// opened, "unreadable pictures: …" with the reader's error when its header cannot be read.
base::Result<PicturePack> openPicturePack(const std::string& path);
// Picture i of the pack made readable for the model, read with one positioned read. Its place
// comes from the header, which is outside input: a size outside 1 … kMaxPictureBytes is
// "picture of %d bytes", a negative or overflowing offset or a start past the file's end
// "picture at offset %d outside the pack", never read; a read that reaches the end early
// keeps what it got (the picture's decoding then judges it).
base::Result<std::string> packPicture(const PicturePack& p, int i);

// One picture ready for the model (index among the pack's items) or its error.
using PictureOf = std::function<base::Result<std::string>(int index)>;

// What one batch of a reading asks.
struct PictureBatch {
  std::string model;
  std::string prompt;
  std::vector<int> pending;
  OnAnswer onAnswer;
};

// The ask of the batches: for each pending index "id <n>:" then its picture (a picture that
// cannot be had fails the batch with "picture <n>: …"), one request of at most 8000 tokens;
// every text answered counts, an empty one too (nothing readable on that picture).
base::Result<CueTexts> readPictures(const base::Context& ctx, llm::Client& client, const llm::Provider& provider,
                                    const PictureOf& picture, const PictureBatch& batch);

// The system prompt of a reading of subtitles in the language (its English name).
std::string readingPrompt(std::string_view language);

// The handler of "subocr".
base::Result<void> jobSubOCR(App& app, const base::Context& ctx, Job& job);

}  // namespace brindel::server
