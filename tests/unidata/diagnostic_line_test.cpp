// The line composer against the oracle it stands in for: a stream in its
// default state in the classic locale, for the extreme values of each kind
// the plug-in prints. Lines too long for the composer's own buffer stay whole.
#include "unidata/diagnostic_line.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

namespace {

using unidata_detail::DiagnosticLine;

// The expected text: a fresh stream has default flags and precision 6, so 1234567.0f comes out as
// 1.23457e+06. The newline is there because WriteTo ends the line itself.
template <typename T>
std::string Oracle(T value) {
  std::ostringstream out;
  out << value << '\n';
  return out.str();
}

// Runs `compose` on an empty line and returns all that WriteTo sends to the stream, line end
// included.
template <typename Compose>
std::string Composed(Compose compose) {
  std::ostringstream out;
  DiagnosticLine line;
  compose(line);
  line.WriteTo(out);
  return out.str();
}

// The values cover both signs of zero, infinity and NaN, the smallest denormal, and both sides of
// the switch to exponent form: 123456 stays plain, 1234567 does not.
TEST(DiagnosticLine, FloatsAsADefaultStreamPrintsThem) {
  for (const float value :
       {0.0f, -0.0f, 265.5f, 0.000123f, 1e-5f, 123456.0f, 1234567.0f, -987654.3f, FLT_MAX, -FLT_MAX,
        FLT_MIN, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
        -std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ(Composed([&](DiagnosticLine& l) { l.Float(value); }), Oracle(value)) << value;
  }
}

TEST(DiagnosticLine, SignedExtremes) {
  // LLONG_MIN has no positive counterpart in its type, so a composer that merely negates the value
  // would fail here.
  for (const long long value : {LLONG_MIN, LLONG_MIN + 1, static_cast<long long>(INT_MIN), -10LL,
                                -1LL, 0LL, 9LL, 10LL, static_cast<long long>(INT_MAX), LLONG_MAX}) {
    EXPECT_EQ(Composed([&](DiagnosticLine& l) { l.Signed(value); }), Oracle(value));
  }
}

TEST(DiagnosticLine, UnsignedExtremes) {
  // 2147483648 is one more than INT_MAX and would turn negative in a signed 32-bit path.
  for (const unsigned long long value : {0ULL, 1ULL, 10ULL, 2147483648ULL,
                                         static_cast<unsigned long long>(UINT32_MAX), ULLONG_MAX}) {
    EXPECT_EQ(Composed([&](DiagnosticLine& l) { l.Unsigned(value); }), Oracle(value));
  }
}

TEST(DiagnosticLine, LongLinesStayWholeAndInOrder) {
  // The fixed parts and the newline add 22 characters, so the whole lines run from 22 to 5022
  // characters.
  for (const std::size_t length : {0u, 1u, 150u, 159u, 160u, 161u, 5000u}) {
    const std::string text(length, 'k');
    const std::string got = Composed([&](DiagnosticLine& l) {
      l.Text("mobile:").Text(text).Char(':').Unsigned(7).Text(" value:").Float(265.5f);
    });
    EXPECT_EQ(got, "mobile:" + text + ":7 value:265.5\n") << "key of " << length;
  }
}

}  // namespace
