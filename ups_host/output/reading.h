// One reading: what the host makes of one record, decoded once where the
// record comes in (a poll round, a restored cache, a stored row) and used by
// everything that follows it: the stored row, the printed line, the state
// the flags show, the events and the run's summary.
//
// A reply is in the Q1 form when it is the opening parenthesis and eight
// fields, each one space apart, of these widths and forms (d a digit):
//
//  (230.1 229.8 230.0 017 50.0 2.27 31.5 00001001<CR>
//   ddd.d ddd.d ddd.d ddd dd.d d.dd dd.d eight 0/1
//                              or dd.d
//
// A value field of its width with dashes for the digits ("--.-", a unit
// without a temperature sensor) is in the form but no number: that field
// alone is suspect. A reply not in the form (12 or 13 fields of another
// dialect, a status field cut short, comma decimals, "12.5V") is named, every
// value field of it is suspect, and its status field gives no flags: the
// record the plug-in made of it is kept as it is, but not vouched for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ups_host/output/record_format.h"
#include "ups_host/output/reply_fields.h"
#include "ups_host/output/status_bits.h"

namespace ups_host {

// Whether a reply line (as received, carriage return included or not) is in
// the Q1 form; if not, the first thing that is not, e.g. "12 fields",
// "no opening parenthesis", "status field \"00001\" is not eight 0/1
// characters".
struct ReplyForm {
  bool q1 = true;
  std::string fault;
  // "reply not in the Q1 form: 12 fields"; empty for a reply in the form.
  std::string Words() const;
};
ReplyForm FormOfReply(std::string_view line);

struct Reading {
  int type_code = 0;
  Bytes record;
  bool decoded = false;  // the block is one record
  DecodedRecord values;  // as the record holds them
  std::string source;    // "line" or "cache"; "" for a stored row of an earlier version
  std::string line;      // the reply as received; empty unless from the line just now
  ReplyForm form;
  std::optional<StatusBits> status;  // only from a reply in the Q1 form
  std::string status_note;           // why there are no flags
  std::vector<SuspectField> suspect;

  bool from_line() const { return source == "line"; }
  bool IsSuspect(std::string_view field) const;
  // The stored row's note: the suspect fields as JSON (SuspectJson); "" for none.
  std::string Note() const;
};

// A record the plug-in published from the reply `line`.
Reading ReadReply(int type_code, const Bytes& record, const std::string& line);

// A record as stored (or restored from the store), with the row's status
// characters and note. False in `note_read` when the note is not one this
// host writes; it then counts for nothing.
Reading ReadStored(int type_code, const Bytes& record, const std::string& source,
                   const std::string& status_bits, const std::string& note,
                   bool* note_read = nullptr);

// The words of a text line after "[line] " (or "[cache] "):
//   input 230.1 V (fault 229.8 V), ..., temperature "--.-" (not a number), mains ok
//   reply not in the Q1 form: 12 fields, no value or flag taken from it: "(..."
// and, for a reply from the line, its status flags or why there are none.
std::string ReadingWords(const Reading& reading);

// JSON members after "record", each with a leading comma: the values (null
// for a suspect one, its text in "suspect"), and, for a reading with a
// reply behind it, "q1_form", the flags and "suspect".
std::string ReadingJsonMembers(const Reading& reading);

// The names of the suspect fields.
std::vector<std::string> SuspectNames(const Reading& reading);

}  // namespace ups_host
