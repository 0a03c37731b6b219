/*
 * Turns a record block and the reply behind it into a Reading, then a Reading into the words and
 * JSON members printed for it. ReadReply judges the raw line with FormOfReply; ReadStored has no
 * line and rebuilds that verdict from the stored note. After either, form.q1 steers the output: in
 * the form, single fields may be suspect and flags may be shown; out of it, the words show the
 * reply's text instead of values, and the JSON gives no mains state.
 */
#include "ups_host/output/reading.h"

#include <algorithm>

#include "ups_host/output/output.h"

namespace ups_host {
namespace {

// The seven value fields come first, so index kValueFields is the status field.
constexpr std::size_t kQ1Fields = 8;
constexpr std::size_t kValueFields = 7;

// The forms of the value fields, in reply order: 'd' a digit, '.' itself.
struct FieldForm {
  const char* name;  // as the record names it
  const char* form;
  const char* other;  // a second form the field may take, or null
};
// The order also gives the index into NotNumbers, which the record formatters read by position,
// and the names must match SuspectField::field. Reordering a row here alone would mark the wrong
// value as not a number.
constexpr FieldForm kForms[kValueFields] = {
    {"input_voltage", "ddd.d", nullptr},  {"input_fault_voltage", "ddd.d", nullptr},
    {"output_voltage", "ddd.d", nullptr}, {"output_load_percent", "ddd", nullptr},
    {"input_frequency", "dd.d", nullptr}, {"battery_voltage", "d.dd", "dd.d"},
    {"temperature", "dd.d", nullptr},
};

// `text` is of `form`, with digits (or, with `dashes`, dashes) where it has d.
bool OfForm(std::string_view text, const char* form, bool dashes) {
  const std::string_view f(form);
  if (text.size() != f.size()) return false;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '.' ? text[i] != '.' : dashes ? text[i] != '-' : (text[i] < '0' || text[i] > '9'))
      return false;
  }
  return true;
}

// Each pass takes the whole field as digits or as dashes, never a mix: for "dd.d", "31.5" and
// "--.-" pass, "-5.0" fails both.
bool InForm(std::string_view text, const FieldForm& f) {
  for (const bool dashes : {false, true}) {
    if (OfForm(text, f.form, dashes) || (f.other != nullptr && OfForm(text, f.other, dashes)))
      return true;
  }
  return false;
}

std::string Plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A reply's text shown in a line: escaped, and cut where it gets long.
constexpr std::size_t kReplyShown = 120;
// The cut is made before escaping, so no escape sequence is split; the limit counts received
// bytes, and the shown text can be longer than 120.
std::string ShownReply(std::string_view text) {
  const std::string shown = EscapeBytes(std::string(text.substr(0, kReplyShown)));
  return text.size() > kReplyShown ? shown + "..." : shown;
}

std::string_view BeforeCarriageReturn(std::string_view line) {
  const auto cr = line.find('\r');
  return cr == std::string_view::npos ? line : line.substr(0, cr);
}

// Per analog field the text of a suspect one (escaped), for the record's words.
NotNumbers NotNumbersOf(const Reading& reading) {
  // The entries point into reading.suspect, so they hold only while that reading lives unchanged.
  // A suspect whose name is not in kForms is passed over.
  NotNumbers out{};
  for (std::size_t s = 0; s < reading.suspect.size(); ++s) {
    for (std::size_t i = 0; i < kValueFields; ++i) {
      if (reading.suspect[s].field == kForms[i].name) out[i] = &reading.suspect[s].text;
    }
  }
  return out;
}

}  // namespace

std::string ReplyForm::Words() const {
  return q1 ? std::string() : "reply not in the Q1 form: " + fault;
}

ReplyForm FormOfReply(std::string_view line) {
  ReplyForm out;
  // ReplyForm starts out as in the form; clearing it here lets each early return report a fault,
  // and only the last line sets it again.
  out.q1 = false;
  line = BeforeCarriageReturn(line);
  if (line.empty()) {
    out.fault = "an empty line";
    return out;
  }
  if (line.front() != '(') {
    out.fault = "no opening parenthesis";
    return out;
  }
  line.remove_prefix(1);
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    // Splitting at every single space makes a doubled or trailing space yield an empty field,
    // which counts: eight good fields and a trailing space are "9 fields".
    const auto space = line.find(' ', start);
    fields.push_back(line.substr(start, space == std::string_view::npos ? space : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (fields.size() != kQ1Fields) {
    out.fault = Plural(fields.size(), "field", "fields");
    return out;
  }
  for (std::size_t i = 0; i < kValueFields; ++i) {
    if (InForm(fields[i], kForms[i])) continue;
    // For battery text "12.5V" this reads: field 6 (battery_voltage) "12.5V" is not of the form
    // d.dd or dd.d.
    out.fault = "field " + std::to_string(i + 1) + " (" + kForms[i].name + ") \"" +
                ShownReply(fields[i]) + "\" is not of the form " + kForms[i].form +
                (kForms[i].other != nullptr ? std::string(" or ") + kForms[i].other : "");
    return out;
  }
  std::string why;
  if (!ParseStatusBits(fields[kValueFields], why)) {
    out.fault =
        "status field \"" + ShownReply(fields[kValueFields]) + "\" is not eight 0/1 characters";
    return out;
  }
  out.q1 = true;
  return out;
}

bool Reading::IsSuspect(std::string_view field) const {
  return std::any_of(suspect.begin(), suspect.end(),
                     [&](const SuspectField& f) { return f.field == field; });
}

std::string Reading::Note() const { return suspect.empty() ? std::string() : SuspectJson(suspect); }

Reading ReadReply(int type_code, const Bytes& record, const std::string& line) {
  Reading r;
  r.type_code = type_code;
  r.record = record;
  r.source = "line";
  r.line = line;
  // The type is compared first, so a block of another type is never decoded, even if its size
  // happens to match.
  r.decoded = type_code == kRecordTypeCode && DecodeRecord(record, r.values);
  r.form = FormOfReply(line);
  if (r.form.q1) {
    r.status = StatusOfReply(line, r.status_note);
  } else {
    r.status_note = r.form.Words();
  }
  // Suspects are worked out against decoded values, so a block that did not decode has none. The
  // form's words are empty for a reply in the form.
  if (r.decoded) r.suspect = SuspectFields(line, r.values, r.form.Words());
  return r;
}

Reading ReadStored(int type_code, const Bytes& record, const std::string& source,
                   const std::string& status_bits, const std::string& note, bool* note_read) {
  Reading r;
  r.type_code = type_code;
  r.record = record;
  r.source = source;
  r.decoded = type_code == kRecordTypeCode && DecodeRecord(record, r.values);
  const auto fields = ParseSuspectJson(note);
  if (note_read != nullptr) *note_read = fields.has_value();
  if (fields) r.suspect = *fields;
  // The first suspect with a shape text carries the verdict on the whole reply; without one the
  // reading keeps the default, in the form.
  for (const SuspectField& f : r.suspect) {
    if (f.shape.empty()) continue;
    r.form.q1 = false;
    // Words() puts this lead in front again, so it is taken off here to keep it from appearing
    // twice. The text must stay the same as in Words().
    const std::string lead = "reply not in the Q1 form: ";
    r.form.fault = f.shape.rfind(lead, 0) == 0 ? f.shape.substr(lead.size()) : f.shape;
    break;
  }
  // A form fault outranks stored status characters: they are then not parsed, and the fault
  // becomes the reason for having no flags.
  if (!r.form.q1) {
    r.status_note = r.form.Words();
  } else if (!status_bits.empty()) {
    r.status = ParseStatusBits(status_bits, r.status_note);
  }
  return r;
}

std::string ReadingWords(const Reading& r) {
  if (!r.decoded) {
    return "record of type " + std::to_string(r.type_code) + ": " + LowerHex(r.record);
  }
  std::string words;
  if (!r.form.q1) {
    // Of the reply itself only its first seven fields are stored.
    std::string text;
    if (!r.line.empty()) {
      text = ShownReply(BeforeCarriageReturn(r.line));
    } else {
      // Without the received line, the reply is pieced together from the suspect fields' texts in
      // stored order, one space apart.
      for (const SuspectField& f : r.suspect) text += (text.empty() ? "" : " ") + f.text;
    }
    words = r.form.Words() + ", no value or flag taken from it: \"" + text + "\"" +
            (r.line.empty() ? " (its first seven fields)" : "");
  } else {
    const NotNumbers not_numbers = NotNumbersOf(r);
    words = HumanRecordWords(r.values, &not_numbers);
  }
  // A reading from the cache or a stored row gets no status words here, even when it holds flags.
  if (r.from_line() && r.form.q1) {
    if (r.status) {
      words += "; status " + r.status->raw + " " + StatusWords(*r.status);
    } else if (!r.status_note.empty()) {
      words += "; no status flags: " + r.status_note;
    }
  }
  return words;
}

std::string ReadingJsonMembers(const Reading& r) {
  if (!r.decoded) return std::string();
  const NotNumbers not_numbers = NotNumbersOf(r);
  // The last argument is mains_known: out of the form, utility_fail becomes null as well.
  std::string out = JsonRecordMembers(r.values, &not_numbers, r.form.q1);
  if (!r.form.q1) out += ",\"q1_form\":false,\"form_note\":" + JsonString(r.form.Words());
  return out;
}

std::vector<std::string> SuspectNames(const Reading& r) {
  std::vector<std::string> names;
  for (const SuspectField& f : r.suspect) names.push_back(f.field);
  return names;
}

}  // namespace ups_host
