#include <gtest/gtest.h>

#include "base/html.h"

using brindel::base::unescapeHTML;

TEST(HTML, CharacterReferences) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain text", "plain text"},
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"&lt;script&gt;alert(1)&lt;/script&gt;", "<script>alert(1)</script>"},
      {"&quot;quoted&quot; &apos;too&apos;", "\"quoted\" 'too'"},
      {"caf&eacute; &Eacute;t&eacute; &hellip;", "caf\u00e9 \u00c9t\u00e9 \u2026"},
      {"&#233;&#xE9;&#XE9;", "\u00e9\u00e9\u00e9"},
      {"&#65&#66;", "AB"},                                  // the semicolon of a number may be left out
      {"&#0; &#xD800; &#x110000;", "\uFFFD \uFFFD \uFFFD"},  // no such characters
      {"&#150;", "\u2013"},                                 // read as Windows-1252
      {"&amp &lt", "& <"},                                  // the bare forms of the oldest names
      {"&eacute", "&eacute"},                               // others need their semicolon
      {"&unknown; & &; &#; &#x;", "&unknown; & &; &#; &#x;"},
      {"&amp;amp;", "&amp;"},  // read once
      {"trailing &", "trailing &"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescapeHTML(c.in), c.want) << c.in;
}
