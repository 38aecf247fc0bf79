// The work on a media's chapters that reads its video: the scene marks measured on its
// smallest rendition (job "scenes", and after the encode of the pass with the extras), and
// the chapter pictures taken shortly after each chapter starts (job "chapframes"), with the
// playback's view of which pictures a media has and its ask for the missing ones.
//
// Threads: the jobs run in their lanes; the playback's calls only read and queue.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "norm/chapters.h"
#include "norm/scenes.h"
#include "server/images/chapters.h"
#include "server/playback/seams.h"

namespace brindel::server {

class App;
struct Job;

// The time of a chapter's picture: its start + min(2 s, half its length).
double chapterFrameAt(const norm::Chapter& c);
// A picture's time (read from its file name) matches the wanted time within 0.05 s.
bool pictureMatches(std::string_view src, double want);
// The picture of each chapter that may be shown (ready or stale and matching), 0 otherwise,
// and whether any is missing, out of date or beyond the chapters. Fewer than two chapters
// want no pictures.
ChapterPictureList chapterPictures(App& app, int64_t media, const std::vector<norm::Chapter>& chapters);
// Queues "chapframes" for the media unless one failed in the last 24 hours.
void askChapterPictures(App& app, int64_t media);
base::Result<void> jobChapFrames(App& app, const base::Context& ctx, Job& job);

// Measures the marks now on the media's smallest video rendition (with its default audio
// rendition), stores them and gives them; none when nothing can be measured (logged).
std::optional<norm::SceneMarks> measureScenesNow(App& app, const base::Context& ctx, Job& job, int64_t media);
// measureScenesNow for a media that wants chapters and has none of its own (or made ones).
void measureScenes(App& app, const base::Context& ctx, Job& job, int64_t media);
base::Result<void> jobScenes(App& app, const base::Context& ctx, Job& job);

// Registers "scenes", "chapframes" and "chapnames" and fills the chapter seams of playback
// and of the pipeline (called by installFrames).
void installChapters(App& app);

}  // namespace brindel::server
