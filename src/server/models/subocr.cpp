/*
 * Turns a picture subtitle track into a text track by having a vision model read it. The job opens
 * the pack of pictures, recovers the answers of an earlier run from a partial file, and sends the
 * remaining pictures in batches through readPictures, which fetches each one with packPicture.
 * Batches run side by side and share the state under one mutex. Pictures that stay unread are
 * counted at the end: too many fail the job, otherwise the readings become a WebVTT track timed by
 * the pack's own events.
 */
#include "server/models/detail/subocr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "base/fspath.h"
#include "base/jsonvalue.h"
#include "console/console.h"
#include "lang/lang.h"
#include "pack/pack.h"
#include "platform/process.h"
#include "server/core/app.h"
#include "server/jobs/runner.h"
#include "server/library/stores.h"
#include "server/models/settings.h"
#include "server/pipeline/media.h"
#include "server/subs/external.h"
#include "server/subs/tracks.h"
#include "subs/bitmap.h"
#include "subs/read.h"

namespace brindel::server {

namespace subocr_impl {

// Each picture takes two message parts, its id and its image, so a full batch sends 48 parts.
constexpr int kBatchSize = 24;
constexpr int kParallel = 4;

// The fingerprint of the pack's item list: a changed list (pictures taken again) starts anew.
std::string itemsHash(const pack::Header& h) {
  base::Json items = base::Json::array();
  for (const pack::Item& it : h.items) {
    base::Json x = base::Json::object();
    x["o"] = it.off;
    x["s"] = it.size;
    // The extra is hashed as parsed JSON, and as a plain string when it does not parse, so a
    // malformed one still counts in the fingerprint.
    if (!it.extra.empty()) {
      auto e = base::parseJSON(it.extra);
      x["x"] = e ? *e : base::Json(it.extra);
    }
    items.push_back(std::move(x));
  }
  return contentHash(base::dumpJSON(items));
}

// The whole text must be one number: "12" gives 12, while "", "12a" and " 12" give nothing.
std::optional<int64_t> decimal(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace subocr_impl

base::Result<PicturePack> openPicturePack(const std::string& path) {
  PicturePack p;
  // The pack owns the descriptor and the header reader merely borrows it, so it stays open for the
  // later reads of packPicture.
  p.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!p.fd || ::fstat(p.fd.get(), &st) != 0) return base::fail("store unavailable");
  p.size = int64_t(st.st_size);
  auto header = pack::readHeader(pack::FileReader::borrow(p.fd.get(), p.size, path));
  if (!header) return base::fail(fmt::format("unreadable pictures: {}", header.error().message()));
  p.header = std::move(*header);
  return p;
}

base::Result<std::string> packPicture(const PicturePack& p, int i) {
  const auto& items = p.header.items;
  // An index out of range gets size 0 and is refused by the same test as an empty or oversized
  // picture.
  const int64_t size = i >= 0 && size_t(i) < items.size() ? items[size_t(i)].size : 0;
  if (size < 1 || size > kMaxPictureBytes) return base::fail(fmt::format("picture of {} bytes", size));
  const int64_t off = items[size_t(i)].off;
  int64_t start = 0, end = 0;
  // Offsets come from the file, so both sums are checked for overflow before the range test relies
  // on them.
  if (off < 0 || __builtin_add_overflow(p.header.base, off, &start) || __builtin_add_overflow(start, size, &end) ||
      start > p.size)
    return base::fail(fmt::format("picture at offset {} outside the pack", off));
  // A picture running past the end of the pack is shortened, not refused: with size 1000 and 400
  // bytes left, 400 are read.
  std::string buf(size_t(std::min(size, p.size - start)), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    // pread takes its own offset and leaves the descriptor's position alone, so parallel batches
    // can read from one descriptor.
    const ssize_t n = ::pread(p.fd.get(), buf.data() + got, buf.size() - got, off_t(start + int64_t(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::errnoError("read the picture", errno));
    // End of file before the expected size: the file shrank after it was opened, and what was read
    // is kept.
    if (n == 0) break;
    got += size_t(n);
  }
  buf.resize(got);
  return subs::readable(buf);
}

std::string readingPrompt(std::string_view language) {
  return fmt::format(
      "You read the subtitles of a film from their pictures, as they are shown on screen.\n"
      "They are in {}.\n"
      "Each picture follows its id (\"id <n>:\").\n"
      "Write the text of each picture exactly as it is shown: the same words, spelling and punctuation, never "
      "translated nor corrected; one line of text for each line of the picture, joined by \"\\n\".\n"
      "Wrap words in italics in <i>…</i>.\n"
      "Keep music signs (\xE2\x99\xAA).\n"
      "A picture without readable text gets an empty text.\n"
      "Answer with JSON only, in exactly this form: {{\"cues\": [{{\"id\": <id>, \"text\": \"<its text>\"}}]}}",
      language);
}

base::Result<CueTexts> readPictures(const base::Context& ctx, llm::Client& client, const llm::Provider& provider,
                                    const PictureOf& picture, const PictureBatch& batch) {
  llm::Message msg{"user", "", {}};
  for (int i : batch.pending) {
    auto png = picture(i);
    if (!png) return base::fail(base::Error::wrap(fmt::format("picture {}", i), png.error()));
    // The id goes right before its image, as the prompt announces; the model's answer is matched
    // to pictures by these ids.
    msg.parts.push_back(llm::Part{fmt::format("id {}:", i), ""});
    msg.parts.push_back(llm::Part{"", std::move(*png)});
  }
  llm::Request req;
  req.model = batch.model;
  req.system = batch.prompt;
  req.messages.push_back(std::move(msg));
  req.maxTokens = 8000;
  req.effort = "low";
  // Every text is accepted, even an empty one, since the prompt asks for an empty text when a
  // picture holds nothing readable.
  return askCues(ctx, client, provider, batch.onAnswer, req, batch.pending, [](const std::string&, bool) { return true; });
}

base::Result<void> jobSubOCR(App& app, const base::Context& ctx, Job& job) {
  using namespace subocr_impl;
  const auto number = decimal(job.arg);
  // The range is checked before the cast, which would otherwise turn a large number into some
  // other track.
  if (!number || *number < INT32_MIN || *number > INT32_MAX) return base::fail(jobs::final("invalid track"));
  const int track = int(*number);
  const AIUse use = aiFor(app, "ocr");
  if (!use.ready) return base::fail(jobs::final("no model is set up to read picture subtitles"));
  auto m = jobMedia(app, job);
  if (!m) return base::fail(m.error());

  std::optional<MediaSubTrack> found;
  for (MediaSubTrack& t : subTracksOf(app, m->id))
    if (t.origin == "source" && t.track == track && t.format() == "image") found = std::move(t);
  // A track that is no longer listed ends the job as a success with nothing made.
  if (!found) return {};
  if (found->stems.empty()) return base::fail(jobs::final("store unavailable"));

  const StemRow& first = found->stems.front();
  auto path = stemPath(app, first.storeID, first.path);
  if (!path) return base::fail(path.error());
  auto opened = openPicturePack(*path);
  if (!opened) return base::fail(jobs::final("{}", opened.error().message()));
  const PicturePack p = std::move(*opened);
  const int count = int(p.header.items.size());
  // One event for each item, at the same index. An extra that cannot be read leaves a default
  // event in its slot, so the later ones keep their places.
  std::vector<subs::ImageEvent> events(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto x = base::parseJSON(p.header.items[size_t(i)].extra);
    if (!x) continue;
    try {
      events[size_t(i)] = x->get<subs::ImageEvent>();
    } catch (const std::exception&) {
      events[size_t(i)] = {};
    }
  }

  auto folder = subsDir(app, m->fp);
  if (!folder) return base::fail(folder.error());
  const std::string result = base::joinPath(*folder, fmt::format("{}-ocr-{}.vtt", m->fp, track));
  const std::string partial = partialPath(result);

  CueState state;
  const std::string hash = itemsHash(p.header);
  readCueState(resumedRecord(partial, hash), state, size_t(count));
  state.hash = hash;
  state.model = use.model;
  // Empty texts mark pictures left unread by an earlier run; dropping them makes this run ask for
  // them again.
  std::erase_if(state.done, [](const auto& kv) { return kv.second.empty(); });

  std::mutex mu;
  const OnAnswer onAnswer = usageTo(mu, state.usage, app, job);
  const std::string langName = found->slot.lang.empty() ? "an unknown language" : lang::name(found->slot.lang, "en");
  const std::string prompt = readingPrompt(langName);
  llm::Client& client = modelClient(app);
  const PictureOf picture = [&p](int i) { return packPicture(p, i); };

  std::vector<int> ids(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) ids[size_t(i)] = i;
  // The neighbouring texts are ignored: each picture is read on its own.
  auto ask = [&](const base::Context& c, const std::vector<int>& pending, const CueTexts&) {
    return readPictures(c, client, use.provider, picture, PictureBatch{use.model, prompt, pending, onAnswer});
  };
  // Missing pictures do not fail their batch. They are settled as empty, and the count after all
  // batches decides.
  auto left = [&](const std::vector<int>& missing, int, int, const std::optional<base::Error>&) -> base::Result<void> {
    for (int i : missing) state.done[i] = "";
    return {};
  };
  auto progress = [&](int finished, int batches) {
    // Batches fill the span from 0.02 to 0.97: 12 of 24 give 0.495. The max avoids dividing by
    // zero when there are no batches.
    jobs::progress(*app.jobs, job, fmt::format("reading:{}/{}", finished, batches),
                   0.02 + 0.95 * double(finished) / double(std::max(batches, 1)));
  };
  auto keep = [&] { return keepJSON(partial, cueStateJSON(state)); };
  if (auto r = cueBatches(ctx, ids, kBatchSize, kParallel, mu, state.done, ask, left, progress, keep); !r) return r;

  int unread = 0;
  for (const auto& [i, text] : state.done)
    if (text.empty()) ++unread;
  // Fails when more than a tenth is unread: of 100 pictures, 10 unread pass (100 < 100 is false)
  // and 11 fail (100 < 110).
  if (count > 0 && count < 10 * unread) {
    (void)keep()();
    return base::fail(jobs::final("the model could not read {} pictures out of {}", unread, count));
  }

  MadeSubs made;
  made.vtt.head = {"WEBVTT"};
  // Walking the indices keeps the pack's order. Empty readings give no cue.
  for (int i = 0; i < count; ++i)
    if (auto it = state.done.find(i); it != state.done.end() && !it->second.empty())
      made.vtt.cues.push_back(subs::Cue{"", subs::imageTiming(events[size_t(i)]), it->second});
  made.row.fp = m->fp;
  made.row.origin = "ocr";
  made.row.path = result;
  made.row.extID = std::to_string(track);
  made.row.lang = found->slot.lang;
  made.row.forced = found->slot.forced;
  made.row.sdh = found->sdh;
  // The partial file is removed after this succeeds, so a failure here leaves the answers for the
  // next run.
  if (auto r = addMadeSubs(app, m->id, use.model, made); !r) return r;
  (void)::unlink(partial.c_str());
  subsLog().infof("{}: {} subtitles read from their pictures by {} ({} cues, {} tokens read, {} written)",
                  mediaTag(app, m->id), langName, use.model, made.vtt.cues.size(), state.usage.in, state.usage.out);
  return {};
}

}  // namespace brindel::server
