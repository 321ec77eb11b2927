// Which inline scripts of a template are allowed by hash, and the exact text
// each hash is taken of.

#include "page_scripts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ScriptHash, IsTheBase64OfTheTextsSha256) {
  // Worked out apart from the code under test (Python's hashlib).
  EXPECT_EQ(render::ScriptHash("a()"), "'sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4='");
}

TEST(InlineScriptHashes, OnlyScriptsThatRunAsWrittenCount) {
  struct Case {
    const char* what;
    std::string tmpl;
    std::vector<std::string> scripts;  // the texts hashed, in order
  };
  const Case cases[] = {
      {"no type", "<script>a()</script>", {"a()"}},
      {"empty type", "<script type=\"\">a()</script>", {"a()"}},
      {"JavaScript types in any case and spacing",
       "<script type=text/javascript>a()</script><script TYPE=' Application/ECMAScript '>b()</script>"
       "<script type=\"module\">c()</script>",
       {"a()", "b()", "c()"}},
      {"tag names in any case", "<SCRIPT>a()</SCRIPT ><Script\n>b()</script\t>", {"a()", "b()"}},
      {"an attribute holding '>'", "<script data-x=\"a>b\" nonce='n>'>c()</script>", {"c()"}},
      {"line ends as the browser reads them", "<script>a\r\nb\rc\n</script>", {"a\nb\nc\n"}},
      {"NUL as the browser reads it", std::string("<script>a\0b</script>", 21), {"a\xEF\xBF\xBD" "b"}},
      {"the same script twice counts once", "<script>a()</script><script>a()</script>", {"a()"}},
      {"a script cut off by the end of the page never runs", "<script>a()", {}},
      {"a data block does not run", "<script type=\"application/json\">[1]</script>", {}},
      {"nor a template of markup", "<script type=\"text/template\"><p></p></script>", {}},
      {"the text of a script with src does not run", "<script src=\"a.js\">a()</script>", {}},
      {"text the template fills in", "<script>var t = \"{{Theme}}\";</script><script>b()</script>",
       {"b()"}},
      {"a start tag the template fills in", "<script type=\"{{Type}}\">a()</script>", {}},
      {"a template comment inside the script", "<script>a(){{! later }}</script>", {}},
      {"a script inside a template comment", "{{! <script>a()</script> }}<script>b()</script>", {"b()"}},
      {"other tags that start alike", "<noscript><p>x</p></noscript><scripts>a()</scripts>", {}},
      {"a closing tag inside a string ends the script",
       "<script>var s = '</script>';</script>", {"var s = '"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected;
    for (const std::string& s : c.scripts) expected.push_back(render::ScriptHash(s));
    EXPECT_EQ(render::InlineScriptHashes(c.tmpl), expected) << c.what;
  }
}

}  // namespace
