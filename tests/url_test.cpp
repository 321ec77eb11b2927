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
  for (const Case& c : cases) EXPECT_EQ(http::FirstQueryValue(c.query, "subject"), c.want) << c.query;
}

TEST(IsValidHost, Cases) {
  struct Case {
    const char* host;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"example.org", true},
      {"example.org:8081", true},
      {"example.org:", true},  // an empty port is allowed by the grammar
      {"127.0.0.1:8081", true},
      {"my-host_1.~x", true},
      {"caf%C3%A9.example", true},
      {"a,b", true},  // a comma is a sub-delimiter
      {"[::1]", true},
      {"[::1]:8081", true},
      {"[2001:db8::7]:80", true},
      {"[v1.fe80::a+en1]", true},
      {"a.example, b.example", false},
      {"a b", false},
      {"example.org/path", false},
      {"user@example.org", false},
      {"example.org:80:81", false},
      {"example.org:8o", false},
      {"ex%zzample", false},
      {"ex%4", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:8o", false},
      {"[not-an-address]", false},
      {"[v.x]", false},
      {"::1", false},
      {"exa\tmple", false},
  };
  for (const Case& c : cases) EXPECT_EQ(http::IsValidHost(c.host), c.valid) << c.host;
}

}  // namespace
