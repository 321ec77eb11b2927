#include "cli.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

using base::ParseOutcome;

namespace {

// The listing is sorted by flag name: "addr" comes first here although the test defines "mode"
// first. Each description line starts with four spaces and a tab, and the match is exact, so an
// editor must not turn that tab into spaces.
constexpr std::string_view kUsage =
    "Usage of studylog:\n"
    "  -addr string\n"
    "    \tlisten address (default \"127.0.0.1:8081\")\n"
    "  -mode string\n"
    "    \thow to run\n";

struct ParseCase {
  std::vector<std::string_view> args;
  base::ParseOutcome outcome;
  std::string addr;    // after parsing
  std::string mode;    // after parsing
  std::string err_text;  // everything written to err
};

// Names each case by its arguments, so test listings stay readable and the
// same from one build to the next.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << "[";
  for (std::string_view arg : c.args) *os << " " << arg;
  *os << " ]";
}

// Table rows register under the suite name "Table/CliParse", so the plain TEST named CliParse
// further down does not clash with this fixture.
class CliParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CliParse, OutcomeValuesAndMessages) {
  const ParseCase& c = GetParam();
  // "mode" has no default, so its listing line has no default part.
  std::vector<base::StringFlag> flags = {{"mode", "how to run", ""},
                                        {"addr", "listen address", "127.0.0.1:8081"}};
  std::ostringstream err;
  base::ParseOutcome outcome = base::ParseFlags("studylog", c.args, flags, err);
  EXPECT_EQ(outcome, c.outcome);
  EXPECT_EQ(flags[1].value, c.addr);
  EXPECT_EQ(flags[0].value, c.mode);
  EXPECT_EQ(err.str(), c.err_text);
}

using base::ParseOutcome;
// Must equal the default given to "addr" in the test body: rows that never set the flag expect
// this value.
const std::string kDefault = "127.0.0.1:8081";
// A std::string copy of the listing, because the error rows join it to a message with '+', which
// does not work between a literal and a string_view.
const std::string kUsageText(kUsage);

// In the error rows, an unknown flag or a missing argument is reported with one dash however many
// were typed ("--nosuch=1" gives "-nosuch"), while bad syntax quotes the argument unchanged
// ("---addr"). A failure does not undo earlier flags: "-mode m --addr" ends in an error with
// "mode" still "m".
INSTANTIATE_TEST_SUITE_P(
    Table, CliParse,
    ::testing::Values(
        ParseCase{{}, ParseOutcome::kOk, kDefault, "", ""},
        ParseCase{{"-addr", ":9000"}, ParseOutcome::kOk, ":9000", "", ""},
        ParseCase{{"-addr=:9000"}, ParseOutcome::kOk, ":9000", "", ""},
        ParseCase{{"--addr", ":9000"}, ParseOutcome::kOk, ":9000", "", ""},
        ParseCase{{"--addr=:9000"}, ParseOutcome::kOk, ":9000", "", ""},
        // Only the first '=' splits; the value may look like a flag.
        ParseCase{{"-addr=a=b"}, ParseOutcome::kOk, "a=b", "", ""},
        ParseCase{{"-addr", "-mode"}, ParseOutcome::kOk, "-mode", "", ""},
        ParseCase{{"-addr="}, ParseOutcome::kOk, "", "", ""},
        ParseCase{{"-addr", ""}, ParseOutcome::kOk, "", "", ""},
        // The last occurrence wins.
        ParseCase{{"-addr", "a", "-addr", "b"}, ParseOutcome::kOk, "b", "", ""},
        ParseCase{{"-mode", "fast", "-addr", "x"}, ParseOutcome::kOk, "x", "fast", ""},
        // Parsing stops at the first non-flag, at a lone "-", and after "--".
        ParseCase{{"serve", "-addr", "x"}, ParseOutcome::kOk, kDefault, "", ""},
        ParseCase{{"-mode", "m", "serve", "-nosuch"}, ParseOutcome::kOk, kDefault, "m", ""},
        ParseCase{{"-", "-addr", "x"}, ParseOutcome::kOk, kDefault, "", ""},
        ParseCase{{"--", "-addr", "x"}, ParseOutcome::kOk, kDefault, "", ""},
        ParseCase{{"-addr", "x", "--", "-nosuch"}, ParseOutcome::kOk, "x", "", ""},
        // Help in all spellings prints the listing only.
        ParseCase{{"-h"}, ParseOutcome::kHelp, kDefault, "", kUsageText},
        ParseCase{{"-help"}, ParseOutcome::kHelp, kDefault, "", kUsageText},
        ParseCase{{"--h"}, ParseOutcome::kHelp, kDefault, "", kUsageText},
        ParseCase{{"--help"}, ParseOutcome::kHelp, kDefault, "", kUsageText},
        ParseCase{{"-help=yes"}, ParseOutcome::kHelp, kDefault, "", kUsageText},
        // The listing shows the defaults even after a flag was parsed.
        ParseCase{{"-addr", "x", "-h"}, ParseOutcome::kHelp, "x", "", kUsageText},
        ParseCase{{"-nosuch"},
                  ParseOutcome::kError,
                  kDefault,
                  "",
                  "flag provided but not defined: -nosuch\n" + kUsageText},
        ParseCase{{"--nosuch=1"},
                  ParseOutcome::kError,
                  kDefault,
                  "",
                  "flag provided but not defined: -nosuch\n" + kUsageText},
        ParseCase{{"-Addr", "x"},
                  ParseOutcome::kError,
                  kDefault,
                  "",
                  "flag provided but not defined: -Addr\n" + kUsageText},
        ParseCase{{"-addr"},
                  ParseOutcome::kError,
                  kDefault,
                  "",
                  "flag needs an argument: -addr\n" + kUsageText},
        ParseCase{{"-mode", "m", "--addr"},
                  ParseOutcome::kError,
                  kDefault,
                  "m",
                  "flag needs an argument: -addr\n" + kUsageText},
        ParseCase{{"---addr", "x"},
                  ParseOutcome::kError,
                  kDefault,
                  "",
                  "bad flag syntax: ---addr\n" + kUsageText},
        ParseCase{{"-=x"}, ParseOutcome::kError, kDefault, "", "bad flag syntax: -=x\n" + kUsageText},
        ParseCase{{"--=x"},
                  ParseOutcome::kError,
                  kDefault,
                  "",
                  "bad flag syntax: --=x\n" + kUsageText}));

TEST(CliUsage, QuotesDefaultsAndIndentsMultiLineUsage) {
  std::vector<base::StringFlag> flags = {{"b", "first line\nsecond line", "say \"hi\"\\"},
                                        {"a", "plain", "x"}};
  std::ostringstream err;
  std::vector<std::string_view> args = {"-help"};
  ASSERT_EQ(base::ParseFlags("prog", args, flags, err), base::ParseOutcome::kHelp);
  EXPECT_EQ(err.str(),
            "Usage of prog:\n"
            "  -a string\n"
            "    \tplain (default \"x\")\n"
            "  -b string\n"
            "    \tfirst line\n"
            "    \tsecond line (default \"say \\\"hi\\\"\\\\\")\n");
}

TEST(CliParse, DefinedFlagNamedHelpIsAnOrdinaryFlag) {
  std::vector<base::StringFlag> flags = {{"help", "topic", ""}};
  std::ostringstream err;
  std::vector<std::string_view> args = {"-help", "routes"};
  EXPECT_EQ(base::ParseFlags("prog", args, flags, err), base::ParseOutcome::kOk);
  EXPECT_EQ(flags[0].value, "routes");
  EXPECT_EQ(err.str(), "");
}

}  // namespace
