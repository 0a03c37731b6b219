// One diagnostic line of the device, composed apart from the stream it goes to.
//
// The stream is the host's std::cout: its base, sign, float notation,
// precision, width, fill and locale are the host's to set, and the host may
// have left any of them changed. So a line never goes through the stream's
// formatting: integers are written here in plain decimal, a float through a
// private stream in the classic locale with default flags, and the finished
// line reaches the host's stream by one unformatted write followed by a flush.
// That write touches none of the stream's formatting state, and it hands the
// whole line to the stream buffer at once, so lines that devices polled on
// different threads write at the same moment never mix.
//
// The line lives in a buffer inside the object; only a line longer than that
// (a long threshold key or descriptor) spills to the heap, so a poll round's
// line costs no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <locale>
#include <ostream>
#include <streambuf>
#include <string>

namespace unidata_detail {

class DiagnosticLine {
 public:
  DiagnosticLine() = default;
  DiagnosticLine(const DiagnosticLine&) = delete;
  DiagnosticLine& operator=(const DiagnosticLine&) = delete;

  DiagnosticLine& Text(const char* text) { return Append(text, std::strlen(text)); }
  DiagnosticLine& Text(const std::string& text) { return Append(text.data(), text.size()); }
  DiagnosticLine& Char(char c) { return Append(&c, 1); }

  DiagnosticLine& Unsigned(unsigned long long value) {
    char digits[kMaxDigits];
    return Append(digits, Digits(value, digits));
  }

  DiagnosticLine& Signed(long long value) {
    if (value >= 0) return Unsigned(static_cast<unsigned long long>(value));
    Char('-');
    // Negated in the unsigned type, where the most negative value has a match.
    return Unsigned(0ULL - static_cast<unsigned long long>(value));
  }

  // General notation, six significant digits, trailing zeros dropped: what a
  // stream in its default state prints (265.5, 0, 1.23457e+06, -inf, nan).
  DiagnosticLine& Float(float value) {
    char text[kMaxFloat];
    FixedBuffer buffer(text, sizeof text);
    std::ostream format(&buffer);
    format.imbue(std::locale::classic());
    format << value;
    return Append(text, buffer.Length());
  }

  // Ends the line, writes it in one piece and flushes the stream.
  void WriteTo(std::ostream& out) {
    Char('\n');
    if (spill_.empty()) {
      out.write(inline_, static_cast<std::streamsize>(length_));
    } else {
      out.write(spill_.c_str(), static_cast<std::streamsize>(spill_.size()));
    }
    out.flush();
  }

 private:
  static constexpr std::size_t kInline = 160;
  static constexpr std::size_t kMaxDigits = 20;  // 18446744073709551615
  static constexpr std::size_t kMaxFloat = 32;   // -1.17549e-38 and the like, with room

  // Writes into a caller's array and stops (the stream then fails) at its end.
  class FixedBuffer : public std::streambuf {
   public:
    FixedBuffer(char* begin, std::size_t size) { setp(begin, begin + size); }
    std::size_t Length() const { return static_cast<std::size_t>(pptr() - pbase()); }
  };

  static std::size_t Digits(unsigned long long value, char (&out)[kMaxDigits]) {
    char reversed[kMaxDigits];
    std::size_t count = 0;
    do {
      reversed[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < count; ++i) out[i] = reversed[count - 1 - i];
    return count;
  }

  DiagnosticLine& Append(const char* text, std::size_t length) {
    if (spill_.empty() && length <= kInline - length_) {
      std::memcpy(inline_ + length_, text, length);
      length_ += length;
      return *this;
    }
    if (spill_.empty()) spill_.assign(inline_, length_);
    spill_.append(text, length);
    return *this;
  }

  char inline_[kInline];
  std::size_t length_ = 0;
  std::string spill_;
};

}  // namespace unidata_detail
