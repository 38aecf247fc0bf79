// The worker protocol's records against golden JSON written in the protocol's member order:
// each text decodes to the record and the record encodes back to the same bytes.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "wproto/messages.h"

using namespace brindel;

namespace {

// Encoding both the decoded record and the expected one keeps the two directions apart: a member
// that decoding and operator== both missed would still show up in the text of want. A failed
// ASSERT_TRUE leaves only this function, before got is dereferenced, and the calling test goes on
// to its next record.
template <class T>
void roundTrip(const std::string& golden, const T& want) {
  auto got = wproto::unmarshal<T>(golden);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, want) << golden;
  EXPECT_EQ(wproto::marshal(*got), golden);
  EXPECT_EQ(wproto::marshal(want), golden);
}

wproto::Signature sig() {
  wproto::Signature s;
  s.ffmpeg = "5.1.6";
  s.mode = "quality";
  s.encoders = {{"h264/8", "libx264"}, {"hevc/10", "libx265"}};
  return s;
}

}  // namespace

// The members left unset here, chunk_id, source, probe and analysis, are still written, as 0, an
// empty string and null. Others vanish at their default: hw_decode is absent from the text, and so
// is effort in the second rung, while a false hdr stays.
TEST(WorkerProtocol, StoredSpecLeavesTheClaimTimeMembersEmpty) {
  wproto::Task t;
  t.jobID = 7;
  t.mediaID = 42;
  t.pass = 1;
  t.index = 2;
  t.count = 3;
  t.title = "Film <1> & co";
  t.range = {240, 370.5};
  t.rungs = {{.height = 1080, .codec = "hevc", .bits = 8, .hdr = true, .crf = 24, .maxKbps = 6000, .effort = 2},
             {.height = 480, .codec = "h264", .bits = 8, .hdr = false, .crf = 23, .maxKbps = 1500}};
  t.mode = "quality";
  t.trick = 10;
  t.signature = sig();
  roundTrip(
      R"({"chunk_id":0,"job_id":7,"media_id":42,"pass":1,"index":2,"count":3,"title":"Film \u003c1\u003e \u0026 co",)"
      R"("range":{"Start":240,"End":370.5},"source":"","probe":null,"analysis":null,)"
      R"("rungs":[{"height":1080,"codec":"hevc","bits":8,"hdr":true,"crf":24,"max_kbps":6000,"effort":2},)"
      R"({"height":480,"codec":"h264","bits":8,"hdr":false,"crf":23,"max_kbps":1500}],"mode":"quality","trick":10,)"
      R"("signature":{"ffmpeg":"5.1.6","mode":"quality","encoders":{"h264/8":"libx264","hevc/10":"libx265"}}})",
      t);
}

TEST(WorkerProtocol, ClaimedTaskCarriesProbeAnalysisAndChipDecoding) {
  wproto::Task t;
  t.chunkID = 9;
  t.jobID = 7;
  t.mediaID = 42;
  t.count = 1;
  t.title = "x";
  t.range = {0, 122};
  t.source = "/api/worker/source/9?t=1.9.99.abc";
  // The probe is held as a JSON value and not as a typed record, so it must come back with its own
  // members in place and its duration still the string "2.000000".
  t.probe = base::Json::parse(R"({"format":{"duration":"2.000000"},"streams":[{"index":0,"codec_type":"video"}]})");
  norm::Analysis an;
  an.crop = norm::Rect{1920, 800, 0, 140};
  an.fps = "24000/1001";
  an.dispW = 1920;
  an.dispH = 800;
  an.dynamic = "pq";
  an.peakNits = 1000;
  an.videoLead = 0.042;
  t.analysis = an;
  t.mode = "speed";
  // True makes hw_decode appear in the text, between trick and signature. The rungs stay empty and
  // are written as null, whereas the signature's empty encoder map is written as {}.
  t.hwDecode = true;
  t.signature.mode = "speed";
  roundTrip(
      R"({"chunk_id":9,"job_id":7,"media_id":42,"pass":0,"index":0,"count":1,"title":"x",)"
      R"("range":{"Start":0,"End":122},"source":"/api/worker/source/9?t=1.9.99.abc",)"
      R"("probe":{"format":{"duration":"2.000000"},"streams":[{"index":0,"codec_type":"video"}]},)"
      R"("analysis":{"crop":{"W":1920,"H":800,"X":0,"Y":140},"scan":"progressive","fps":"24000/1001",)"
      R"("disp_w":1920,"disp_h":800,"dynamic":"pq","peak":1000,"lead":0.042},"rungs":null,"mode":"speed",)"
      R"("trick":0,"hw_decode":true,"signature":{"ffmpeg":"","mode":"speed","encoders":{}}})",
      t);
}

// Covers which members disappear at their default. A claim drops an absent task and a false drain
// but keeps slots at 0, so a reader can't take a missing task for a malformed message.
TEST(WorkerProtocol, TheOtherMessages) {
  roundTrip<wproto::Claim>(R"({"slots":2})", wproto::Claim{std::nullopt, 2, false});
  roundTrip<wproto::Claim>(R"({"slots":0,"drain":true})", wproto::Claim{std::nullopt, 0, true});
  wproto::Claim withTask;
  // Engages the optional with a default task, which is then written out in full; only an empty
  // optional leaves the member out.
  withTask.task = wproto::Task{};
  withTask.task->chunkID = 3;
  withTask.slots = 1;
  roundTrip<wproto::Claim>(
      R"({"task":{"chunk_id":3,"job_id":0,"media_id":0,"pass":0,"index":0,"count":0,"title":"",)"
      R"("range":{"Start":0,"End":0},"source":"","probe":null,"analysis":null,"rungs":null,"mode":"","trick":0,)"
      R"("signature":{"ffmpeg":"","mode":"","encoders":{}}},"slots":1})",
      withTask);

  roundTrip<wproto::Progress>(R"({"progress":0.25,"speed":1.5})", wproto::Progress{0.25, 1.5});
  roundTrip<wproto::Done>(R"({"files":["video_1080p_hevc_10b_pq.mp4","trick/000001.png"]})",
                          wproto::Done{{"video_1080p_hevc_10b_pq.mp4", "trick/000001.png"}});
  // An empty file list is written as null, not [], and null must decode back to an empty list.
  roundTrip<wproto::Done>(R"({"files":null})", wproto::Done{});
  roundTrip<wproto::Fail>(R"({"error":"ffmpeg: exit status 1"})", wproto::Fail{"ffmpeg: exit status 1"});

  wproto::Hello h;
  h.name = "attic";
  h.version = "0.1.0";
  h.slots = 2;
  // Unset capabilities are written as null, while a false refresh is left out.
  roundTrip<wproto::Hello>(R"({"name":"attic","version":"0.1.0","slots":2,"caps":null})", h);
  norm::Capabilities c;
  c.ffmpeg = "6.0";
  c.os = "linux";
  c.arch = "amd64";
  c.cpus = 8;
  // Given here in the opposite order to the golden text: the map is written by key, so h264_vaapi
  // comes before libx264.
  c.encoders = {{"libx264", true}, {"h264_vaapi", false}};
  c.encoders10 = {{"libx265", true}};
  c.scaler = "zscale";
  c.rev = 5;
  auto tested = base::parseRFC3339("2026-03-04T05:06:07Z");
  ASSERT_TRUE(tested);
  c.tested = *tested;
  h.caps = c;
  h.refresh = true;
  roundTrip<wproto::Hello>(
      R"({"name":"attic","version":"0.1.0","slots":2,"caps":{"ffmpeg":"6.0","os":"linux","arch":"amd64","cpus":8,)"
      R"("encoders":{"h264_vaapi":false,"libx264":true},"encoders10":{"libx265":true},"filters":{},"audio":{},)"
      R"("vmaf":false,"scaler":"zscale","hwdecode":"","rev":5,"tested":"2026-03-04T05:06:07Z"},"refresh":true})",
      h);
}

TEST(WorkerProtocol, DecodingRefusesWhatIsNoRecordAndSkipsWrongMembers) {
  // The top level must be a complete JSON object: an array, a truncated text and null are each
  // refused, even though null is accepted for some members inside a record.
  EXPECT_FALSE(wproto::unmarshal<wproto::Task>("[1,2]"));
  EXPECT_FALSE(wproto::unmarshal<wproto::Signature>("{"));
  EXPECT_FALSE(wproto::unmarshal<wproto::Progress>("null"));
  // A member of the wrong type is left at its default instead of failing the record.
  auto t = wproto::unmarshal<wproto::Task>(R"({"chunk_id":"x","index":4,"rungs":[{"height":720},7],"range":[1]})");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->chunkID, 0);
  EXPECT_EQ(t->index, 4);
  // The list keeps its object and drops the 7, so one bad element doesn't cost the whole list. The
  // assertion also guards the access to rungs[0] below.
  ASSERT_EQ(t->rungs.size(), 1u);
  EXPECT_EQ(t->rungs[0].height, 720);
  // An array is no range object, so the whole member stays at its default.
  EXPECT_EQ(t->range, (norm::Range{0, 0}));
}

// A signature fits when each encoder it names is listed as true in the table for its key's bit
// depth. For hevc/10 with libx265, a true entry in encoders doesn't help; it has to be in
// encoders10. No capabilities at all means false, even for a signature that names no encoder, but
// with capabilities present such a signature fits.
TEST(WorkerProtocol, Compatible) {
  norm::Capabilities eightOnly;
  eightOnly.encoders = {{"libx265", true}, {"libx264", true}};
  norm::Capabilities both = eightOnly;
  both.encoders10 = {{"libx265", true}};
  norm::Capabilities failedTest = both;
  // The entry stays in the map with the value false, so a check for the key's presence alone would
  // wrongly pass this case.
  failedTest.encoders10["libx265"] = false;
  wproto::Signature hevc10;
  hevc10.encoders = {{"hevc/10", "libx265"}};
  wproto::Signature twoRungs;
  twoRungs.encoders = {{"h264/8", "libx264"}, {"hevc/10", "libx265"}};
  wproto::Signature none;
  none.ffmpeg = "7.0";  // never compared
  none.mode = "speed";

  // The cases refer to the signatures and capabilities above without copying them, so those locals
  // have to outlive the table.
  struct Case {
    const char* name;
    const wproto::Signature& sig;
    const norm::Capabilities* caps;
    bool want;
  } cases[] = {
      {"no capabilities", hevc10, nullptr, false},
      {"no capabilities, no encoders", none, nullptr, false},
      {"a 10-bit key among the 8-bit encoders only", hevc10, &eightOnly, false},
      {"a 10-bit key among the 10-bit encoders", hevc10, &both, true},
      {"an encoder listed as failing its test", hevc10, &failedTest, false},
      {"every key of two", twoRungs, &both, true},
      {"one key of two missing", twoRungs, &eightOnly, false},
      {"no encoders named", none, &eightOnly, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.sig.compatible(c.caps), c.want) << c.name;
}
