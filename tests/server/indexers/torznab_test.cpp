/*
 * These tests pin down how a Torznab indexer is read, searched and paced. The first half hands XML
 * strings straight to the parsers and compares the resulting items and capabilities; it also runs
 * a fast byte scan beside the document tree, which serves as the reference. The second half drives
 * the request functions against a fake HTTP service, with an App whose clock the test moves by
 * hand. Requests to one address are spaced by that clock, so a test that asks the same address
 * again has to advance it first, or the call waits.
 */
#include "server/indexers/torznab.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <tuple>
#include <thread>

#include "server/indexers/detail/state.h"
#include "server/indexers/detail/torznabread.h"
#include "server/indexers/indexers.h"
#include "support/eventually.h"
#include "support/faketorznab.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using server::Indexer;
using server::TorznabItem;
using testsupport::TorznabEntry;

// ---- reading answers ----

std::vector<TorznabItem> itemsOf(const std::string& itemXML) {
  // The prefix declared on the root lets the snippets use torznab:attr, and 9 is the indexer id
  // that items must carry. A failed parse is recorded here and becomes an empty list, so a caller
  // that asserts the item count stops there instead of reading an error as a value.
  auto got = server::parseTorznab("<rss xmlns:torznab=\"t\"><channel>" + itemXML + "</channel></rss>", 9);
  EXPECT_TRUE(got) << (got ? "" : got.error().message());
  return got ? *got : std::vector<TorznabItem>{};
}

TEST(TorznabItems, AreReadAsTheAnswerSaysThem) {
  // Upper case on purpose: the expected info hash further down is the same forty digits in lower
  // case, while the magnet link keeps its spelling.
  const std::string hash40 = "0123456789ABCDEF0123456789ABCDEF01234567";
  struct Case {
    const char* name;
    std::string xml;
    // A function instead of an expected item, since a row looks at the few fields its XML is about
    // and leaves the rest unchecked.
    std::function<void(const TorznabItem&)> check;
  };
  // Some rows carry their arithmetic in the XML. An IMDb number is padded to seven digits, so both
  // "tt42" and "42" give tt0000042, and a later "abc" or "0" does not overwrite it. The date
  // 01:00:10 +0100 is 00:00:10 UTC, hence 10 seconds after the epoch, and midnight of 2 January
  // 1970 is 86400.
  const std::vector<Case> cases = {
      {"a magnet link and no enclosure",
       "<item><title> A </title><link>magnet:?xt=urn:btih:" + hash40 + "</link></item>",
       [&](const TorznabItem& it) {
         EXPECT_EQ(it.title, "A");
         // A magnet link found in the link element moves to the magnet field and leaves link
         // empty, so link holds something to download over HTTP.
         EXPECT_EQ(it.link, "");
         EXPECT_EQ(it.magnet, "magnet:?xt=urn:btih:" + hash40);
         EXPECT_EQ(it.infoHash, "0123456789abcdef0123456789abcdef01234567");
         // With neither a guid element nor a link, the info hash serves as the GUID.
         EXPECT_EQ(it.guid, it.infoHash);
         EXPECT_EQ(it.indexer, 9);
       }},
      {"a base32 hash gives none, the GUID falls back to the link",
       "<item><title>A</title><link>http://x/1.torrent</link>"
       "<torznab:attr name=\"magneturl\" value=\"magnet:?xt=urn:btih:CIMWQ3YTWFBGHOQVW6OU44TNVXMY5OQF\"/></item>",
       [](const TorznabItem& it) {
         // The magnet's hash here is in the 32 character base32 form, which is not converted to
         // hex. With no info hash to fall back on, the GUID comes from the link.
         EXPECT_EQ(it.infoHash, "");
         EXPECT_EQ(it.guid, "http://x/1.torrent");
       }},
      {"peers 10 and seeders 4",
       "<item><title>A</title><link>http://x/1</link><torznab:attr name=\"peers\" value=\"10\"/>"
       "<torznab:attr name=\"seeders\" value=\"4\"/></item>",
       [](const TorznabItem& it) {
         EXPECT_EQ(it.seeders, 4);
         // The peers attribute counts seeders too, so leechers are the difference: 10 - 4 = 6. The
         // next row has 3 peers and 5 seeders, where the difference of -2 is held at 0.
         EXPECT_EQ(it.leechers, 6);
       }},
      {"peers 3 and seeders 5",
       "<item><title>A</title><link>http://x/1</link><torznab:attr name=\"peers\" value=\"3\"/>"
       "<torznab:attr name=\"seeders\" value=\"5\"/></item>",
       [](const TorznabItem& it) { EXPECT_EQ(it.leechers, 0); }},
      {"no peers, no seeders",
       "<item><title>A</title><link>http://x/1</link></item>",
       [](const TorznabItem& it) {
         // -1 stands for "the indexer did not say", which keeps it apart from a real count of 0.
         EXPECT_EQ(it.seeders, -1);
         EXPECT_EQ(it.leechers, -1);
         EXPECT_EQ(it.files, -1);
       }},
      {"imdb 42 with and without tt, then letters leave it",
       "<item><title>A</title><link>http://x/1</link><torznab:attr name=\"imdb\" value=\"tt42\"/>"
       "<torznab:attr name=\"IMDBID\" value=\"abc\"/></item>",
       [](const TorznabItem& it) { EXPECT_EQ(it.imdb, "tt0000042"); }},
      {"imdb 42 bare, imdb 0 leaves it",
       "<item><title>A</title><link>http://x/1</link><torznab:attr name=\"imdb\" value=\"42\"/>"
       "<torznab:attr name=\"imdb\" value=\"0\"/></item>",
       [](const TorznabItem& it) { EXPECT_EQ(it.imdb, "tt0000042"); }},
      {"an unreadable pubDate keeps the item",
       "<item><title>A</title><link>http://x/1</link><pubDate>yesterday</pubDate></item>",
       [](const TorznabItem& it) { EXPECT_EQ(it.published, 0); }},
      {"a pubDate with an offset, and one with a zone name",
       "<item><title>A</title><link>http://x/1</link><pubDate>Thu, 01 Jan 1970 01:00:10 +0100</pubDate></item>",
       [](const TorznabItem& it) { EXPECT_EQ(it.published, 10); }},
      {"a zone abbreviation",
       "<item><title>A</title><link>http://x/1</link><pubDate>Fri, 02 Jan 1970 00:00:00 GMT</pubDate></item>",
       [](const TorznabItem& it) { EXPECT_EQ(it.published, 86400); }},
      {"attributes that are not whole numbers count 0; category appended in order",
       "<item><title>A</title><link>http://x/1</link><torznab:attr name=\"size\" value=\" 5\"/>"
       "<torznab:attr name=\"tmdb\" value=\"x\"/><torznab:attr name=\"category\" value=\"2000\"/>"
       "<torznab:attr name=\"category\" value=\"2040\"/><torznab:attr name=\"files\" value=\"3\"/></item>",
       [](const TorznabItem& it) {
         // The leading space in " 5" is enough to make the attribute unreadable: attribute values
         // are not trimmed, and a bad one counts 0 without harming the item.
         EXPECT_EQ(it.size, 0);
         EXPECT_EQ(it.tmdb, 0);
         EXPECT_EQ(it.cats, (std::vector<int>{2000, 2040}));
         EXPECT_EQ(it.files, 3);
       }},
      {"the enclosure over a magnet link, its length as the size, freeleech",
       "<item><title>A</title><link>magnet:?xt=urn:btih:" + hash40 +
           "</link><size></size><enclosure url=\"http://x/2.torrent\" length=\"77\"/>"
           "<torznab:attr name=\"downloadvolumefactor\" value=\"0\"/><guid>g1</guid></item>",
       [](const TorznabItem& it) {
         // The enclosure's URL wins over the link element, yet the magnet found in that element is
         // kept beside it, so the item has two sources.
         EXPECT_EQ(it.link, "http://x/2.torrent");
         EXPECT_FALSE(it.magnet.empty());
         // The empty size element gives no number, so the enclosure's length of 77 fills in.
         EXPECT_EQ(it.size, 77);
         // A download volume factor of 0 is what marks an item as freeleech.
         EXPECT_TRUE(it.freeleech);
         EXPECT_EQ(it.guid, "g1");
       }},
      {"the first element of a name counts, every attribute counts, attributes after the elements",
       "<item><torznab:attr name=\"seeders\" value=\"2\"/><title>A<![CDATA[ & B]]> </title><title>C</title>"
       "<link>http://x/1</link><link>http://x/2</link><torznab:attr name=\"peers\" value=\"5\"/>"
       "<seeders>7</seeders><seeders>x</seeders></item>",
       [](const TorznabItem& it) {
         // The text is joined across the CDATA border before trimming: "A", then " & B", then a
         // space gives "A & B". The second title is ignored.
         EXPECT_EQ(it.title, "A & B");
         EXPECT_EQ(it.link, "http://x/1");
         // The attribute is applied after the elements even though it stands first in the XML, so
         // its 2 replaces the 7 of the seeders element. The second seeders element holds "x",
         // which would fail the answer if it were read; it is passed over as a repeat.
         EXPECT_EQ(it.seeders, 2);
         EXPECT_EQ(it.leechers, 3);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = itemsOf(c.xml);
    // An assertion, not an expectation, because the next line indexes the list.
    ASSERT_EQ(items.size(), 1u);
    c.check(items[0]);
  }
}

TEST(TorznabItems, WithoutTitleOrSourceAreDroppedAndBadNumbersFailTheAnswer) {
  // One item lacks a link and the other a title. Both vanish while the answer itself still counts
  // as read, since itemsOf also expects the parse to succeed.
  EXPECT_TRUE(itemsOf("<item><title>A</title></item><item><link>http://x/1</link></item>").empty());
  // Elements and the enclosure's length are held to a stricter rule than torznab:attr values: a
  // number that does not read there fails the whole answer, although this item has a title and a
  // link.
  for (const char* bad : {"<size>12 MB</size>", "<seeders>many</seeders>", "<enclosure url=\"http://x\" length=\"x\"/>"}) {
    auto got = server::parseTorznab(std::string("<rss><channel><item><title>A</title><link>http://x/1</link>") + bad +
                                        "</item></channel></rss>",
                                    1);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().message().starts_with("not a Torznab answer: ")) << got.error().message();
  }
  // A cut answer is no XML.
  auto cut = server::parseTorznab(testsupport::torznabRSS({{.title = "A", .link = "http://x/1"}}).substr(0, 150), 1);
  // The first 150 bytes end before the closing tags, so the error has to come from the XML and not
  // from an item.
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("not a Torznab answer: "));
  // A DTD's entity is never expanded.
  auto dtd = server::parseTorznab(
      "<!DOCTYPE rss [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><rss><channel><item><title>&x;</title>"
      "<link>http://x/1</link></item></channel></rss>",
      1);
  // Both outcomes pass: the document may be refused, or read with the entity left alone. "root" is
  // a word the named file would be expected to hold, so finding it in a title would mean the file
  // had been read.
  if (dtd) {
    for (const auto& it : *dtd) EXPECT_EQ(it.title.find("root"), std::string::npos);
  }
}

TEST(TorznabItems, NumbersAreWholeDecimalsWithinSixtyFourBits) {
  // The values go through the size attribute, where an unreadable number becomes 0 and the item
  // survives, so 0 marks a refused value here. The 64 bit limits themselves are accepted; one step
  // past either of them gives 0 and neither wraps nor sticks at the limit. A single sign is
  // allowed, but a trailing space, an exponent or a hex prefix is not.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"12", 12},
      {"+12", 12},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"18446744073709551616", 0},
      {"", 0},
      {"-", 0},
      {"+", 0},
      {"--5", 0},
      {"1e3", 0},
      {"5 ", 0},
      {"0x10", 0},
  };
  for (const auto& [value, size] : cases) {
    SCOPED_TRACE(value);
    auto items = itemsOf("<item><title>A</title><link>http://x/1</link><torznab:attr name=\"size\" value=\"" + value + "\"/></item>");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].size, size);
  }
}

TEST(TorznabItems, PubDatesInTheIndexersFormAndBesideIt) {
  // An offset is subtracted to get UTC: 15:04:05 -0130 is 16:34:05 UTC, 5400 seconds after the
  // first row. A one digit hour is accepted, and 5:04:05 lies 36000 seconds before that row. Case
  // and outer spaces do not matter. The rows with 0 are refused: a day the month lacks, hour 24, a
  // letter in the offset, an unknown weekday, a blank where the sign belongs, and a day padded
  // with a space.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"Mon, 02 Jan 2023 15:04:05 +0000", 1672671845},
      {"  mon, 02 JAN 2023 15:04:05 -0130 ", 1672677245},
      {"Mon, 02 Jan 2023 5:04:05 +0000", 1672635845},
      {"Mon, 02 Jan 2023 15:04:05 GMT", 1672671845},
      {"Mon, 31 Feb 2023 15:04:05 +0000", 0},
      {"Mon, 02 Jan 2023 24:04:05 +0000", 0},
      {"Mon, 02 Jan 2023 15:04:05 +00x0", 0},
      {"Xyz, 02 Jan 2023 15:04:05 +0000", 0},
      {"Mon, 02 Jan 2023 15:04:05  0000", 0},
      {"Mon,  2 Jan 2023 15:04:05 +0000", 0},
  };
  for (const auto& [date, when] : cases) {
    SCOPED_TRACE(date);
    auto items = itemsOf("<item><title>A</title><link>http://x/1</link><pubDate>" + date + "</pubDate></item>");
    // A refused date costs the item only its time, so the item must be there in the 0 rows as
    // well.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].published, when);
  }
}

// Every field of an item, for comparing two readings.
auto fieldsOf(const TorznabItem& i) {
  // The tuple holds references into the item, so it must not outlive it; the comparison below uses
  // it within one expression. A field added to TorznabItem has to be added here too, or a
  // difference in it goes unnoticed.
  return std::tie(i.indexer, i.via, i.lang, i.title, i.guid, i.link, i.magnet, i.infoHash, i.size, i.seeders, i.leechers,
                  i.files, i.published, i.tmdb, i.imdb, i.cats, i.freeleech);
}

// The scan of an answer's bytes gives what the document tree gives, or leaves the answer to it.
TEST(TorznabItems, TheScanGivesWhatTheTreeGives) {
  const std::string head = "<rss xmlns:torznab=\"t\"><channel>";
  const std::string tail = "</channel></rss>";
  auto wrap = [&](const std::string& items) { return head + items + tail; };
  auto item = [](const std::string& inner) { return "<item>" + inner + "</item>"; };
  const std::string link = "<link>http://x/1</link>";
  // Builds elements one inside the other: nested(2) is "<d><d></d></d>".
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<d>";
    for (int i = 0; i < depth; ++i) s += "</d>";
    return s;
  };
  struct Case {
    const char* name;
    std::string body;
    bool scanned;  // whether the scan reads it itself
  };
  // Titles and enclosure URLs contain ampersands, quotes and angle brackets, so the fake has to
  // escape them and the scan has to undo that to match the tree. The index completes the fortieth
  // digit of the hash and ends the size, giving 120, 121 and 122, so a mix-up between items would
  // show.
  std::vector<TorznabEntry> entries;
  for (int i = 0; i < 3; ++i)
    entries.push_back({.title = "Film." + std::to_string(i) + " & Co <1080p>", .guid = "g" + std::to_string(i),
                       .enclosure = "http://x/d?id=" + std::to_string(i) + "&key=\"k\"",
                       .magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef0123456" + std::to_string(i) + "&dn=a",
                       .size = "12" + std::to_string(i), .seeders = "3", .peers = "9",
                       .extra = "<pubDate>Mon, 02 Jan 2023 15:04:05 +0000</pubDate>"
                                "<torznab:attr name=\"category\" value=\"2040\"/><torznab:attr name=\"imdb\" value=\"0133093\"/>"});
  // No expected items are written down: a row says only whether the scan takes the body, and the
  // tree supplies the right result. A false row is not necessarily an invalid answer. Latin-1 text
  // or a DTD is merely something the scan hands over, as it does bodies with bad sizes or broken
  // tags. The two nesting rows put the depth at which it gives up between 40 and 100 inner
  // elements. Changing a true row to false changes what is compared, since a declined body is
  // checked no further.
  const std::vector<Case> cases = {
      {"the fake's answer", testsupport::torznabRSS(entries), true},
      {"a byte order mark and a declaration in UTF-8", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>" +
                                                           wrap(item("<title>\xC3\xA9t\xC3\xA9</title>" + link)), true},
      {"the five entities and character references",
       wrap(item("<title>A &amp; B &lt;x&gt; &quot;q&quot; &apos;s &#233;&#xE9;&#x1F600;&#65;</title>" + link)), true},
      {"a reference in capital X", wrap(item("<title>&#X41;</title>" + link)), false},
      {"a reference to NUL", wrap(item("<title>&#0;A</title>" + link)), false},
      {"a reference beyond Unicode", wrap(item("<title>&#x110000;A</title>" + link)), false},
      {"a reference to a surrogate", wrap(item("<title>&#xD800;A</title>" + link)), false},
      {"a reference without its semicolon", wrap(item("<title>&#65 A</title>" + link)), false},
      {"an unknown entity", wrap(item("<title>&nbsp;A</title>" + link)), false},
      {"an ampersand alone", wrap(item("<title>A & B</title>" + link)), false},
      {"CDATA around and between runs",
       wrap(item("<title>\n  <![CDATA[A & <b>]]> <![CDATA[]]>x <![CDATA[ ]]>\n</title>" + link)), true},
      {"line ends in texts, CDATA and values",
       "<rss>\r\n<channel>\r\n" + item("<title>A\r\nB\rC<![CDATA[\r\nD]]></title>\r\n<link>http://x/1</link>"
                                        "<torznab:attr name=\"magneturl\" value=\"m\r\na\tb\nc\"/>") + "\r\n</channel></rss>", true},
      {"white space alone is no text", wrap(item("<title>A</title><guid>  </guid><size>\n</size>" + link)), true},
      {"text around child elements", wrap(item("<title>A <b>x</b> B<c/></title>" + link)), true},
      {"a comment between runs", wrap(item("<title>A<!-- c -->B</title>" + link)), false},
      {"a processing instruction", wrap(item("<title>A<?pi x?>B</title>" + link)), false},
      {"names in namespaces", "<r:rss xmlns:r=\"r\"><r:channel><x:item><a:b:title>A</a:b:title><link>http://x/1</link>"
                              "<n:torrent><n:infoHash>ABCDEF0123456789ABCDEF0123456789ABCDEF01</n:infoHash>"
                              "<magnetURI>magnet:?x</magnetURI><contentLength>77</contentLength></n:torrent>"
                              "<attr t:name=\"seeders\" value=\"4\"/><q:attr name=\"peers\" value=\"9\"/></x:item>"
                              "</r:channel></r:rss>", true},
      {"attributes missing, empty and repeated",
       wrap(item("<title>A</title><enclosure/><enclosure url=\"http://x/2\"/>" + link +
                 "<torznab:attr value=\"5\"/><torznab:attr name=\"seeders\"/><torznab:attr name=\"size\" name=\"files\" "
                 "value=\"3\" value=\"4\"/><seeders/>")), true},
      {"the enclosure's first url and length", wrap(item("<title>A</title><enclosure url=\"http://x/a\" url=\"http://x/b\" "
                                                         "length='9' length='8'/>")), true},
      {"huge numbers in attributes", wrap(item("<title>A</title>" + link +
                                               "<torznab:attr name=\"seeders\" value=\"99999999999\"/>"
                                               "<torznab:attr name=\"peers\" value=\"-99999999999999999999\"/>"
                                               "<torznab:attr name=\"imdb\" value=\"tt99999999999\"/>"
                                               "<torznab:attr name=\"TMDBID\" value=\"+12\"/>")), true},
      {"a size too large fails the answer", wrap(item("<title>A</title>" + link + "<size>99999999999999999999</size>")), false},
      {"a bad number before broken XML", wrap(item("<title>A</title>" + link + "<size>x</size>")) + "<", false},
      {"items dropped and kept, in two channels",
       "<rss><channel>" + item("<title>A</title>") + item(link) + item("<title>B</title>" + link) + "</channel><x/><channel>" +
           item("<title>C</title><link>magnet:?xt=urn:btih:ABCDEF0123456789ABCDEF0123456789ABCDEF01</link>") +
           "</channel><item><title>D</title>" + link + "</item></rss>", true},
      {"a child whose name runs on past the name at its place in the item before",
       wrap(item("<title>A</title>" + link) + item("<titles>B</titles><title>C</title><x:link>http://x/2</x:link>")), true},
      {"items in a channel within an item", wrap(item("<title>A</title>" + link + "<channel>" + item("<title>B</title>" + link) +
                                                      "</channel>")), true},
      {"single quotes, space before the end", wrap(item("<title >A</title ><enclosure url='http://x/&amp;1' />")), true},
      {"space around the equals sign", wrap(item("<title>A</title><enclosure url = \"http://x/1\"/>")), false},
      {"no space between attributes", wrap(item("<title>A</title><enclosure url=\"http://x/1\"length=\"3\"/>")), false},
      {"a tag in a value", wrap(item("<title>A</title><enclosure url=\"http://x/<1>\"/>")), false},
      {"tags that do not match", wrap(item("<title>A</titl>" + link)), false},
      {"a longer end tag", wrap(item("<title>A</titles>" + link)), false},
      {"an element left open", head + item("<title>A</title>" + link), false},
      {"text before and after the root", "x" + wrap(item("<title>A</title>" + link)) + "y", false},
      {"a second root", wrap(item("<title>A</title>" + link)) + "<rss/>", false},
      {"white space around the root", " \n" + wrap(item("<title>A</title>" + link)) + "\n ", true},
      {"a declaration of Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + wrap(item("<title>\xE9t\xE9</title>" + link)),
       false},
      {"a DTD", "<!DOCTYPE rss>" + wrap(item("<title>A</title>" + link)), false},
      {"a NUL in a text", wrap(item(std::string("<title>A\0B</title>", 16) + link)), false},
      {"a NUL in a skipped text", wrap(std::string("<description>A\0B</description>", 30) + item("<title>A</title>" + link)),
       false},
      {"a name that is not ASCII", wrap(item("<title>A</title>" + link + "<\xC3\xA9t\xC3\xA9>x</\xC3\xA9t\xC3\xA9>")), false},
      {"nesting deeper than the scan goes", wrap(item("<title>A</title>" + link + nested(100))), false},
      {"nesting the scan reads", wrap(item("<title>A</title>" + link + nested(40))), true},
      {"dates in other forms", wrap(item("<title>A</title>" + link + "<pubDate> tue, 3 FEB 2009 7:04:05 PST </pubDate>") +
                                    item("<title>B</title>" + link + "<pubDate>Wed, 31 Feb 2009 07:04:05 +0000</pubDate>")), true},
      {"the end of the body inside a tag", wrap(item("<title>A</title>" + link)).substr(0, 60), false},
      {"the end of the body inside a value", head + "<item><enclosure url=\"http://", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = server::detail::treeTorznab(c.body, 5);
    auto scan = server::detail::scanTorznab(c.body, 5);
    // The outer layer of the scan's result tells whether it took the body at all; the inner one is
    // the parsed list or an error, as the tree returns it.
    EXPECT_EQ(bool(scan), c.scanned);
    // A declined body has nothing to compare, as the tree's reading is then the one that counts.
    if (!scan) continue;
    // The message is built only when the two disagree, so exactly one of them holds an error, and
    // that is the one printed.
    ASSERT_EQ(bool(*scan), bool(tree)) << (tree ? scan->error().message() : tree.error().message());
    // When both fail, the wording has to match too, so a caller cannot tell which of the two read
    // the answer.
    if (!tree) {
      EXPECT_EQ(scan->error().message(), tree.error().message());
      continue;
    }
    // Checked before the loop, which indexes both lists by the tree's size.
    ASSERT_EQ((*scan)->size(), tree->size());
    for (size_t i = 0; i < tree->size(); ++i) EXPECT_EQ(fieldsOf((**scan)[i]), fieldsOf((*tree)[i])) << "item " << i;
  }
}

TEST(TorznabCaps, ReadTheSearchesAndTheCategoriesByTheirParents) {
  auto caps = server::parseTorznabCaps(
      "<caps><limits max=\"75\"/><searching><search available=\"yes\"/>"
      "<tv-search available=\"yes\" supportedParams=\" Q, Season ,,ep,TMDBID\"/>"
      "<movie-search available=\"no\" supportedParams=\"q\"/></searching><categories>"
      "<category id=\"2000\"><subcat id=\"2010\"/><subcat id=\"2040\"/></category>"
      "<category id=\"8000\"><subcat id=\"2050\"/></category>"
      "<category id=\"5000\"><subcat id=\"5030\"><subcat id=\"5031\"/></subcat></category></categories></caps>");
  ASSERT_TRUE(caps) << caps.error().message();
  EXPECT_TRUE(caps->search);
  EXPECT_EQ(caps->limit, 75);
  // " Q, Season ,,ep,TMDBID" is split at commas, then trimmed and lower-cased, and the blank entry
  // between the two commas is dropped. Order is kept.
  EXPECT_EQ(caps->tv, (std::vector<std::string>{"q", "season", "ep", "tmdbid"}));
  // available="no" decides: the kind is absent even though parameters are listed for it.
  EXPECT_FALSE(caps->movie);
  // The parent decides, not the number: 2050 looks like a film category but sits under 8000, so it
  // is left out.
  EXPECT_EQ(caps->movieCats, (std::vector<int>{2000, 2010, 2040}));
  // Only direct children of a category are taken; 5031 lies one level deeper, inside 5030, and
  // does not appear.
  EXPECT_EQ(caps->tvCats, (std::vector<int>{5000, 5030}));
  // The stored form leaves empty lists out, so an available kind without parameters is gone.
  server::IndexerCaps empty{.search = true, .movie = std::vector<std::string>{}};
  // The whole text is compared, so the limit and the category lists must also be left out while
  // they hold their defaults.
  EXPECT_EQ(base::dumpJSON(base::Json(empty)), "{\"search\":true}");
  // Well-formed XML with another root is refused just like a broken answer, so an RSS page cannot
  // pass for capabilities.
  auto rss = server::parseTorznabCaps("<rss/>");
  ASSERT_FALSE(rss);
  EXPECT_TRUE(rss.error().message().starts_with("not a Torznab answer: "));
}

TEST(Torznab, SmallHelpers) {
  EXPECT_EQ(server::torznabError("<error code=\"100\" description=\"Invalid API Key\"/>"), "Invalid API Key (100)");
  // An empty string means that the body is not an error element.
  EXPECT_EQ(server::torznabError("<rss/>"), "");
  // The hash is found although dn comes before xt, and comes back in lower case.
  EXPECT_EQ(server::magnetHash("magnet:?dn=x&xt=urn:btih:ABCDEF0123456789ABCDEF0123456789ABCDEF01"),
            "abcdef0123456789abcdef0123456789abcdef01");
  EXPECT_EQ(server::magnetHash("magnet:?xt=urn:btih:abc"), "");
  EXPECT_EQ(server::joinCats({5000, 100445}), "5000,100445");
  EXPECT_EQ(server::joinCats({}), "");
  // 5030 and 5040 are covered by 5000 and go, while 100445 is outside the usual range and has to
  // be named itself. In the next call no such category exists, so the list is returned whole;
  // dropping the two there would leave nothing to ask for.
  EXPECT_EQ(server::namedCats({5000, 5030, 5040, 100445}), (std::vector<int>{5000, 100445}));
  EXPECT_EQ(server::namedCats({5030, 5040}), (std::vector<int>{5030, 5040}));
  // Scheme, port and path fall away and the case is folded, so two addresses can be compared by
  // host as plain text.
  EXPECT_EQ(server::hostOf("HTTPS://Tracker.Example:8443/api?x=1"), "tracker.example");
  EXPECT_EQ(server::hostOf("::"), "");
  server::TorznabQuery q{.kind = "movie", .title = "The Matrix", .year = 1999};
  EXPECT_EQ(server::queryText(q), "The Matrix 1999");
  // Assigning a whole new query also clears the year, so 1999 does not reach the text for the
  // series.
  q = {.kind = "tv", .title = "Show", .season = 2};
  EXPECT_EQ(server::queryText(q), "Show S02");
  q.episode = 3;
  EXPECT_EQ(server::queryText(q), "Show S02E03");
  // Season 0 leaves out the episode as well, although episode is still 3 from the step before.
  q.season = 0;
  EXPECT_EQ(server::queryText(q), "Show");
  // The address of a transport failure loses its query; its kind stays.
  base::Error e(base::ErrorKind::IO, "http://h:1/api?apikey=SECRET&t=caps: Couldn't connect to server");
  auto cut = server::noQuery(e);
  // The cut runs from the question mark to the colon before the reason, so host, port, path and
  // the reason stay readable.
  EXPECT_EQ(cut.message(), "http://h:1/api: Couldn't connect to server");
  EXPECT_TRUE(cut.is(base::ErrorKind::IO));
}

// ---- requests ----

class TorznabRequests : public ::testing::Test {
 protected:
  // Has to stay ahead of app, which binds to the App inside it; members are initialised in the
  // order they are declared.
  brindel::testing::TempApp t{"torznab"};
  server::App& app = *t.app;
  testsupport::FakeTorznab fake;

  // Gives each caller its own Indexer to change, with id 7 and no key. The capabilities are parsed
  // from the text passed in, which must be readable since the result is dereferenced unchecked; no
  // caps request is sent, so the fake's log starts empty.
  Indexer endpoint(const std::string& caps = testsupport::torznabCaps()) {
    Indexer ix;
    ix.id = 7;
    ix.kind = "torznab";
    ix.name = "Fake";
    ix.url = fake.api();
    ix.caps = *server::parseTorznabCaps(caps);
    return ix;
  }
  // Moves the App's clock past the pacing of the address's previous request.
  void tick() { t.clock.advance(std::chrono::seconds(2)); }
  // Parameters of the newest logged request. The map sorts the names and keeps the last value of a
  // repeated one, and it is empty when nothing has been logged.
  std::map<std::string, std::string> lastParams() {
    std::map<std::string, std::string> out;
    auto last = fake.svc.last("GET /api");
    if (last)
      for (auto& [k, v] : last->params()) out[k] = v;
    return out;
  }
};

TEST_F(TorznabRequests, AreBuiltFromTheAddressTheParametersAndTheKey) {
  Indexer ix = endpoint();
  // Another scheme is refused before anything is sent.
  ix.url = "ftp://" + fake.api().substr(7);
  auto refused = server::torznabGet(app, t.app->ctx, ix, server::TorznabParams{{"t", "caps"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "an indexer's address starts with http:// or https://");
  EXPECT_EQ(fake.svc.count("GET /api"), 0u);
  // A passkey of the address stays; apikey only with a stored key, over the address's own.
  ix.url = fake.api() + "?passkey=PK&apikey=OLD&t=old";
  // No key is stored yet, so the address's apikey=OLD goes through, while its t=old gives way to
  // the parameter of the same name.
  ASSERT_TRUE(server::torznabGet(app, t.app->ctx, ix, server::TorznabParams{{"t", "caps"}}));
  EXPECT_EQ(lastParams(), (std::map<std::string, std::string>{{"apikey", "OLD"}, {"passkey", "PK"}, {"t", "caps"}}));
  // The address is the same as in the request before, and the App's clock moves only when the test
  // advances it; without this the next call would wait for its turn.
  tick();
  ix.key = "NEW";
  ASSERT_TRUE(server::torznabGet(app, t.app->ctx, ix, server::TorznabParams{{"t", "caps"}}));
  EXPECT_EQ(lastParams(), (std::map<std::string, std::string>{{"apikey", "NEW"}, {"passkey", "PK"}, {"t", "caps"}}));
  EXPECT_EQ(fake.svc.last("GET /api")->rawQuery, "apikey=NEW&passkey=PK&t=caps");  // names sorted
}

TEST_F(TorznabRequests, SearchesAskByIDOrByTextAsTheCapabilitiesAllow) {
  using P = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string caps;
    server::TorznabQuery q;
    std::optional<P> sent;  // none: nothing is sent
  };
  // The arguments are the parameters of the TV search, then those of the film search, where an
  // empty string means that the kind is not offered. A third argument, used in the last row,
  // switches off the general search.
  const std::string tvCaps = testsupport::torznabCaps("q,season,ep,tmdbid", "");
  // The rows walk down the choices. An id the capabilities list is sent with season and ep as
  // separate parameters and no text. Without an id the same details move into q as "Show S02E03".
  // If the kind is not offered, the general search takes the text, and the id goes unused. The
  // film has both ids, but only imdbid is listed, so that one is sent. With nothing offered, no
  // request is made.
  const std::vector<Case> cases = {
      {"by TMDB id with season and episode", tvCaps, {.kind = "tv", .tmdb = 1399, .title = "Show", .season = 2, .episode = 3},
       P{{"cat", "5000"}, {"ep", "3"}, {"limit", "100"}, {"season", "2"}, {"t", "tvsearch"}, {"tmdbid", "1399"}}},
      {"by text without an id", tvCaps, {.kind = "tv", .title = "Show", .season = 2, .episode = 3},
       P{{"cat", "5000"}, {"limit", "100"}, {"q", "Show S02E03"}, {"t", "tvsearch"}}},
      {"no TV search but a general one", testsupport::torznabCaps("", "q"), {.kind = "tv", .tmdb = 5, .title = "Show", .season = 1},
       P{{"cat", "5000"}, {"limit", "100"}, {"q", "Show S01"}, {"t", "search"}}},
      {"a film by IMDb id", testsupport::torznabCaps("", "q,imdbid"), {.kind = "movie", .tmdb = 603, .imdb = "tt0133093", .title = "The Matrix", .year = 1999},
       P{{"cat", "2000"}, {"imdbid", "tt0133093"}, {"limit", "100"}, {"t", "movie"}}},
      {"no search at all", testsupport::torznabCaps("", "", false), {.kind = "tv", .title = "Show"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tick();
    // Without this the last row would count the requests of the rows before it.
    fake.svc.clearLog();
    auto got = server::indexerSearch(app, t.app->ctx, endpoint(c.caps), c.q);
    // Holds for the row that sends nothing as well: an indexer that cannot search gives an empty
    // list, not an error.
    ASSERT_TRUE(got) << got.error().message();
    if (!c.sent) {
      EXPECT_EQ(fake.svc.count("GET /api"), 0u);
      EXPECT_TRUE(got->empty());
      continue;
    }
    EXPECT_EQ(lastParams(), *c.sent);
  }
  // The categories named: the top-level and custom ones, else all.
  Indexer ix = endpoint(tvCaps);
  // The capabilities are changed on the Indexer directly, which is enough because the search reads
  // them from there and does not ask the indexer again.
  ix.caps.tvCats = {5000, 5030, 5040, 100445};
  tick();
  ASSERT_TRUE(server::indexerSearch(app, t.app->ctx, ix, {.kind = "tv", .title = "S"}));
  EXPECT_EQ(lastParams()["cat"], "5000,100445");
  ix.caps.tvCats = {5030, 5040};
  tick();
  ASSERT_TRUE(server::indexerSearch(app, t.app->ctx, ix, {.kind = "tv", .title = "S"}));
  EXPECT_EQ(lastParams()["cat"], "5030,5040");
  // The latest releases: films then series, no text.
  tick();
  // One request covers both kinds, with the film category ahead of the series one.
  ASSERT_TRUE(server::indexerLatest(app, t.app->ctx, endpoint()));
  EXPECT_EQ(lastParams(), (P{{"cat", "2000,5000"}, {"limit", "100"}, {"t", "search"}}));
}

TEST_F(TorznabRequests, FailuresNameTheIndexer) {
  fake.setItems({{.title = "Film", .link = fake.svc.base() + "/file/f"}});
  // The lambda sets via and lang on a fresh endpoint in place. The XML says nothing of either, so
  // finding them on the item shows they are copied from the Indexer.
  auto items = server::torznabItems(app, t.app->ctx, [&] {
    Indexer e = endpoint();
    e.via = "Sub";
    e.lang = "fr";
    return e;
  }(), server::TorznabParams{{"t", "search"}});
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].via, "Sub");
  EXPECT_EQ((*items)[0].lang, "fr");
  EXPECT_EQ((*items)[0].indexer, 7);
  // An error element, even with HTTP 200.
  fake.failWith(100, "Invalid API Key");
  tick();
  auto err = server::torznabGet(app, t.app->ctx, endpoint(), server::TorznabParams{{"t", "caps"}});
  ASSERT_FALSE(err);
  // The message is the indexer's name, then the description and the code in parentheses.
  EXPECT_EQ(err.error().message(), "Fake: Invalid API Key (100)");
  // Ends the error answers, so that the 503 that follows is judged by its status alone.
  fake.failWith(0, "");
  // Another status without one.
  fake.svc.script("GET /api", {503});
  tick();
  err = server::torznabGet(app, t.app->ctx, endpoint(), server::TorznabParams{{"t", "caps"}});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "Fake: HTTP 503");
  // A transport failure, its address without the query.
  Indexer gone = endpoint();
  gone.url = "http://127.0.0.1:9/api?passkey=PK";
  gone.key = "SECRET";
  // Needs no tick, because turns are kept per address and this one has not been asked before.
  err = server::torznabGet(app, t.app->ctx, gone, server::TorznabParams{{"t", "caps"}});
  ASSERT_FALSE(err);
  // The address appears up to its path. The stored key and the address's own passkey both travel
  // in the query, and the next two checks look for each of them.
  EXPECT_TRUE(err.error().message().starts_with("Fake: http://127.0.0.1:9/api: ")) << err.error().message();
  EXPECT_EQ(err.error().message().find("SECRET"), std::string::npos);
  EXPECT_EQ(err.error().message().find("PK"), std::string::npos);
  // The kind survives the rewriting of the message, so callers can still tell a transport failure
  // from an answer they did not like.
  EXPECT_TRUE(err.error().is(base::ErrorKind::IO));
  // A cut answer does not read.
  fake.svc.script("GET /api", {testsupport::Step::oversize((16u << 20) + 10)});
  tick();
  // The body is 16 MiB and 10 bytes long. The transfer is not reported as failed; the error arises
  // when the body is read, so it begins with the parser's prefix and not with the indexer's name.
  auto cut = server::torznabItems(app, t.app->ctx, endpoint(), server::TorznabParams{{"t", "search"}});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("not a Torznab answer: ")) << cut.error().message();
}

// ---- pacing ----

TEST_F(TorznabRequests, OneAddressIsAskedOnceASecondAndAWaiterLeavesWhenCancelled) {
  testsupport::FakeTorznab paced(&t.clock);  // its log on the App's clock
  testsupport::FakeTorznab other(&t.clock);
  Indexer a = endpoint();
  a.url = paced.api();
  Indexer b = endpoint();
  b.url = other.api();
  const server::TorznabQuery q{.kind = "movie", .title = "F"};
  // The first request makes the address's turn exist with a time; the next two queue behind it.
  ASSERT_TRUE(server::indexerSearch(app, app.ctx, a, q));
  // Runs in a thread because it blocks until the clock moves, which happens near the end of the
  // test.
  std::thread second([&] { EXPECT_TRUE(server::indexerSearch(app, app.ctx, a, q)); });
  // A pending timer shows that the second request is already sleeping on the clock. Starting the
  // third before that could swap their places, and the cancelled one might then be the sleeper.
  ASSERT_TRUE(testsupport::eventually([&] { return t.clock.pendingTimers() >= 1; }));
  // Another address is not delayed.
  ASSERT_TRUE(server::indexerSearch(app, app.ctx, b, q));
  EXPECT_EQ(other.svc.count("GET /api"), 1u);
  // A third waiter whose context ends leaves at once, holding no turn.
  auto [ctx, cancel] = base::withCancel(app.ctx);
  // Atomic because the third thread sets it while this one polls it. It is set after that thread's
  // checks, so seeing true means they are done.
  std::atomic<bool> left = false;
  std::thread third([&, c = ctx] {
    auto got = server::indexerSearch(app, c, a, q);
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_TRUE(got.error().is(base::ErrorKind::Canceled)) << got.error().message();
    }
    left = true;
  });
  // The map is read under its own lock, which is released before the turn's lock is taken below.
  // The lambda returns a copy of the map's value, so turn stays usable after that. at() finds an
  // entry because the first request created it.
  auto turn = [&] {
    auto& st = server::indexersOf(app);
    std::lock_guard lk(st.turnsMu);
    return st.turns.at(a.url);
  }();
  // Cancelling before the third request has queued would end its context too early, and leaving
  // the queue would go untested.
  ASSERT_TRUE(testsupport::eventually([&] {
    std::lock_guard lk(turn->mu);
    return turn->waiting == 1;
  }));
  // Nothing but the first request has reached the service, as the clock has not moved since.
  EXPECT_EQ(paced.svc.count("GET /api"), 1u);
  cancel();
  // The clock still stands, so the cancellation is the only thing that can have released this
  // thread.
  ASSERT_TRUE(testsupport::eventually([&] { return left.load(); }));
  third.join();
  EXPECT_EQ(paced.svc.count("GET /api"), 1u);
  // One second is just enough for the second request, whose thread would never finish without it.
  t.clock.advance(std::chrono::seconds(1));
  second.join();
  auto seen = paced.svc.requests("GET /api");
  ASSERT_EQ(seen.size(), 2u);
  // The log is stamped by the same clock, so the gap is measured in the test's time and does not
  // depend on the speed of the machine.
  EXPECT_GE(seen[1].at - seen[0].at, std::chrono::seconds(1));
  // The cancelled waiter left the turn free: the next request after a second goes at once.
  t.clock.advance(std::chrono::seconds(1));
  // Called on this thread, so a turn still held by the cancelled waiter would show as a hang. The
  // count rises to 3: the first, the second and this one.
  ASSERT_TRUE(server::indexerSearch(app, app.ctx, a, q));
  EXPECT_EQ(paced.svc.count("GET /api"), 3u);
}

// ---- release files ----

TEST_F(TorznabRequests, ReleaseFilesComeFromTheIndexerOrAsMagnets) {
  const std::string torrent = testsupport::makeTorrentFile();
  ASSERT_FALSE(torrent.empty()) << "transmission-create made nothing";
  // A .torrent file is a bencoded dictionary, which starts with the letter d, so this catches a
  // tool that printed something else.
  ASSERT_EQ(torrent.front(), 'd');
  fake.serveTorrent(torrent);
  Indexer ix = endpoint();
  const std::string magnet = "magnet:?xt=urn:btih:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  // Each row fills exactly one of torrent, magnet and error; the empty ones are compared as well.
  struct Case {
    const char* name;
    TorznabItem item;
    std::string torrent, magnet, error;
  };
  const std::string base = fake.svc.base();
  // The item's own magnet is the fallback when its link yields no torrent, be it an HTML page or a
  // refused connection, and it is used directly when there is no link. Without that fallback the
  // failure is reported: the page was served with status 200 but is still no torrent file, and an
  // error element gives its own text.
  const std::vector<Case> cases = {
      {"the file from the indexer's own host", {.link = base + "/file/f?passkey=PK"}, torrent, "", ""},
      {"a redirect to a magnet link", {.link = base + "/magnet/m"}, "", fake.redirectMagnet, ""},
      {"an HTML page with a magnet", {.link = base + "/page", .magnet = magnet}, "", magnet, ""},
      {"an HTML page without one", {.link = base + "/page"}, "", "", "Fake: its .torrent file not given (HTTP 200)"},
      {"an error element", {.link = base + "/missing"}, "", "", "Fake: no such release (300)"},
      {"no link", {.magnet = magnet}, "", magnet, ""},
      {"a refused connection with a magnet", {.link = "http://127.0.0.1:9/x", .magnet = magnet}, "", magnet, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tick();
    auto got = server::releaseTorrent(app, app.ctx, ix, c.item);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // Both fields are checked, so a result carrying a torrent and a magnet at once would fail.
    EXPECT_EQ(got->torrent, c.torrent);
    EXPECT_EQ(got->magnet, c.magnet);
  }
  // "localhost" is another name of the indexer's machine: guarded, hosts compared as text.
  tick();
  // The same service, port and path as in the first row, where the file was given; the host's
  // spelling is all that differs. The indexer's own host is let through by comparing names,
  // without looking up where they lead.
  auto local = server::releaseTorrent(app, app.ctx, ix, {.link = "http://localhost:" + std::to_string(fake.svc.port()) + "/file/f"});
  ASSERT_FALSE(local);
  // Searches within the message, since other text may stand around this sentence.
  EXPECT_NE(local.error().message().find("a release's link never leads to this machine or its network"), std::string::npos)
      << local.error().message();
}

}  // namespace
