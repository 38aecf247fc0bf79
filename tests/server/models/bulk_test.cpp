// Model actions over many media: the jobs each action makes from what the media hold, the
// refusals of actions whose model is not set up, a named argument, the queueing (twins add
// nothing, a stop ends it) and the estimate from the history of finished jobs; the route.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "http/api.h"
#include "http/mux.h"
#include "server/admin/seams.h"
#include "server/library/storednames.h"
#include "server/models/detail/bulk.h"
#include "server/models/guard.h"
#include "server/models/seams.h"
#include "server/models/sttapp.h"
#include "subs/fixture.h"

namespace brindel::bulktest {
namespace {

using server::AiTask;

// An App with its models pointed at a fake provider. Tests describe media through rows alone, then
// compare the jobs an action would make, or has queued, with what those rows call for.
class Bulk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(f.app, nullptr);
    uses({"subtitles", "speech", "ocr", "chapters"});
    // Stems name the store they lie in, so one has to exist before sub() is called.
    store = f.exec("INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", f.tmp.path);
    // The subtitle languages are what "translate" aims for: a media with French text lacks only
    // German, and de-AT is reduced to "de" in the job's argument.
    ASSERT_TRUE(db::setSetting(*f.app->db, "default_langs",
                               base::Json{{"audio", {"en"}}, {"subs", {"fr", "de-AT"}}, {"sub_mode", "always"}}));
    // Replaces the real decision on chapter names with a comparison of ids. The initial 0 matches
    // no media, so no chapters are wanted until a test sets wantsChapters.
    server::modelsSeams(*f.app).chapNamesWanted = [this](server::App&, int64_t m) { return m == wantsChapters; };
  }
  // The uses that have a model ("chat" for the text ones, "stt" for speech, "vision" for ocr).
  void uses(const std::vector<std::string>& on) {
    // Writes the whole "ai" setting anew, so a use missing from the list is switched off, even if
    // an earlier call had it on.
    base::Json ai{{"provider", {{"kind", "openai"}, {"url", f.fake.base() + "/v1"}, {"key", "k"}}},
                  {"models", base::Json::object()}};
    // Speech, ocr and chapters each get a model name of their own, so an estimate's list of models
    // shows which uses it counted.
    for (const auto& u : on) ai["models"][u] = u == "speech" ? "stt" : u == "ocr" ? "vision" : u == "chapters" ? "chap" : "chat";
    ASSERT_TRUE(db::setSetting(*f.app->db, "ai", ai));
  }
  // A subtitle stem of the media: of the source stream, or of the external row when ext > 0.
  int64_t sub(int64_t media, const std::string& codec, const std::string& lang, int track, int64_t ext = 0) {
    server::StemInfo info;
    // An external subtitle has no stream in the source: its track is -1 and it is found by ext_sub
    // instead. For a source stream the 0 in ext becomes NULL in the row.
    info.track = ext > 0 ? -1 : track;
    info.subKind = codec;
    // Only a row is made, with no file at its path. The counter keeps the paths of one media's
    // stems apart.
    return f.exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, lang, info, origin, ext_sub, "
                  "created_at) VALUES (?, 'sub', 0, ?, ?, 10, ?, ?, ?, ?, NULLIF(?, 0), 0)",
                  media, store, fmt::format("media/{}/s{}.{}", media, ++named, codec), codec, lang,
                  db::jsonString(info), ext > 0 ? "external" : "source", ext);
  }
  // Tied to the media through its fp, not its id. The id returned here is what sub() takes as ext.
  int64_t extRow(int64_t media, const std::string& lang) {
    return f.exec("INSERT INTO external_subs(fp, origin, path, lang, added_at) VALUES (?, 'file', ?, ?, 0)",
                  f.fpOf(media), fmt::format("/nowhere/{}.{}.srt", media, lang), lang);
  }
  std::vector<AiTask> tasks(const std::string& action, const std::vector<int64_t>& media) {
    // On an error the test is marked failed and an empty list comes back, so a loop over cases
    // goes on to the next one.
    auto t = server::aiTasks(*f.app, action, media);
    EXPECT_TRUE(t) << action << ": " << (t ? "" : t.error().message());
    return t ? *t : std::vector<AiTask>{};
  }
  // Counts jobs in any state, finished ones included.
  int64_t jobs(const std::string& kind) { return f.value("SELECT COUNT(*) FROM jobs WHERE kind = ?", kind); }

  stttest::STTApp f;
  int64_t store = 0, named = 0, wantsChapters = 0;
};

TEST_F(Bulk, EachActionMakesOnlyTheJobsWithSomethingToDo) {
  // a: a PGS and a French WebVTT track of the source, an English file; its audio English.
  const int64_t a = f.media({{.index = 1, .lang = "eng"}});
  sub(a, "img", "fr", 3);
  sub(a, "vtt", "fr", 4);
  // The track given here is ignored because an external row is named.
  sub(a, "vtt", "en", -1, extRow(a, "en"));
  // b: no subtitles, German audio. c: one text track of unknown language and one picture.
  const int64_t b = f.media({{.index = 1, .lang = "ger"}});
  const int64_t c = f.media({{.index = 1, .lang = "eng"}});
  // An empty language stands for unknown. This track is what "recognize" looks for, while the
  // picture below is a matter for "read_subs".
  sub(c, "vtt", "", 2);
  sub(c, "img", "", 5);
  wantsChapters = b;

  // The last field of a task marks a job that follows another, as sttwrite follows transcribe. The
  // argument is a stream number for subocr and transcribe, a language for subtrans, and empty
  // where one job covers the whole media.
  struct Case {
    std::string action;
    std::vector<int64_t> media;
    std::vector<AiTask> want;
  };
  const std::vector<Case> cases = {
      {"read_subs", {a, b}, {{"subocr", "3", a, false}}},
      {"read_subs", {c}, {{"subocr", "5", c, false}}},
      {"recognize", {a, b, c}, {{"sublang", "", c, false}}},
      // a lacks German only; b has no text to translate from.
      {"translate", {a, b}, {{"subtrans", "de", a, false}}},
      // a has English subtitles already; b's German track is transcribed, then written.
      {"transcribe", {a, b}, {{"transcribe", "1", b, false}, {"sttwrite", "1", b, true}}},
      {"make_chapters", {a, b, c}, {{"chapnames", "", b, false}}},
      {"name_chapters", {a, b, c}, {{"chapnames", "", b, false}}},
      {"read_subs", {}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.action);
    EXPECT_EQ(tasks(k.action, k.media), k.want);
  }
}

TEST_F(Bulk, AnActionWhoseModelIsNotSetUpIsRefused) {
  const int64_t m = f.media({{.index = 1, .lang = "eng"}});
  struct Case {
    std::string action;
    std::vector<std::string> uses;  // set up
    std::string want;               // empty: allowed
  };
  // An unknown action is named as such whether no model is set up or all of them are, so its
  // refusal does not depend on the uses.
  const std::vector<Case> cases = {
      {"read_subs", {"subtitles", "speech", "chapters"}, "no model is set up to read picture subtitles"},
      {"recognize", {"speech", "ocr", "chapters"}, "no model is set up for subtitles"},
      {"translate", {"speech", "ocr", "chapters"}, "no language model is set up"},
      {"transcribe", {"subtitles", "ocr", "chapters"}, "speech recognition is not set up"},
      {"make_chapters", {"subtitles", "speech", "ocr"}, "no model is set up to name chapters"},
      {"name_chapters", {}, "no model is set up to name chapters"},
      {"foo", {}, "not an action calling a model"},
      {"foo", {"subtitles", "speech", "ocr", "chapters"}, "not an action calling a model"},
      {"", {"subtitles"}, "not an action calling a model"},
      {"read_subs", {"ocr"}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.action + " with " + std::to_string(k.uses.size()) + " uses");
    uses(k.uses);
    // Both ways of making tasks, from what the media hold and from a named argument, have to give
    // the same refusal.
    for (const auto& r : {server::aiTasks(*f.app, k.action, {m}), server::aiTaskAsked(*f.app, k.action, {m}, "fr")}) {
      if (k.want.empty()) {
        EXPECT_TRUE(r);
        continue;
      }
      ASSERT_FALSE(r);
      auto api = http::asApiError(r.error());
      ASSERT_TRUE(api);
      EXPECT_EQ(api->status, 400);
      EXPECT_EQ(api->msg, k.want);
    }
    // The estimate and the queueing refuse in the same cases. queueAI reports it in the error
    // field of its result instead of failing as a whole.
    auto e = server::aiEstimate(*f.app, k.action, {m}, "");
    EXPECT_EQ(bool(e), k.want.empty());
    auto q = server::queueAI(*f.app, k.action, {m});
    EXPECT_EQ(q.error.has_value(), !k.want.empty());
  }
  // This also covers the allowed case: the media has no picture subtitles, so "read_subs" succeeds
  // with nothing to queue.
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM jobs"), 0) << "a refusal queues nothing";
}

TEST_F(Bulk, ANamedArgumentMakesOneJobPerMediaWhateverTheyHold) {
  const int64_t a = f.media({{.index = 1, .lang = "eng"}});
  const int64_t b = f.media({});
  sub(a, "vtt", "pt", 2);
  // The region is cut from the argument, pt-BR to "pt". The first media gets a job although it
  // already has Portuguese text, and the second although it has none to translate from.
  auto t = server::aiTaskAsked(*f.app, "translate", {a, b}, "pt-BR");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (std::vector<AiTask>{{"subtrans", "pt", a, false}, {"subtrans", "pt", b, false}}));
  // The stream is taken as asked, although this media was made without any audio.
  t = server::aiTaskAsked(*f.app, "transcribe", {b}, "7");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (std::vector<AiTask>{{"transcribe", "7", b, false}, {"sttwrite", "7", b, true}}));
  // Without the "subtitles" use nothing follows the transcription.
  uses({"speech"});
  t = server::aiTaskAsked(*f.app, "transcribe", {b}, "7");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (std::vector<AiTask>{{"transcribe", "7", b, false}}));
  // Without a named argument the stream is picked from the media again, here its only one, and the
  // missing "subtitles" use leaves out the writing just the same.
  EXPECT_EQ(tasks("transcribe", {a}), (std::vector<AiTask>{{"transcribe", "1", a, false}}));
  // Another action leaves the argument aside.
  uses({"ocr"});
  sub(a, "img", "en", 6);
  // The "fr" has no effect: the argument of the job is 6, the stream of the picture subtitle.
  t = server::aiTaskAsked(*f.app, "read_subs", {a}, "fr");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (std::vector<AiTask>{{"subocr", "6", a, false}}));
}

TEST_F(Bulk, QueueingSkipsFollowingJobsAddsNoTwinAndStopsAtAStop) {
  const int64_t a = f.media({{.index = 1, .lang = "eng"}});
  const int64_t b = f.media({{.index = 1, .lang = "ger"}});
  // Both have French text only, which matches neither the English nor the German audio. So each
  // calls for a transcription, and each lacks just German among the default languages.
  sub(a, "vtt", "fr", 4);
  sub(b, "vtt", "fr", 4);
  auto q = server::queueAI(*f.app, "transcribe", {a, b});
  EXPECT_FALSE(q.error);
  // Counts media, not tasks: each has two tasks here, and only the transcription is queued.
  EXPECT_EQ(q.media, 2);
  EXPECT_EQ(jobs("transcribe"), 2);
  EXPECT_EQ(jobs("sttwrite"), 0) << "the transcription queues its writing when it ends";
  EXPECT_EQ(f.value("SELECT priority FROM jobs WHERE kind = 'transcribe' LIMIT 1"), 46);

  q = server::queueAI(*f.app, "translate", {a, b});
  EXPECT_EQ(q.media, 2);
  EXPECT_EQ(jobs("subtrans"), 2);
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM jobs WHERE kind = 'subtrans' AND arg = 'de' AND priority = 40"), 2);
  q = server::queueAI(*f.app, "translate", {a, b});
  EXPECT_FALSE(q.error);
  EXPECT_EQ(jobs("subtrans"), 2) << "asking twice adds nothing";

  server::stopAI(*f.app, "billing", "the account has no credit");
  // Taken after the stop, so the comparison at the end shows only that the refused request added
  // nothing to the queue.
  const int64_t before = f.value("SELECT COUNT(*) FROM jobs WHERE state = 'queued'");
  // Gives "read_subs" a job to make, so that its absence below is due to the stop and not to a
  // lack of work.
  sub(a, "img", "en", 7);
  q = server::queueAI(*f.app, "read_subs", {a, b});
  ASSERT_TRUE(q.error);
  EXPECT_EQ(q.media, 0);
  auto api = http::asApiError(*q.error);
  ASSERT_TRUE(api);
  // A stop answers 409, while a model that is not set up answers 400. The message carries the text
  // of the stop's reason.
  EXPECT_EQ(api->status, 409);
  EXPECT_NE(api->msg.find(server::aiStopText("billing")), std::string::npos) << api->msg;
  EXPECT_EQ(jobs("subocr"), 0);
  EXPECT_LE(f.value("SELECT COUNT(*) FROM jobs WHERE state = 'queued'"), before);
}

// The Maintenance page's model actions queue through the same bulk actions.
TEST_F(Bulk, TheMaintenanceRepairsQueueTheirModelJobs) {
  const int64_t c = f.media({{.index = 1, .lang = "eng"}});
  sub(c, "vtt", "", 2);
  // The admin code reaches the bulk actions through this function, which is already filled on an
  // App the test has not prepared further.
  const auto& queue = server::adminSeams(*f.app).queueAI;
  ASSERT_TRUE(queue) << "the models room fills the seam";
  // Gives a single result, either the count or the error, where queueAI returns both side by side.
  auto n = queue(*f.app, "recognize", {c});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM jobs WHERE kind = 'sublang' AND ref = ? AND priority = 40", c), 1);

  server::stopAI(*f.app, "billing", "the account has no credit");
  sub(c, "img", "en", 7);
  auto stopped = queue(*f.app, "read_subs", {c});
  ASSERT_FALSE(stopped);
  auto api = http::asApiError(stopped.error());
  ASSERT_TRUE(api);
  // The status of the stop survives the way through the seam, so the page gets the same 409.
  EXPECT_EQ(api->status, 409);
}

TEST_F(Bulk, TheEstimateComesFromTheHistoryOfFinishedJobs) {
  const int64_t a = f.media({{.index = 1, .lang = "eng"}});
  const int64_t b = f.media({{.index = 1, .lang = "ger"}});
  // Each media lacks only German, so "translate" has one job for each and the estimates below
  // speak of two.
  for (int64_t m : {a, b}) sub(m, "vtt", "fr", 4);

  // No history: nothing counted, every job unknown.
  auto e = server::aiEstimate(*f.app, "translate", {a, b}, "");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->jobs, 2);
  EXPECT_EQ(e->media, 2);
  EXPECT_EQ(e->tokens, (server::Tokens{0, 0}));
  // A job is unknown when no finished job of its kind offers a usage to average. It is still
  // counted among the jobs, but adds no tokens.
  EXPECT_EQ(e->unknown, 2);
  EXPECT_EQ(e->models, std::vector<std::string>{"chat"});

  // Two finished translations averaging 1,234.5 tokens in and 10.5 out; a failed one, one
  // without usage and one of unreadable usage do not count.
  auto job = [&](const std::string& kind, const std::string& state, const char* usage) {
    // The rows are history only. Their state is never "queued", so they do not disturb the check
    // below that an estimate queues nothing.
    f.exec("INSERT INTO jobs(kind, ref, arg, state, usage, created_at) VALUES (?, 0, '', ?, ?, 0)", kind, state,
           usage ? db::Value(std::string(usage)) : db::Value());
  };
  job("subtrans", "done", R"({"in":1234,"out":10})");
  job("subtrans", "done", R"({"in":1235,"out":11,"cached":5})");
  job("subtrans", "failed", R"({"in":900000,"out":1})");
  job("subtrans", "done", nullptr);
  job("subtrans", "done", "not json");
  job("transcribe", "done", R"({"in":0,"out":0,"audio":100.25})");
  job("sttwrite", "done", R"({"in":300})");
  e = server::aiEstimate(*f.app, "translate", {a, b}, "");
  ASSERT_TRUE(e);
  // The average is multiplied before it is made whole: 1234.5 times 2 is 2469 and 10.5 times 2 is
  // 21. Cutting the averages first would give 2468 and 20.
  EXPECT_EQ(e->tokens, (server::Tokens{2469, 21}));
  EXPECT_EQ(e->unknown, 0);

  // Transcriptions and their writing: both counted, the audio from the transcriptions, the
  // speech model before the chat model.
  e = server::aiEstimate(*f.app, "transcribe", {a, b}, "");
  ASSERT_TRUE(e);
  // Two transcriptions and the two writings that follow them. The estimate includes following
  // jobs, which queueAI leaves for later, and still counts each media once.
  EXPECT_EQ(e->jobs, 4);
  EXPECT_EQ(e->media, 2);
  // From the writings alone, 300 in for each of two; the "out" missing from their usage counts as
  // zero. The audio is 100.25 for each of the two transcriptions.
  EXPECT_EQ(e->tokens, (server::Tokens{600, 0}));
  EXPECT_DOUBLE_EQ(e->audio, 200.5);
  EXPECT_EQ(e->models, (std::vector<std::string>{"stt", "chat"}));
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM jobs WHERE state = 'queued'"), 0) << "an estimate queues nothing";

  // The JSON, with today's use, the limits and the stop.
  server::stopAI(*f.app, "billing", "no credit");
  // An estimate is still given while the models are stopped, with the stop reported in it; queueAI
  // refuses in the same state.
  e = server::aiEstimate(*f.app, "translate", {a}, "es-419");
  ASSERT_TRUE(e);
  base::Json j = *e;
  EXPECT_EQ(j["jobs"], 1);
  // With a single job the halves are dropped: 1234.5 gives 1234 and 10.5 gives 10.
  EXPECT_EQ(j["tokens"].dump(), R"({"in":1234,"out":10})");
  // Compared with the settings instead of fixed numbers, so a change of the default limits does
  // not break the test.
  EXPECT_EQ(j["limit"].dump(), base::Json(server::aiSettings(*f.app).daily()).dump());
  EXPECT_EQ(j["stop"]["reason"], "billing");
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The keys are compared in the order they are written, so a field added or moved in the JSON
  // shows up here.
  EXPECT_EQ(keys, (std::vector<std::string>{"jobs", "media", "tokens", "audio", "unknown", "models", "today", "limit",
                                            "stop"}));
}

TEST_F(Bulk, TheEstimateRoute) {
  const int64_t a = f.media({{.index = 1, .lang = "eng"}});
  sub(a, "vtt", "fr", 4);
  // Only the routes registered by apiAIGuard are on this mux, and requests are served directly,
  // without a listening server.
  http::Mux mux;
  server::apiAIGuard(*f.app, mux);
  // No ids are sent, yet the answer is about the action, so a missing list is not itself an error.
  auto [status, body] = substest::serveAdmin(mux, "POST", "/api/admin/ai/estimate", R"({"action":"foo"})");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(base::parseJSON(body).value()["error"], "not an action calling a model") << body;
  std::tie(status, body) =
      substest::serveAdmin(mux, "POST", "/api/admin/ai/estimate", fmt::format(R"({{"action":"translate","ids":[{}]}})", a));
  EXPECT_EQ(status, 200) << body;
  auto j = base::parseJSON(body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["jobs"], 1) << body;
  EXPECT_TRUE((*j)["stop"].is_null());
  // Ids of the wrong type are refused with 400, not read as an empty list, which would give an
  // estimate of nothing.
  std::tie(status, body) = substest::serveAdmin(mux, "POST", "/api/admin/ai/estimate", R"({"action":"translate","ids":"x"})");
  EXPECT_EQ(status, 400) << body;
}

}  // namespace
}  // namespace brindel::bulktest
