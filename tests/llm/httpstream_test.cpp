// The HTTP client's streamed answers, as the model client reads them: the head before the
// body, the body in chunks, and a sink that ends the transfer.
#include <gtest/gtest.h>

#include "base/httpclient.h"
#include "http/writer.h"
#include "support/fakeservice.h"

namespace brindel::base {
namespace {

TEST(HttpClientStream, HeadFirstThenChunksAndAStopFromTheSink) {
  testsupport::FakeService fake;
  fake.fallback([](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/empty") {
      w.writeHeader(204);
      return;
    }
    w.header().set("Content-Type", "text/event-stream");
    w.header().set("X-Seen", "yes");
    w.writeHeader(r.path == "/fail" ? 503 : 200);
    for (int i = 0; i < 50; ++i) {
      if (!w.write(std::string(1000, 'a' + i % 26)) || !w.flush()) return;
    }
  });
  std::vector<std::string> order;
  size_t bytes = 0;
  HttpRequest req;
  req.url = fake.base() + "/s";
  req.maxBody = 10;  // does not apply to a sink
  req.onHead = [&](const HttpResponse& h) -> Result<void> {
    order.push_back("head " + std::to_string(h.status) + " " + h.headers.at("x-seen"));
    return {};
  };
  req.bodySink = [&](std::string_view chunk) -> Result<void> {
    if (order.back() != "body") order.push_back("body");
    bytes += chunk.size();
    return {};
  };
  auto r = httpDo(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(order, (std::vector<std::string>{"head 200 yes", "body"}));
  EXPECT_EQ(bytes, 50000u);
  EXPECT_TRUE(r->body.empty());

  // The head of an answer without a body comes at its end.
  order.clear();
  req.url = fake.base() + "/empty";
  req.onHead = [&](const HttpResponse& h) -> Result<void> {
    order.push_back(std::to_string(h.status));
    return {};
  };
  ASSERT_TRUE(httpDo(req));
  EXPECT_EQ(order, std::vector<std::string>{"204"});

  // A sink's error ends the transfer and is what httpDo returns.
  bytes = 0;
  req.url = fake.base() + "/s";
  req.onHead = nullptr;
  req.bodySink = [&](std::string_view chunk) -> Result<void> {
    bytes += chunk.size();
    if (bytes >= 3000) return fail(ErrorKind::Invalid, "enough");
    return {};
  };
  r = httpDo(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "enough");
  EXPECT_LT(bytes, 50000u);

  // So does the head's: the status is known before any body is read.
  req.url = fake.base() + "/fail";
  bytes = 0;
  req.onHead = [](const HttpResponse& h) -> Result<void> {
    if (h.status >= 500) return fail("refused with " + std::to_string(h.status));
    return {};
  };
  r = httpDo(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refused with 503");
  EXPECT_EQ(bytes, 0u);
}

}  // namespace
}  // namespace brindel::base
