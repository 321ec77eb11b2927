// The dashboard template the build makes, rendered through the page layer without a
// server or a browser: it must load, and no entry text may reach the script.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "handler.hpp"
#include "page.hpp"
#include "page_scripts.hpp"
#include "study_log.hpp"

using app::ApiToken;
using app::ApiTokenOf;
using app::DashboardTemplate;
using app::FillDashboard;
using base::Status;
using diary::LogList;
using diary::StudyLog;

namespace {

// The template the build made from page/.
const std::string kTemplatePath = DASHBOARD_TEMPLATE;

std::string RenderDashboard(const std::vector<StudyLog>& entries, ApiToken api_token = ApiToken::kSetUp) {
  // The dictionary refers to the records, so they are kept until the end.
  const LogList logs = entries;
  render::Dictionary data;
  FillDashboard(logs, api_token, data);
  std::unique_ptr<render::Template> tmpl;
  Status loaded = render::Template::Load(kTemplatePath, &tmpl);
  EXPECT_TRUE(loaded.ok()) << loaded.message();
  std::string out;
  if (tmpl) {
    EXPECT_TRUE(tmpl->Render(data, &out));
  }
  return out;
}

std::string ScriptOf(const std::string& html) {
  size_t start = html.find("<script>");
  size_t end = html.find("</script>", start);
  if (start == std::string::npos || end == std::string::npos) return "<no script>";
  return html.substr(start, end - start);
}

TEST(DashboardTemplate, RowsInOrderWithEveryValueEscaped) {
  std::string html = RenderDashboard({
      {"2025-03-01", "first <b>subject</b>", "t1", 30, "", 1},
      {"2025-03-02", "second\" onclick=\"x", "</script><script>alert(1)</script>", 45,
       "line one\nline two", 5},
  });
  size_t first = html.find("first &lt;b&gt;subject&lt;/b&gt;");
  size_t second = html.find("second&quot; onclick=&quot;x");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_NE(html.find("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(html.find("<b>subject"), std::string::npos);
  EXPECT_EQ(html.find("alert(1)</script>"), std::string::npos);
  // Cells keep line breaks, so the page can show and export them.
  EXPECT_NE(html.find("line one\nline two"), std::string::npos);
  EXPECT_EQ(html.find("No study sessions yet"), std::string::npos);
  EXPECT_NE(html.find("<tbody id=\"all-rows\">"), std::string::npos);
}

// The script reads the entries from a JSON data block that the browser never
// runs: every text is escaped for its place in a JSON string, so none can end
// the block or the string it sits in, and the numbers are numbers.
TEST(DashboardTemplate, DataBlockKeepsEveryTextInsideItsString) {
  std::string html = RenderDashboard({
      {"2025-03-01", "a\"b'c</script><!--", "line\nbreak \\ \xe2\x80\xa8", 30, "<b>&amp;", 2},
      {"2025-03-02", "ok", "", 45, "", 5},
  });
  const std::string open = "<script type=\"application/json\" id=\"entries-data\">";
  size_t start = html.find(open);
  ASSERT_NE(start, std::string::npos);
  start += open.size();
  size_t end = html.find("</script>", start);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(html.substr(start, end - start),
            "["
            "[\"2025-03-01\",\"a\\\"b'c\\u003C\\/script\\u003E\\u003C!--\",\"line\\nbreak \\\\ \xe2\x80\xa8\","
            "30,\"\\u003Cb\\u003E\\u0026amp;\",2],"
            "[\"2025-03-02\",\"ok\",\"\",45,\"\",5]]");
}

// The page's policy allows its script by the hash of the script's text in
// the template: the rendered page must carry exactly that text.
TEST(DashboardTemplate, TheScriptsHashFromTheTemplateMatchesThePage) {
  std::string tmpl_text;
  ASSERT_TRUE(render::ReadTemplateFile(kTemplatePath, &tmpl_text).ok());
  const std::vector<std::string> hashes = render::InlineScriptHashes(tmpl_text);
  std::string html = RenderDashboard({{"2025-03-01", "s", "t", 30, "c", 2}});
  const std::string script = ScriptOf(html).substr(std::string("<script>").size());
  EXPECT_EQ(hashes, std::vector<std::string>{render::ScriptHash(script)});
}

TEST(DashboardTemplate, ScriptIsTheSameWhateverTheData) {
  std::string with_rows = RenderDashboard({StudyLog{"d", "<s>", "t", 1, "c", 2}});
  std::string without_rows = RenderDashboard({});
  EXPECT_EQ(ScriptOf(with_rows), ScriptOf(without_rows));
  EXPECT_NE(ScriptOf(with_rows), "<no script>");
}

TEST(DashboardTemplate, EmptyDiaryShowsTheEmptyStateAndNoTable) {
  std::string html = RenderDashboard({});
  EXPECT_NE(html.find("No study sessions yet"), std::string::npos);
  EXPECT_EQ(html.find("<table"), std::string::npos);
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u) << "nothing may come before the doctype";
}

// The page learns whether the service has an API token from one section,
// never from the token: the script reads the flag it shows.
TEST(DashboardTemplate, TheSectionNoApiTokenShowsOnlyWithoutAToken) {
  const LogList logs = std::vector<StudyLog>{{"2025-03-01", "s", "t", 30, "c", 2}};
  std::unique_ptr<render::Template> probe;
  ASSERT_TRUE(render::Template::Parse("[{{#NoApiToken}}none{{/NoApiToken}}]", "probe", &probe).ok());
  for (const auto& [api_token, expected] : {std::pair{ApiToken::kSetUp, "[]"}, std::pair{ApiToken::kNone, "[none]"}}) {
    render::Dictionary data;
    FillDashboard(logs, api_token, data);
    std::string out;
    ASSERT_TRUE(probe->Render(data, &out));
    EXPECT_EQ(out, expected);
  }
  EXPECT_EQ(ApiTokenOf(""), ApiToken::kNone);
  EXPECT_EQ(ApiTokenOf("s3cret"), ApiToken::kSetUp);

  const std::string flag = "<meta name=\"studylog-api-token\" content=\"none\" id=\"no-api-token\">";
  const std::string without = RenderDashboard({{"2025-03-01", "s", "t", 30, "c", 2}}, ApiToken::kNone);
  const std::string with = RenderDashboard({{"2025-03-01", "s", "t", 30, "c", 2}}, ApiToken::kSetUp);
  EXPECT_NE(without.find(flag), std::string::npos);
  EXPECT_EQ(with.find("studylog-api-token"), std::string::npos);
  EXPECT_EQ(ScriptOf(without), ScriptOf(with)) << "the policy's script hash holds either way";
}

}  // namespace
