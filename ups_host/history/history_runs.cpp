/*
 * Turns a stored bench run into a line of text (RunLine), a JSON object (RunJson) or the data of
 * the HTML report (BuildReport), and finds the run a user asked for (ChooseRun). The summary, the
 * settings and the verdict's detail are stored as JSON text; they are read through Parsed, which
 * gives a null value for text it cannot read, so such a part shows up as absent. BuildReport
 * gathers the run, its verdict, its records and its events from the store, in an order its later
 * steps rely on. Escaping for HTML is left to the code that renders the report.
 */
#include "ups_host/history/history_runs.h"

#include <json/reader.h>
#include <json/value.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>

#include "ups_host/history/history_series.h"
#include "ups_host/output/output.h"
#include "ups_host/output/record_format.h"
#include "ups_host/output/usage_error.h"
#include "ups_host/store/history_time.h"

namespace ups_host {
namespace {

// Gives a null value for empty or malformed text. In JsonCpp a member of a null value is null
// again, a loop over it runs zero times, and it converts to 0, false or an empty string, so
// callers can look up nested members without testing each level.
Json::Value Parsed(const std::string& text) {
  Json::Value value;
  if (text.empty()) return value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // Returns a fresh value, since a failed parse may have left `value` partly filled.
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return Json::Value();
  return value;
}

// Goes through float, so digits beyond a float's precision, about seven, do not show.
std::string Number(double value) { return ShortestFloat(static_cast<float>(value)); }

// A missing or null voltage becomes "-" and not "0 V", which would pass for a reading.
std::string Volts(const Json::Value& v) {
  return v.isNumeric() ? Number(v.asDouble()) + " V" : std::string("-");
}

// The unit in words: its name (maker, model, firmware) and its ratings,
// each empty when it told none.
std::pair<std::string, std::string> IdentityWords(const BenchRun& run) {
  std::string words = ShownText(run.maker);
  if (!run.model.empty()) words += (words.empty() ? "" : " ") + ShownText(run.model);
  // The separators depend on what came before: maker and model are joined by a space and the
  // firmware by a comma, so a missing part leaves no stray separator.
  if (!run.firmware.empty())
    words += (words.empty() ? "" : ", ") + ("firmware " + ShownText(run.firmware));
  // Replaces the name built so far and is not added to it: this text is what the unit told when
  // its reply could not be split into fields.
  if (!run.unit_information.empty()) {
    words = "unit information \"" + ShownText(run.unit_information) +
            "\" (not in the fixed-width form)";
  }
  std::string ratings;
  // Each rating is left out when unset. With 220, 3, 12 and 50 the text becomes "rated 220 V 3 A,
  // battery 12 V, 50 Hz"; with none it stays empty, without the word "rated".
  if (run.rated_voltage) ratings += Number(*run.rated_voltage) + " V";
  if (run.rated_current)
    ratings += (ratings.empty() ? "" : " ") + Number(*run.rated_current) + " A";
  if (run.rated_battery_voltage) {
    ratings +=
        (ratings.empty() ? "" : ", ") + ("battery " + Number(*run.rated_battery_voltage) + " V");
  }
  if (run.rated_frequency)
    ratings += (ratings.empty() ? "" : ", ") + Number(*run.rated_frequency) + " Hz";
  return {words, ratings.empty() ? ratings : "rated " + ratings};
}

// The name and the ratings on one line, with "; " between them only if both are there.
std::string Identity(const BenchRun& run) {
  const auto [words, ratings] = IdentityWords(run);
  const std::string all = words + (words.empty() || ratings.empty() ? "" : "; ") + ratings;
  return all.empty() ? "the unit told no identity" : all;
}

// Text a unit or a run told, escaped as every output writes it.
std::string JsonOptional(const std::string& text) {
  // Empty text means that nothing was told, so it becomes null and not an empty string.
  return text.empty() ? std::string("null") : JsonString(ShownText(text));
}

std::string JsonOptional(const std::optional<double>& value) {
  return value ? JsonFloat(static_cast<float>(*value)) : std::string("null");
}

// "quick, in progress at start, ": what a stored test's kind says; nothing
// for a run of an earlier version, which kept none.
std::string TestKindWords(const Json::Value& t) {
  if (!t["kind"].isString()) return std::string();
  return ShownText(t["kind"].asString()) +
         (t["in_progress_at_start"].asBool() ? ", in progress at start" : "") + ", ";
}

// The summary's figures as rows, in the order the summary line says them.
ReportRows SummaryRows(const Json::Value& s) {
  ReportRows rows;
  if (!s.isObject()) {
    rows.emplace_back("summary", "none stored (the run did not end, or ended by a kill)");
    return rows;
  }
  // A count the summary lacks reads as 0, because the missing member is null.
  rows.emplace_back("polls", std::to_string(s["polls"].asInt64()));
  rows.emplace_back("records from the line", std::to_string(s["line_records"].asInt64()));
  rows.emplace_back("records from the cache", std::to_string(s["cache_records"].asInt64()));
  std::string causes;
  // Member names come sorted, so the causes are listed by name and not by how often they occurred.
  for (const std::string& cause : s["no_record"].getMemberNames()) {
    causes += (causes.empty() ? "" : ", ") + cause + " " +
              std::to_string(s["no_record"][cause].asInt64());
  }
  rows.emplace_back("polls without a record", causes.empty() ? "none" : causes);
  // Written by hosts that check the reply's form.
  if (s["not_q1_form"].isInt64() && s["not_q1_form"].asInt64() > 0) {
    std::string words = std::to_string(s["not_q1_form"].asInt64()) +
                        " (the first: " + s["first_not_q1"].asString() + ")";
    if (s["other_dialect"].asBool()) words += "; the unit likely speaks another dialect";
    rows.emplace_back("replies not in the Q1 form", words);
  }
  rows.emplace_back("on battery", AgeWords(s["on_battery_s"].asDouble()));
  rows.emplace_back("battery low", AgeWords(s["battery_low_s"].asDouble()));
  const Json::Value& b = s["battery_voltage"];
  rows.emplace_back("battery voltage", b.isObject()
                                           ? Volts(b["first"]) + " first, " + Volts(b["last"]) +
                                                 " last, " + Volts(b["min"]) + " min"
                                           : "no reading");
  const Json::Value& in = s["input_voltage"];
  rows.emplace_back("input voltage min", in.isObject() ? Volts(in["min"]) : "no reading");
  const Json::Value& tests = s["tests"];
  // A missing list is null and not an array, and gets the same row as an empty one. The loop below
  // then has nothing to go through.
  if (!tests.isArray() || tests.empty()) rows.emplace_back("battery test", "none");
  for (const Json::Value& t : tests) {
    std::string words = TestKindWords(t) + "from " + t["started"].asString() + ", " +
                        AgeWords(t["duration_s"].asDouble()) + ", battery " +
                        Volts(t["battery_start"]) + " to " + Volts(t["battery_end"]) + " (min " +
                        Volts(t["battery_min"]) + "), ";
    // The order decides. A test that has not ended is described as running whatever else is
    // stored, and a cancelled one stays "cancelled" even if the battery was low when it ended.
    words += !t["ended"].asBool()                     ? "still running at the last record"
             : t["outcome"].asString() == "cancelled" ? "cancelled"
             : t["ended_on_battery_low"].asBool()     ? "ended on battery low"
                                                      : "ended without battery low";
    rows.emplace_back("battery test", words);
  }
  return rows;
}

}  // namespace

// Always gives the run, its port, its times and the unit; counts and tests follow only with a
// readable summary, and the plan only with a verdict.
std::string RunLine(const BenchRun& run, const std::optional<StoredVerdict>& verdict) {
  std::string line = "run " + std::to_string(run.id) + ": ups " + std::to_string(run.device_id) +
                     (run.scenario.empty() ? "" : " (" + run.scenario + ")") + " on " + run.port +
                     ", " + run.start + " to " + (run.end.empty() ? "(no end stored)" : run.end) +
                     "; " + Identity(run);
  const Json::Value s = Parsed(run.summary);
  if (s.isObject()) {
    line += "; " + std::to_string(s["polls"].asInt64()) + " polls, " +
            std::to_string(s["line_records"].asInt64()) + " records from the line";
    // Each battery test: its kind and how it ended, as the run stored them.
    std::string tests;
    for (const Json::Value& t : s["tests"]) {
      // A stored outcome is preferred, as in "quick cancelled". Without one the words fall back on
      // whether the test ended.
      tests +=
          (tests.empty() ? "" : ", ") +
          (t["kind"].isString() ? ShownText(t["kind"].asString()) : std::string("kind not kept")) +
          (t["in_progress_at_start"].asBool() ? " (in progress at start)" : "") + " " +
          (t["outcome"].isString() ? ShownText(t["outcome"].asString())
           : t["ended"].asBool()   ? std::string("ended")
                                   : std::string("running at the last record"));
    }
    if (!tests.empty()) line += "; battery tests: " + tests;
  }
  if (verdict) {
    std::string failed, unmeasured;
    for (const StoredCriterion& c : verdict->criteria) {
      if (c.result == "pass") continue;
      // Picks the list by reference, so one append serves both. A result that is neither "pass"
      // nor "fail" counts as not measured.
      std::string& list = c.result == "fail" ? failed : unmeasured;
      list += (list.empty() ? "" : ", ") + c.name;
    }
    line += "; plan \"" + verdict->plan_name + "\": " + verdict->verdict;
    if (!failed.empty()) line += " (failed: " + failed + ")";
    if (!unmeasured.empty()) line += " (not measured: " + unmeasured + ")";
  }
  return line;
}

std::string RunJson(const BenchRun& run, const std::optional<StoredVerdict>& verdict) {
  const Json::Value s = Parsed(run.summary);
  // The summary and the verdict's detail are JSON already and are inserted as stored, without
  // quoting. Each is parsed first only to make sure that it is an object; broken text would spoil
  // the whole line, so null takes its place. The key "battery_voltage" holds the rated voltage
  // here, not a reading.
  return "{\"run\":" + std::to_string(run.id) + ",\"data_id\":" + std::to_string(run.device_id) +
         ",\"port\":" + JsonString(run.port) + ",\"scenario\":" + JsonOptional(run.scenario) +
         ",\"start\":" + JsonString(run.start) + ",\"end\":" + JsonOptional(run.end) +
         ",\"maker\":" + JsonOptional(run.maker) + ",\"model\":" + JsonOptional(run.model) +
         ",\"firmware\":" + JsonOptional(run.firmware) +
         ",\"unit_information\":" + JsonOptional(run.unit_information) +
         ",\"rated_voltage\":" + JsonOptional(run.rated_voltage) +
         ",\"rated_current\":" + JsonOptional(run.rated_current) +
         ",\"battery_voltage\":" + JsonOptional(run.rated_battery_voltage) +
         ",\"rated_frequency\":" + JsonOptional(run.rated_frequency) +
         ",\"summary\":" + (s.isObject() ? run.summary : std::string("null")) + ",\"verdict\":" +
         (verdict && Parsed(verdict->detail).isObject() ? verdict->detail : std::string("null")) +
         "}";
}

// No value means that no single run was chosen, for an empty choice as well as for "all"; the
// caller tells these two apart. A choice that cannot be met throws UsageError, with a message that
// names the option.
std::optional<BenchRun> ChooseRun(HistoryStore& store, const std::string& choice,
                                  const std::optional<std::uint32_t>& data_id) {
  if (choice.empty() || choice == "all") return std::nullopt;
  if (choice == "last") {
    // With a data id, "last" is the last run of that ups and not of the whole store. Taking the
    // back relies on the store listing its runs oldest first.
    const std::vector<BenchRun> runs = store.Runs(data_id);
    if (runs.empty()) {
      throw UsageError("--run last: " + store.path() + " holds no bench run" +
                       (data_id ? " of ups " + std::to_string(*data_id) : std::string()));
    }
    return runs.back();
  }
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const long long id = std::strtoll(choice.c_str(), &end, 10);
  // strtoll alone would accept " 5", "+5" and "5x"; the digit test refuses these. errno catches a
  // number too large for long long, and the last test refuses 0.
  if (choice.find_first_not_of("0123456789") != std::string::npos || errno != 0 || id <= 0) {
    throw UsageError("--run " + choice + ": not a run number, last or all");
  }
  std::optional<BenchRun> run = store.Run(id);
  if (!run) throw UsageError("--run " + choice + ": no such run in " + store.path());
  // A run of another ups is an error, because ignoring either option would show something the user
  // did not ask for.
  if (data_id && run->device_id != *data_id) {
    throw UsageError("--run " + choice + " is of ups " + std::to_string(run->device_id) +
                     ", not of ups " + std::to_string(*data_id));
  }
  return run;
}

// Counts the "no record" events from one time to the other, both included. Times are compared as
// text, which works because year to second are written with fixed widths, largest unit first.
// Three events "silent" and one "port lost" give "port lost 1 poll, silent 3 polls", sorted by
// cause.
std::string GapCause(const std::vector<StoredEvent>& events, const std::string& from,
                     const std::string& to) {
  std::map<std::string, long long> causes;
  for (const StoredEvent& e : events) {
    if (e.kind == "no record" && e.time >= from && e.time <= to) ++causes[e.detail];
  }
  // With no failed poll stored for the stretch, the gap is put down to polling itself having
  // stopped.
  if (causes.empty()) return "no polls";
  std::string words;
  for (const auto& [cause, count] : causes) {
    words += (words.empty() ? "" : ", ") + ShownText(cause) + " " + std::to_string(count) +
             (count == 1 ? " poll" : " polls");
  }
  return words;
}

// Fills the ReportData that RenderReport draws. The records must be read before the gaps are
// named, since a gap's cause is looked up by the times of the records around it.
ReportData BuildReport(HistoryStore& store, const BenchRun& run) {
  ReportData r;
  r.data_id = run.device_id;
  r.label = run.scenario.empty() ? run.port : run.scenario;
  r.run = {{"run", std::to_string(run.id)},
           {"data id", std::to_string(run.device_id)},
           {"port", run.port}};
  if (!run.scenario.empty()) r.run.emplace_back("scenario", run.scenario + " (simulated)");
  r.run.emplace_back("start", run.start);
  r.run.emplace_back("end", run.end.empty() ? "not stored (the run was killed)" : run.end);
  // Pointers into `run`, used only within this call, so no text is copied for the table. Empty
  // texts get no row; if all of them and the ratings are missing, `identity` stays empty and the
  // page says so.
  const std::pair<const char*, const std::string*> texts[] = {
      {"maker", &run.maker},
      {"model", &run.model},
      {"firmware", &run.firmware},
      {"unit information (not in the fixed-width form)", &run.unit_information}};
  for (const auto& [name, text] : texts) {
    if (!text->empty()) r.identity.emplace_back(name, ShownText(*text));
  }
  const std::tuple<const char*, const std::optional<double>*, const char*> ratings[] = {
      {"rated voltage", &run.rated_voltage, " V"},
      {"rated current", &run.rated_current, " A"},
      {"rated battery voltage", &run.rated_battery_voltage, " V"},
      {"rated frequency", &run.rated_frequency, " Hz"}};
  for (const auto& [name, value, unit] : ratings) {
    // The first star follows the pointer and the second takes the value out of the optional, which
    // the test before has shown to be set.
    if (*value) r.identity.emplace_back(name, Number(**value) + unit);
  }
  r.summary = SummaryRows(Parsed(run.summary));
  r.verdict = store.Verdict(run.id);
  r.ratings = {run.rated_voltage, run.rated_battery_voltage, run.rated_frequency};
  // Titled by the unit: its name and firmware, and under it its ratings
  // and where it was benched.
  const auto [name, rated] = IdentityWords(run);
  // May be empty; RenderReport then makes a title from the label.
  r.title = name;
  r.subtitle = (rated.empty() ? "" : rated + "; ") + "port " + run.port +
               (run.scenario.empty() ? "" : " (simulated: " + run.scenario + ")") + "; ups " +
               std::to_string(run.device_id) + ", run " + std::to_string(run.id);
  // Appends the plan's steps and limits. The settings' limits are put in front of them at the end.
  if (r.verdict) ReadPlan(*r.verdict, r.steps, r.limits);

  HistoryFilter filter;
  filter.run_id = run.id;
  filter.data_id = run.device_id;
  // The times as stored, one a record, because GapCause compares text and the series holds
  // seconds.
  std::vector<std::string> times;
  // The callback adds one entry a record to `restored` and `times`. Both are matched to the series
  // by position, so it must not skip a row: a missing entry would shift the hollow marks and the
  // gap times after it.
  r.series = ReadSeries(store, filter, ReportFields(), kReportPlotColumns, true,
                        [&](const StoredRecord& row) {
                          r.restored.push_back(row.source == "cache");
                          times.push_back(row.time);
                        });

  const std::vector<StoredEvent> events = store.Events(run.id);
  for (std::size_t after : r.series.gap_after) {
    // A gap is kept only if a record follows it, since both ends are needed to look up its cause.
    if (after + 1 < times.size()) {
      r.gaps.push_back({after, GapCause(events, times[after], times[after + 1])});
    }
  }
  for (const StoredEvent& e : events) {
    // Failed polls are told through the gaps' causes; listed one by one they would swamp the
    // events.
    if (e.kind != "no record") {
      r.events.push_back({e.time, ShownText(e.kind), ShownText(e.detail)});
    }
  }
  const std::vector<ChartLimit> settings = RunLimits(run);
  // Inserted at the front, so the settings' limits come before the plan's whatever order they were
  // read in.
  r.limits.insert(r.limits.begin(), settings.begin(), settings.end());
  return r;
}

// Appends to both lists without clearing them. The steps are read first, because a criterion names
// its steps and takes its time spans from them. Detail that cannot be parsed adds nothing.
void ReadPlan(const StoredVerdict& stored, std::vector<ChartStep>& steps,
              std::vector<ChartLimit>& limits) {
  const Json::Value verdict = Parsed(stored.detail);
  // Start and end by step name. If two steps share a name, the later one's span replaces the
  // earlier one's.
  std::map<std::string, std::pair<std::time_t, std::time_t>> spans;
  for (const Json::Value& step : verdict["steps"]) {
    ReportStep s;
    s.name = ShownText(step["name"].asString());
    s.kind = ShownText(step["kind"].asString());
    s.result = ShownText(step["result"].asString());
    s.words = ShownText(step["words"].asString());
    s.start = step["start"].asString();
    s.end = step["end"].asString();
    const auto start = StoredTimeSeconds(s.start);
    const auto end = StoredTimeSeconds(s.end);
    // Such a step loses its times but stays in the list, so the numbering by position still holds.
    // It gets no span, and a criterion cannot be drawn over it.
    if (!start || !end || *end < *start) {
      s.start.clear();  // no time the charts can place
      s.end.clear();
    } else {
      // Keyed by the name as stored and not by its shown form, because the criteria refer to steps
      // by the stored name.
      spans[step["name"].asString()] = {*start, *end};
    }
    steps.push_back(s);
  }
  for (const Json::Value& c : verdict["criteria"]) {
    // A criterion that names no field belongs to no chart and is left to the verdict's table.
    if (!c["field"].isString()) continue;
    ChartLimit limit;
    limit.field = c["field"].asString();
    limit.criterion = ShownText(c["name"].asString());
    for (const Json::Value& step : c["steps"]) {
      const auto span = spans.find(step.asString());
      if (span != spans.end()) limit.spans.push_back(span->second);
    }
    // A criterion of steps none of which ran is drawn nowhere.
    if (limit.spans.empty()) continue;
    // One criterion gives up to two limits with the same field, name and spans. With a low of 10.5
    // and no high, one limit is added.
    for (const char* which : {"low", "high"}) {
      if (!c[which].isNumeric()) continue;
      limit.which = which;
      limit.value = c[which].asDouble();
      limits.push_back(limit);
    }
  }
}

std::vector<ChartLimit> RunLimits(const BenchRun& run) {
  std::vector<ChartLimit> out;
  // Held by value, as the parsed document is a temporary that is gone after this statement.
  const Json::Value limits = Parsed(run.settings)["limitSetting"];
  if (limits.isObject()) {
    for (const std::string& field : limits.getMemberNames()) {
      for (const char* which : {"low", "high"}) {
        const Json::Value& v = limits[field][which];
        // Sets the field, the side and the value only. Without a criterion the report takes it for
        // a limit of the settings.
        if (v.isNumeric()) out.push_back({field, which, v.asDouble()});
      }
    }
  }
  return out;
}

}  // namespace ups_host
