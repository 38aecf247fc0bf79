// Preparing a file to be played as it is (the job "direct"): where its segments start
// (keyframes read sparsely, else in full), whether its video and each audio track copy into
// fragmented MP4 and under which codec string, its scan type, dynamic range and peak, and
// the delay that keeps decode times from going negative. The description is kept as the
// derived file "direct" of the media's fingerprint with a one-row summary in media_direct,
// and read back through the App's cache of 64 parsed descriptions, checked by the file's
// modification time and size.
//
// Threads: every function may be called from any task; the job runs in the lane "prepare",
// one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ff/probe.h"
#include "server/direct/info.h"
#include "server/jobs/model.h"

namespace brindel::server {

class App;
struct MediaRow;

// The media's fingerprint; empty without the row.
std::string mediaFP(App& app, int64_t media);
// The path of the media's derived file "direct"; empty without a media_direct row.
std::string directFile(App& app, int64_t media);
// The file read and decompressed; none when it cannot be.
std::optional<std::string> readDirect(const std::string& path);
// The current description (shared, read-only); none when missing, unreadable or of
// another version.
std::shared_ptr<const DirectInfo> directOf(App& app, int64_t media);
// Writes the text as the media's derived file and runs the media_direct upsert.
base::Result<void> keepDirect(App& app, int64_t media, std::string_view json);

struct DirectSourceOf {
  std::string path;
  ff::Probe probe;
  ff::Stream video;
};
// The readable source, its stored probe and its first video stream that is no attached
// picture. With wait set a missing probe queues one (waitProbe).
base::Result<DirectSourceOf> directSource(App& app, const MediaRow& m, bool wait);
// "its probe failed" for good when a probe job of the media failed; else queues one and
// asks to run again in 60 s.
base::Error waitProbe(App& app, int64_t media);

// Keyframe times by ffprobe, minus the offset, in output order without repeats.
base::Result<std::vector<double>> keyframesOf(const base::Context& ctx, const std::string& path, int64_t stream,
                                              const std::vector<std::string>& extra, double offset);
// The sparse read: one packet every 2 s of the duration.
base::Result<std::vector<double>> indexedKeyframes(const base::Context& ctx, const std::string& path, int64_t stream,
                                                   double offset, double duration);
// The segment starts: 0, then each keyframe at least 4 s after the last start and at least
// 1 s before the end; the full read when the sparse one fails or finds fewer than one
// keyframe per minute.
base::Result<std::vector<double>> directStarts(const base::Context& ctx, const std::string& path, int64_t stream,
                                               double offset, double duration);
// The starts from sorted keyframe times.
std::vector<double> startsFrom(std::vector<double> keyframes, double duration);
// The starts of video only conversion can play: the 6 s grid when some span is over 12 s.
std::vector<double> convertedStarts(std::string_view codec, std::vector<double> starts, double duration);

// The error a job of files played as they are ends with once its context ended.
base::Error directEnded(const base::Context& ctx);

// The handler of "direct".
base::Result<void> jobDirect(App& app, const base::Context& ctx, Job& job);

// Makes the state of files played as they are, registers "direct" and hands it to the
// normalize job and the playback routes (after installPipeline and installPlayback).
void installDirect(App& app);
// The "pieces" loop: the piece cache swept every 30 s.
void startDirect(App& app);

}  // namespace brindel::server
