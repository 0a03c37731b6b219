// Text that came from outside the host -- a unit's answers (maker, model,
// firmware, a reply's bytes) or a control input's lines -- as every output
// writes it: a terminal, a text file, JSON, CSV, an HTML report. Nothing of
// it can move the cursor, set a window title, ask the terminal to answer,
// forge a line of its own or make a strict JSON reader fail.
//
//   maker bytes  41 43 4d 45 1b 5d 30 3b 78 07 0a  ("ACME", an OSC title, a line feed)
//   shown as     ACME\x1b]0;x\x07\n
//
// What is stored stays as it came; only what is written is escaped.
#pragma once

#include <cstddef>
#include <string>

namespace ups_host {

enum class EscapeForm {
  // Device text: valid UTF-8 kept as it is (a backslash too, so that text
  // escaped once and stored shows the same when escaped again); control
  // characters (C0, DEL, C1), the characters that reorder or break a line
  // (U+2028, U+2029, the bidirectional overrides and isolates) and every
  // byte that is not valid UTF-8 escaped.
  kText,
  // Bytes as received, for quoting between double quotes: printable ASCII
  // as it is, \r \n \t \\ \" and \xHH for every other byte.
  kQuotedBytes,
};

// The one escaping every output uses: \r \n \t, \xHH for a byte, \uXXXX for
// a character of the line-breaking or reordering kind. The result is
// printable ASCII or valid UTF-8, and holds no control character.
std::string EscapeText(const std::string& bytes, EscapeForm form);

// EscapeText(text, EscapeForm::kText): maker, model, firmware, a control line.
inline std::string ShownText(const std::string& text) {
  return EscapeText(text, EscapeForm::kText);
}

// The length of the well-formed UTF-8 sequence that starts at text[at]
// (shortest form, no surrogate, at most U+10FFFF), or 0 when none does.
std::size_t Utf8SequenceAt(const std::string& text, std::size_t at);

}  // namespace ups_host
