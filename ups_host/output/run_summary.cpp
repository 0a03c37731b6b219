/*
 * Folds a run's records into one RunSummary and words it as a text line or as JSON members. Record
 * takes each published record, NoRecord each poll that gave none, and NoteTest adds to the newest
 * test what the flags cannot tell. The tally remembers the time and flags of the last record from
 * the line, and the next one is measured against them, so records must come in time order.
 */
#include "ups_host/output/run_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ups_host/output/output.h"

namespace ups_host {
namespace {

// NaN stands for "no usable value" and leaves the range as it was: 27.1, NaN, 26.4, 26.9 gives
// first 27.1, last 26.9, min 26.4.
void Take(MinMax& m, float value) {
  if (!std::isfinite(value)) return;
  if (!m.seen) {
    m.seen = true;
    m.first = value;
    m.min = value;
  }
  m.last = value;
  if (value < m.min) m.min = value;
}

std::string Volts(float value) { return ShortestFloat(value) + " V"; }

std::string Plural(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string TestWords(const BatteryTest& t) {
  std::string words = "battery test" + (t.kind.empty() ? "" : " (" + t.kind + ")") +
                      (t.in_progress_at_start ? " in progress at start" : "") + " from " +
                      t.started + ", " + AgeWords(t.duration_s) + ", battery " +
                      Volts(t.battery_start) + " to " + Volts(t.battery_end) + " (min " +
                      Volts(t.battery_min) + "), ";
  // Tested before cancelled, so a test with a cancel noted but its flag still up reads as running;
  // TestOutcomeName keeps the same order.
  if (!t.ended) return words + "still running at the last record";
  if (t.cancelled) return words + "cancelled";
  return words + (t.ended_on_battery_low ? "ended on battery low" : "ended without battery low");
}

std::string JsonMinMax(const MinMax& m, bool with_first_last) {
  if (!m.seen) return "null";
  std::string out = "{";
  if (with_first_last)
    out += "\"first\":" + JsonFloat(m.first) + ",\"last\":" + JsonFloat(m.last) + ",";
  return out + "\"min\":" + JsonFloat(m.min) + "}";
}

std::string JsonSeconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", s);
  return text;
}

}  // namespace

void RunTally::Record(double at_s, const std::string& local_time, const Reading& r) {
  const DecodedRecord* record = r.decoded ? &r.values : nullptr;
  const std::optional<StatusBits>& status = r.status;
  // Returns before last_at_ and last_status_ change, so a cache record neither cuts nor extends a
  // span, and it is not counted as a poll.
  if (!r.from_line()) {
    ++summary_.cache_records;
    return;
  }
  ++summary_.polls;
  ++summary_.line_records;
  if (!status) ++summary_.without_status;
  // The && keeps the counter still for a reply in the Q1 form; an old value of 0 marks the first
  // of the others, whose fault is kept.
  if (!r.form.q1 && summary_.not_q1_form++ == 0) summary_.first_not_q1 = r.form.fault;
  // The time since the previous line record is booked to that record's flags, not to the new ones:
  // on battery at 10 s and clear at 40 s adds 30 s. When the previous record had no flags, the
  // stretch after it counts for neither total.
  if (last_status_ && last_at_) {
    const double step = at_s - *last_at_;
    if (last_status_->on_battery) summary_.on_battery_s += step;
    if (last_status_->battery_low) summary_.battery_low_s += step;
  }
  // An undecoded record or a suspect field becomes NaN, which Take and the test code skip. The
  // calls below still check the pointer themselves, because their argument is evaluated before
  // this body runs.
  const auto reading = [&](const char* field, float value) {
    return record != nullptr && !r.IsSuspect(field) ? value : NAN;
  };
  const float battery = reading("battery_voltage", record ? record->battery_voltage : 0);
  Take(summary_.battery_voltage, battery);
  Take(summary_.input_voltage, reading("input_voltage", record ? record->input_voltage : 0));
  if (status) {
    if (status->test_in_progress && !in_test_) {
      in_test_ = true;
      test_start_ = at_s;
      BatteryTest test;
      test.started = local_time;
      // All three start as NaN when this record has no usable voltage; the first finite reading
      // during the test then fills them.
      test.battery_start = test.battery_end = test.battery_min = battery;
      summary_.tests.push_back(test);
    }
    if (in_test_) {
      BatteryTest& test = summary_.tests.back();
      // Runs for the ending record too, so its time counts: flag up at 100 s and 110 s, gone at
      // 120 s, gives 20 s.
      test.duration_s = at_s - test_start_;
      if (std::isfinite(battery)) {
        if (!std::isfinite(test.battery_start)) test.battery_start = battery;
        // A comparison with NaN is false, so without the isfinite check a NaN minimum would never
        // be replaced.
        if (!std::isfinite(test.battery_min) || battery < test.battery_min)
          test.battery_min = battery;
        test.battery_end = battery;
      }
      // While the test runs this follows the current flag; the ending record can set it but not
      // clear it. Battery low 0, 1, then 0 on the ending record gives true, while 1, 0, then 0
      // gives false.
      test.ended_on_battery_low =
          status->battery_low || (test.ended_on_battery_low && !status->test_in_progress);
      if (!status->test_in_progress) {
        test.ended = true;
        in_test_ = false;
      }
    }
  }
  last_status_ = status;
  last_at_ = at_s;
}

void RunTally::NoRecord(const std::string& cause) {
  ++summary_.polls;
  ++summary_.no_record[cause];
}

// Strictly more than half, in whole numbers: 6 of 10 is most, 5 of 10 is not.
bool MostlyOtherForm(const RunSummary& s) {
  return s.line_records > 0 && 2 * s.not_q1_form > s.line_records;
}

std::string SummaryWords(const RunSummary& s) {
  std::string words = "summary: " + Plural(s.polls, "poll", "polls") + ", " +
                      Plural(s.line_records, "record", "records") + " from the line";
  if (s.cache_records > 0) words += " (and " + std::to_string(s.cache_records) + " from the cache)";
  long long missing = 0;
  std::string causes;
  for (const auto& [cause, count] : s.no_record) {
    missing += count;
    causes += (causes.empty() ? "" : ", ") + cause + " " + std::to_string(count);
  }
  words += missing == 0
               ? ", no poll without a record"
               : ", " + Plural(missing, "poll", "polls") + " without a record (" + causes + ")";
  if (s.without_status > 0) {
    words += ", " + Plural(s.without_status, "record", "records") + " without status flags";
  }
  if (s.not_q1_form > 0) {
    words += ", " + Plural(s.not_q1_form, "reply", "replies") +
             " not in the Q1 form (the first: " + s.first_not_q1 + ")";
    if (MostlyOtherForm(s))
      words +=
          "; most replies are of another form: the unit likely "
          "speaks another dialect, its values are not vouched for";
  }
  words +=
      "; on battery " + AgeWords(s.on_battery_s) + ", battery low " + AgeWords(s.battery_low_s);
  if (s.battery_voltage.seen) {
    words += "; battery " + Volts(s.battery_voltage.first) + " first, " +
             Volts(s.battery_voltage.last) + " last, " + Volts(s.battery_voltage.min) + " min";
  }
  if (s.input_voltage.seen) words += "; input min " + Volts(s.input_voltage.min);
  if (s.tests.empty()) return words + "; no battery test";
  for (const BatteryTest& t : s.tests) words += "; " + TestWords(t);
  return words;
}

std::string TestOutcomeName(const BatteryTest& t) {
  if (!t.ended) return "running at the last record";
  if (t.cancelled) return "cancelled";
  return t.ended_on_battery_low ? "ended on battery low" : "ended";
}

// Record creates the entry, so it must run first for the record that begins a test; with no test
// yet, nothing is kept. Repeated calls only add: an empty kind keeps the earlier one, and a flag
// once set stays set.
void RunTally::NoteTest(const std::string& kind, bool in_progress_at_start, bool cancelled) {
  if (summary_.tests.empty()) return;
  BatteryTest& test = summary_.tests.back();
  if (!kind.empty()) test.kind = kind;
  test.in_progress_at_start = test.in_progress_at_start || in_progress_at_start;
  test.cancelled = test.cancelled || cancelled;
}

// Unlike the text line, zero counts and unseen voltages are written too, as 0 or null, so the
// top-level keys are the same for every summary.
std::string SummaryJsonMembers(const RunSummary& s) {
  std::string out = ",\"polls\":" + std::to_string(s.polls) +
                    ",\"line_records\":" + std::to_string(s.line_records) +
                    ",\"cache_records\":" + std::to_string(s.cache_records) + ",\"no_record\":{";
  bool first = true;
  for (const auto& [cause, count] : s.no_record) {
    out += (first ? "" : ",") + JsonString(cause) + ":" + std::to_string(count);
    first = false;
  }
  out += "},\"without_status\":" + std::to_string(s.without_status) +
         ",\"not_q1_form\":" + std::to_string(s.not_q1_form) +
         ",\"first_not_q1\":" + (s.first_not_q1.empty() ? "null" : JsonString(s.first_not_q1)) +
         ",\"other_dialect\":" + (MostlyOtherForm(s) ? "true" : "false") +
         ",\"on_battery_s\":" + JsonSeconds(s.on_battery_s) +
         ",\"battery_low_s\":" + JsonSeconds(s.battery_low_s) +
         ",\"battery_voltage\":" + JsonMinMax(s.battery_voltage, true) +
         ",\"input_voltage\":" + JsonMinMax(s.input_voltage, false) + ",\"tests\":[";
  for (std::size_t i = 0; i < s.tests.size(); ++i) {
    const BatteryTest& t = s.tests[i];
    if (i > 0) out += ",";
    out += "{\"started\":" + JsonString(t.started) +
           ",\"duration_s\":" + JsonSeconds(t.duration_s) +
           ",\"ended\":" + (t.ended ? "true" : "false") +
           ",\"battery_start\":" + JsonFloat(t.battery_start) +
           ",\"battery_end\":" + JsonFloat(t.battery_end) +
           ",\"battery_min\":" + JsonFloat(t.battery_min) +
           ",\"ended_on_battery_low\":" + (t.ended_on_battery_low ? "true" : "false") +
           ",\"kind\":" + (t.kind.empty() ? std::string("null") : JsonString(t.kind)) +
           ",\"in_progress_at_start\":" + (t.in_progress_at_start ? "true" : "false") +
           ",\"outcome\":" + JsonString(TestOutcomeName(t)) + "}";
  }
  return out + "]";
}

}  // namespace ups_host
