#include "page.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <ctemplate/template.h>
#include <ctemplate/template_dictionary.h>

using base::Status;

namespace {

namespace fs = std::filesystem;

// A temporary directory of template files, removed afterwards.
class PageTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the X's in place, so it needs the string's own writable buffer. dir_ is
  // assigned only after that succeeds and then holds the real name, not the pattern.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "page-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary that is closed at the end of its statement, so the content is in the
  // file before the path is returned. Binary mode keeps line ends as given, and truncation lets a
  // test replace a file by writing the same name again.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  // Loads `content` from a file and renders it with `data`; fails the test
  // when either step fails.
  std::string Render(const std::string& content, const render::Dictionary& data) {
    std::unique_ptr<render::Template> tmpl;
    Status loaded = render::Template::Load(Write("t.tmpl", content), &tmpl);
    EXPECT_TRUE(loaded.ok()) << loaded.message();
    if (!tmpl) return "<load failed>";
    std::string out;
    EXPECT_TRUE(tmpl->Render(data, &out));
    return out;
  }

  fs::path dir_;
};

TEST_F(PageTest, RendersVariablesAndSectionsWithoutAddingAnything) {
  render::Dictionary data;
  data.Set("Title", "Week 12");
  data.SetInt("Count", 2);
  data.ShowSection("Shown");
  for (const char* name : {"first", "second"}) {
    data.AddSection("Row").Set("Name", name);
  }
  // The pragma that switches escaping on must not leave a trace: the output
  // is the file's text, byte for byte, with the values put in.
  EXPECT_EQ(Render("<h1>{{Title}}</h1>\n"
                   "{{#Row}}<li>{{Name}}</li>{{/Row}}\n"
                   "{{#Shown}}shown{{/Shown}}{{#Hidden}}hidden{{/Hidden}} {{Count}}\n",
                   data),
            "<h1>Week 12</h1>\n<li>first</li><li>second</li>\nshown 2\n");
}

TEST_F(PageTest, SectionDictionariesStayValidAsMoreAreAdded) {
  render::Dictionary data;
  std::vector<render::Dictionary*> rows;
  for (int i = 0; i < 50; ++i) rows.push_back(&data.AddSection("Row"));
  // Written only after all the rows exist, through the early references.
  for (int i = 0; i < 50; ++i) {
    rows[i]->SetInt("N", i);
    rows[i]->AddSection("Inner").Set("X", i % 2 ? "odd" : "even");
  }
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    expected += std::to_string(i) + (i % 2 ? "odd" : "even") + ";";
  }
  EXPECT_EQ(Render("{{#Row}}{{N}}{{#Inner}}{{X}}{{/Inner}};{{/Row}}", data), expected);
}

TEST_F(PageTest, SetIntWritesTheFullSixtyFourBitRange) {
  render::Dictionary data;
  data.SetInt("Min", std::numeric_limits<int64_t>::min());
  data.SetInt("Max", std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Render("{{Min}} {{Max}}", data), "-9223372036854775808 9223372036854775807");
}

// Every value is escaped for the place it lands in, although none of these
// templates asks for escaping.
TEST_F(PageTest, EscapesValuesForTheirContextWithoutAPragma) {
  struct Case {
    const char* place;
    const char* tmpl;
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {"element text", "<p>{{V}}</p>", "<script>alert(1)</script>",
       "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"double-quoted attribute", "<p title=\"{{V}}\">", "\" onmouseover=\"alert(1)",
       "<p title=\"&quot; onmouseover=&quot;alert(1)\">"},
      {"single-quoted attribute", "<p title='{{V}}'>", "' onmouseover='alert(1)",
       "<p title='&#39; onmouseover=&#39;alert(1)'>"},
      {"unquoted attribute", "<p class={{V}}>", "x onmouseover=alert(1)",
       "<p class=x_onmouseover=alert_1_>"},
      {"link target", "<a href=\"{{V}}\">x</a>", "javascript:alert(1)", "<a href=\"#\">x</a>"},
      {"link target, other case", "<a href=\"{{V}}\">x</a>", "JavaScript:alert(1)",
       "<a href=\"#\">x</a>"},
      {"string in a script", "<script>var v = \"{{V}}\";</script>",
       "</script><script>alert(\"x\")</script>",
       "<script>var v = \"\\x3c/script\\x3e\\x3cscript\\x3ealert(\\x22x\\x22)\\x3c/script\\x3e\";"
       "</script>"},
      {"bare value in a script", "<script>var v = {{V}};</script>", "alert(1)",
       "<script>var v = null;</script>"},
      {"style attribute", "<p style=\"color: {{V}}\">", "red; background: url(javascript:x)",
       "<p style=\"color: red background urljavascriptx\">"},
      // An explicit modifier that does not suit the place is completed, not
      // trusted.
      {"script with :h", "<script>var v = \"{{V:h}}\";</script>", "</script>",
       "<script>var v = \"\\x26lt;/script\\x26gt;\";</script>"},
  };
  for (const Case& c : cases) {
    render::Dictionary copied;
    copied.Set("V", c.value);
    EXPECT_EQ(Render(c.tmpl, copied), c.expected) << c.place;
    // A value that is referred to rather than copied is escaped all the same.
    const std::string referred = c.value;
    render::Dictionary uncopied;
    uncopied.SetWithoutCopy("V", referred);
    EXPECT_EQ(Render(c.tmpl, uncopied), c.expected) << c.place << ", set without copy";
  }
}

// The same calls on a render::Dictionary and on ctemplate's own
// TemplateDictionary, so each case can be expanded with both.
class BothDictionaries {
 public:
  BothDictionaries(render::Dictionary* ours, ctemplate::TemplateDictionary* theirs)
      : ours_(ours), theirs_(theirs) {}
  void Set(const char* name, const char* value) {
    ours_->Set(name, value);
    theirs_->SetValue(name, value);
  }
  void SetWithoutCopy(const char* name, const char* value) {
    ours_->SetWithoutCopy(name, value);
    theirs_->SetValueWithoutCopy(name, value);
  }
  void SetInt(const char* name, long value) {
    ours_->SetInt(name, value);
    theirs_->SetIntValue(name, value);
  }
  void ShowSection(const char* name) {
    ours_->ShowSection(name);
    theirs_->ShowSection(name);
  }
  BothDictionaries AddSection(const char* name) {
    return BothDictionaries(&ours_->AddSection(name), theirs_->AddSectionDictionary(name));
  }

 private:
  render::Dictionary* ours_;
  ctemplate::TemplateDictionary* theirs_;
};

// What a template sees must not depend on which dictionary holds the data:
// lookups through parents, sections shown from further up, separators,
// built-in globals, includes, repeated names.
TEST_F(PageTest, DictionaryExpandsAsCtemplatesOwnDoes) {
  struct Case {
    const char* what;
    const char* tmpl;
    std::function<void(BothDictionaries)> fill;
  };
  const Case cases[] = {
      {"row falls back to the top", "{{#Row}}{{Title}}:{{Name}};{{/Row}}",
       [](BothDictionaries d) {
         d.Set("Title", "t");
         d.AddSection("Row").Set("Name", "a");
         d.AddSection("Row").Set("Title", "own");
       }},
      {"section shown further up sees its own parents only",
       "{{#Row}}[{{#Shown}}{{Name}}/{{Title}}{{/Shown}}]{{/Row}}",
       [](BothDictionaries d) {
         d.Set("Title", "t");
         d.ShowSection("Shown");
         d.AddSection("Row").Set("Name", "hidden from Shown");
       }},
      {"shown, then added", "{{#S}}<{{V}}>{{/S}}",
       [](BothDictionaries d) {
         d.Set("V", "top");
         d.ShowSection("S");
         d.AddSection("S").Set("V", "row");
       }},
      {"added, then shown", "{{#S}}<{{V}}>{{/S}}",
       [](BothDictionaries d) {
         d.AddSection("S").Set("V", "row");
         d.ShowSection("S");
       }},
      {"separator", "{{#Row}}{{N}}{{#Row_separator}}, {{/Row_separator}}{{/Row}}",
       [](BothDictionaries d) {
         for (long i = 0; i < 3; ++i) d.AddSection("Row").SetInt("N", i);
       }},
      {"nested rows", "{{#A}}({{#B}}{{X}}{{Y}}{{/B}}){{/A}}",
       [](BothDictionaries d) {
         BothDictionaries a = d.AddSection("A");
         a.Set("X", "x");
         a.AddSection("B").Set("Y", "1");
         a.AddSection("B").Set("X", "2");
         d.AddSection("A");
       }},
      {"hidden section, a variable of the same name, missing values",
       "{{#V}}shown{{/V}}{{V}}|{{Missing}}|{{#Never}}never{{/Never}}",
       [](BothDictionaries d) { d.Set("V", "value"); }},
      {"built-in globals, also under a row", "a{{BI_SPACE}}b{{BI_NEWLINE}}{{#R}}{{BI_SPACE}}{{/R}}.",
       [](BothDictionaries d) { d.ShowSection("R"); }},
      {"include", "[{{>Inc}}]", [](BothDictionaries d) { d.Set("Inc", "x"); }},
      {"set again", "{{V}} {{W}} {{#R}}{{V}}{{/R}}",
       [](BothDictionaries d) {
         d.Set("V", "first");
         d.SetWithoutCopy("V", "second");
         d.SetWithoutCopy("W", "w1");
         d.SetInt("W", -7);
         BothDictionaries row = d.AddSection("R");
         row.SetInt("V", 1);
         row.Set("V", "");
       }},
  };
  for (const Case& c : cases) {
    render::Dictionary ours;
    ctemplate::TemplateDictionary theirs("test");
    c.fill(BothDictionaries(&ours, &theirs));
    std::unique_ptr<ctemplate::Template> parsed(ctemplate::Template::StringToTemplate(
        std::string("{{%AUTOESCAPE context=\"HTML\"}}") + c.tmpl, ctemplate::DO_NOT_STRIP));
    ASSERT_NE(parsed, nullptr) << c.what;
    std::string expected;
    ASSERT_TRUE(parsed->Expand(&expected, &theirs)) << c.what;
    EXPECT_EQ(Render(c.tmpl, ours), expected) << c.what;
  }
}

TEST_F(PageTest, RenderToASinkGivesTheSamePageInPieces) {
  render::Dictionary data;
  for (int i = 0; i < 3000; ++i) data.AddSection("Row").SetInt("N", i);
  // A single value larger than any piece, and escaped on the way.
  data.Set("Big", std::string(40000, '<'));
  std::unique_ptr<render::Template> tmpl;
  ASSERT_TRUE(render::Template::Load(Write("t.tmpl", "{{#Row}}<li>{{N}}</li>{{/Row}}[{{Big}}]"), &tmpl)
                  .ok());
  std::string whole;
  ASSERT_TRUE(tmpl->Render(data, &whole));

  std::string joined;
  size_t pieces = 0, empty_pieces = 0;
  ASSERT_TRUE(tmpl->Render(data, [&](std::string_view piece) {
    ++pieces;
    if (piece.empty()) ++empty_pieces;
    joined.append(piece);
  }));
  EXPECT_EQ(joined, whole);
  EXPECT_GT(pieces, 1u);
  EXPECT_EQ(empty_pieces, 0u);
  EXPECT_NE(whole.find("<li>2999</li>[&lt;&lt;"), std::string::npos);

  // An empty page hands over nothing at all.
  std::unique_ptr<render::Template> empty;
  ASSERT_TRUE(render::Template::Load(Write("empty.tmpl", ""), &empty).ok());
  pieces = 0;
  ASSERT_TRUE(empty->Render(data, [&](std::string_view) { ++pieces; }));
  EXPECT_EQ(pieces, 0u);
}

TEST_F(PageTest, AcceptsATemplateThatAsksForHtmlEscapingItself) {
  const char* templates[] = {
      "{{%AUTOESCAPE context=\"HTML\"}}<p>{{V}}</p>",
      "{{%AUTOESCAPE context=\"html\"}}<p>{{V}}</p>",
      "{{! page header }}{{%AUTOESCAPE context=\"HTML\"}}<p>{{V}}</p>",
  };
  for (const char* tmpl : templates) {
    render::Dictionary data;
    data.Set("V", "<b>");
    EXPECT_EQ(Render(tmpl, data), "<p>&lt;b&gt;</p>") << tmpl;
  }
}

TEST_F(PageTest, LoadFailsAndNamesTheFile) {
  struct Case {
    const char* what;
    std::string path;
  };
  fs::create_directory(dir_ / "a-directory.tmpl");
  const Case cases[] = {
      {"missing file", (dir_ / "missing.tmpl").string()},
      {"directory", (dir_ / "a-directory.tmpl").string()},
      {"unclosed section", Write("unclosed.tmpl", "{{#Row}}<li>{{Name}}</li>")},
      {"mismatched section", Write("mismatched.tmpl", "{{#A}}x{{/B}}")},
      {"unterminated marker", Write("marker.tmpl", "<p>{{Name</p>")},
      {"unquoted link target", Write("href.tmpl", "<a href={{V}}>x</a>")},
      {"script context", Write("js.tmpl", "{{%AUTOESCAPE context=\"JS\"}}var v = {{V}};")},
      {"css context after a comment",
       Write("css.tmpl", "{{! styles }}{{%AUTOESCAPE context=\"CSS\"}}p { color: {{V}} }")},
      {"second pragma further down", Write("late.tmpl", "<p>{{%AUTOESCAPE context=\"JS\"}}</p>")},
      {"second pragma behind new delimiters",
       Write("delims.tmpl", "{{=<% %>=}}<%%AUTOESCAPE context=\"JS\"%><%V%>")},
      {":none modifier", Write("none.tmpl", "<p>{{V:none}}</p>")},
      {":none behind new delimiters", Write("none-delims.tmpl", "{{=<% %>=}}<p><%V:none%></p>")},
      {":none inside a section", Write("none-section.tmpl", "{{#S}}<p>{{V:h:none}}</p>{{/S}}")},
  };
  for (const Case& c : cases) {
    std::unique_ptr<render::Template> tmpl;
    Status s = render::Template::Load(c.path, &tmpl);
    EXPECT_FALSE(s.ok()) << c.what;
    EXPECT_NE(s.message().find(c.path), std::string::npos) << c.what << ": " << s.message();
    // A missing file, one that cannot be read, and one that is no template.
    const Status::Code want = c.what == std::string_view("missing file") ? Status::Code::kNotFound
                              : c.what == std::string_view("directory")  ? Status::Code::kIOError
                                                                         : Status::Code::kCorruption;
    EXPECT_EQ(s.code(), want) << c.what;
    EXPECT_EQ(tmpl, nullptr) << c.what;
  }
}

TEST_F(PageTest, UnreadableFileFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  std::string path = Write("locked.tmpl", "<p>x</p>");
  ::chmod(path.c_str(), 0);
  std::unique_ptr<render::Template> tmpl;
  EXPECT_FALSE(render::Template::Load(path, &tmpl).ok());
}

TEST_F(PageTest, EachLoadReadsTheFileAsItIsNow) {
  render::Dictionary data;
  data.Set("V", "x");
  std::string path = Write("t.tmpl", "one {{V}}");
  std::unique_ptr<render::Template> first;
  ASSERT_TRUE(render::Template::Load(path, &first).ok());

  // Same size, written within the same second: nothing may hinge on mtime.
  Write("t.tmpl", "two {{V}}");
  std::unique_ptr<render::Template> second;
  ASSERT_TRUE(render::Template::Load(path, &second).ok());
  std::string out;
  ASSERT_TRUE(second->Render(data, &out));
  EXPECT_EQ(out, "two x");

  // A template already loaded keeps what it was loaded with.
  out.clear();
  ASSERT_TRUE(first->Render(data, &out));
  EXPECT_EQ(out, "one x");

  Write("t.tmpl", "{{#Broken}}");
  std::unique_ptr<render::Template> third;
  EXPECT_FALSE(render::Template::Load(path, &third).ok());
}

TEST_F(PageTest, ConcurrentLoadsAndRendersDoNotMix) {
  std::string path = Write("t.tmpl", "<ul>{{#Row}}<li>{{Name}}</li>{{/Row}}</ul>");
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        render::Dictionary data;
        std::string expected = "<ul>";
        for (int i = 0; i <= t; ++i) {
          std::string name = "t" + std::to_string(t) + "<" + std::to_string(round);
          data.AddSection("Row").Set("Name", name);
          expected += "<li>t" + std::to_string(t) + "&lt;" + std::to_string(round) + "</li>";
        }
        expected += "</ul>";
        std::unique_ptr<render::Template> tmpl;
        std::string out;
        if (!render::Template::Load(path, &tmpl).ok() || !tmpl->Render(data, &out) ||
            out != expected) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
