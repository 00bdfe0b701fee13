// Client texts in log lines: one line per event whatever a client sends.
#include <gtest/gtest.h>

#include "ens_server/log_text.h"

namespace ens_server {
namespace {

// Each case pairs a client's raw text with the exact form Printable must give it, and one
// parameterized test compares the two.
struct PrintableCase {
  std::string text;
  std::string logged;
};

// gtest finds this by argument-dependent lookup, so it stays in the type's namespace; it prints
// the escaped form, keeping raw control bytes out of test output.
void PrintTo(const PrintableCase& c, std::ostream* os) { *os << '"' << c.logged << '"'; }

class PrintableText : public ::testing::TestWithParam<PrintableCase> {};

TEST_P(PrintableText, KeepsPlainTextAndEscapesTheRest) { EXPECT_EQ(Printable(GetParam().text), GetParam().logged); }

// Space and tilde are the ends of printable ASCII and stay; 0x7f and above become \x and two hex
// digits, byte by byte. A backslash is doubled, so a client's literal \x0a can't pass for an
// escaped newline.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintableText,
    ::testing::Values(PrintableCase{"TemperatureChange", "TemperatureChange"}, PrintableCase{"", ""},
                      PrintableCase{"a b~", "a b~"}, PrintableCase{"line\nforged", "line\\x0aforged"},
                      PrintableCase{"\r\t", "\\x0d\\x09"}, PrintableCase{"\x1b[31mred", "\\x1b[31mred"},
                      PrintableCase{"quote\"end", "quote\\x22end"}, PrintableCase{"back\\slash", "back\\\\slash"},
                      PrintableCase{"\x7f\x80\xff", "\\x7f\\x80\\xff"}));

}  // namespace
}  // namespace ens_server
