#include "url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(FirstQueryValue, Cases) {
  struct Case {
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"subject=math", "math"},
      {"subject=", ""},
      {"subject", ""},
      {"Subject=math", ""},                       // letter case counts
      {"a=1&subject=art&subject=math", "art"},    // the first piece wins
      {"subject=%zz&subject=math", "math"},       // a bad escape drops the piece
      {"subject=ma%2", ""},
      {"subject=a;b", ""},                        // a semicolon drops the piece
      {"subject=a;b&subject=c", "c"},
      {"subject=linear+algebra", "linear algebra"},
      {"subject=linear%20algebra", "linear algebra"},
      {"sub%6aect=x", "x"},                       // names are decoded too
      {"subject=a=b", "a=b"},                     // only the first '=' cuts
      {"&&subject=x&", "x"},
      {"subject=%E6%95%B0", "\xE6\x95\xB0"},
  };
  for (const Case& c : cases) EXPECT_EQ(url::FirstQueryValue(c.query, "subject"), c.want) << c.query;
}

}  // namespace
