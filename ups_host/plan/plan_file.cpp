/*
 * Turns the TOML text of an acceptance plan into a checked Plan, or throws a UsageError saying
 * where the fault is and what was expected instead. LoadPlan reads the file and hands its text to
 * ParsePlan, which wraps the top table and then each [[step]] and [[criterion]] table in a Table
 * and lets ReadStep and ReadCriterion take the keys out. Steps must be read before criteria,
 * because a criterion names steps and is checked against their kinds. The first fault ends the
 * reading, so a Plan that is returned has passed all the checks here. The functions that put kinds
 * and durations into words for other code are here too.
 */
#include "ups_host/plan/plan_file.h"

#include <sys/stat.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "ups_host/output/output.h"
#include "ups_host/output/usage_error.h"

namespace ups_host {
namespace {

// A plan is a page of text; anything larger is not one.
constexpr std::size_t kMostPlanBytes = 1 << 20;
// A week is 604800 s, so "168h" is still accepted and "169h" is not.
constexpr double kMostPlanSeconds = 7 * 24 * 3600;

// Where a fault is, as the message gives it.
struct Place {
  std::string file;
  // Lines and columns count from 1; 0 means the place is not known, and Refuse then names the file
  // alone.
  int line = 0;
  int column = 0;
};

// Gives messages such as "plan room.toml:12:1: step 2: ...". It must not return: callers
// dereference an optional or a node right after the check that ends here, with no else branch.
[[noreturn]] void Refuse(const Place& at, const std::string& what) {
  std::string where = at.file;
  if (at.line > 0) where += ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
  throw UsageError("plan " + where + ": " + what);
}

Place PlaceOf(const std::string& file, const toml::source_region& source) {
  return Place{file, static_cast<int>(source.begin.line), static_cast<int>(source.begin.column)};
}

// A text of the file as a message quotes it: control bytes and anything
// not ASCII escaped, so that a key or value never reaches a terminal raw.
std::string Quoted(const std::string& text) { return "\"" + EscapeBytes(text) + "\""; }

// Joins the names as a sentence would: one name stands alone, two give "a" or "b", three give "a",
// "b" or "c". An empty list gives an empty text.
std::string OneOf(const std::vector<std::string>& names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + Quoted(names[i]);
  }
  return list;
}

// The type of a node in the words of a message.
std::string KindOf(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "a whole number";
    case toml::node_type::floating_point:
      return "a number";
    case toml::node_type::boolean:
      return "true or false";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    // toml++ has separate types for a date, a time and both together; a plan takes none of them,
    // so one wording serves for all.
    default:
      return "a date or time";
  }
}

// Text shown on a terminal and stored: no control characters in it.
bool PrintableText(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Tab and newline are refused as well, which keeps every accepted text on one line.
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      // Only this range after C2 is refused: the degree sign, C2 B0, passes, while C2 85 does not.
      // Other bytes from 0x80 up pass unchecked.
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

// One table of the file ([[step]], [[criterion]] or the top) and the keys it
// may have; each key is taken once and checked as it is taken.
class Table {
 public:
  Table(const toml::table& table, std::string file, std::string what)
      : table_(table), file_(std::move(file)), what_(std::move(what)) {}

  Place place() const { return PlaceOf(file_, table_.source()); }
  const std::string& what() const { return what_; }
  [[noreturn]] void Fault(const toml::node& node, const std::string& words) const {
    Refuse(PlaceOf(file_, node.source()), what_ + ": " + words);
  }

  // Refuses a key the table has that is not in `allowed`.
  void OnlyKeys(const std::vector<std::string>& allowed) const {
    // The readers call this before they take the other keys, so a misspelt "limt" is reported as
    // an unknown key and not as a missing "limit".
    for (const auto& [key, value] : table_) {
      const std::string name(key.str());
      if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) continue;
      Refuse(PlaceOf(file_, key.source()),
             what_ + ": unknown key " + Quoted(name) + "; expected " + OneOf(allowed));
    }
  }

  const toml::node* Find(const std::string& key) const { return table_.get(key); }

  // An absent key has no node to point at, so the message gives the place of the whole table.
  [[noreturn]] void Missing(const std::string& key, const std::string& expected) const {
    Refuse(place(), what_ + ": no " + Quoted(key) + " given; expected " + expected);
  }

  // Returns nothing only when the key is absent; a value of the wrong type, an empty one or one
  // with a control character is refused. Callers can therefore take an empty result to mean "not
  // given" and apply their default or call Missing.
  std::optional<std::string> Text(const std::string& key, const std::string& expected) const {
    const toml::node* node = Find(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_string()) {
      Fault(*node, Quoted(key) + " is " + KindOf(*node) + "; expected " + expected);
    }
    const std::string text = node->as_string()->get();
    if (text.empty()) Fault(*node, Quoted(key) + " is empty; expected " + expected);
    if (!PrintableText(text)) {
      Fault(*node, Quoted(key) + " holds a control character; expected " + expected);
    }
    return text;
  }

  // The key is required, and the result is one of `names`. ReadStep and ReadCriterion rely on that
  // when they look the result up with at(), which would throw on an unknown name.
  std::string Choice(const std::string& key, const std::vector<std::string>& names) const {
    const auto text = Text(key, OneOf(names));
    if (!text) Missing(key, OneOf(names));
    if (std::find(names.begin(), names.end(), *text) == names.end()) {
      Fault(*Find(key), Quoted(key) + " is " + Quoted(*text) + "; expected " + OneOf(names));
    }
    return *text;
  }

  // A number (whole or not) above `low` (or at it, with `low_included`)
  // and at most `high`.
  std::optional<double> Number(const std::string& key, double low, double high,
                               const std::string& unit, bool low_included = false) const {
    const toml::node* node = Find(key);
    if (node == nullptr) return std::nullopt;
    // A stream writes 0.5 as "0.5" where std::to_string would give "0.500000". For low 0, high 100
    // and unit "%" the text is "a number above 0 and at most 100 %"; with `low_included`, -50 and
    // 150 give "a number from -50 to 150 °C".
    std::ostringstream range;
    range << "a number " << (low_included ? "from " : "above ") << low
          << (low_included ? " to " : " and at most ") << high << (unit.empty() ? "" : " " + unit);
    double value = 0;
    if (node->is_integer()) {
      // Whole numbers are taken too, so that 230 and 230.0 mean the same in a plan.
      value = static_cast<double>(node->as_integer()->get());
    } else if (node->is_floating_point()) {
      value = node->as_floating_point()->get();
    } else {
      Fault(*node, Quoted(key) + " is " + KindOf(*node) + "; expected " + range.str());
    }
    // TOML allows nan and inf as numbers. The finite check is what stops nan, since every
    // comparison with it is false and it would otherwise pass as within the range.
    if (!std::isfinite(value) || value > high || value < low || (!low_included && value == low)) {
      std::ostringstream shown;
      shown << value;
      Fault(*node, Quoted(key) + " is " + shown.str() + "; expected " + range.str());
    }
    return value;
  }

  // Both limits are included. Only a TOML integer will do: 10.0 is refused by its type, although
  // its value is whole.
  std::optional<long long> Whole(const std::string& key, long long low, long long high) const {
    const toml::node* node = Find(key);
    if (node == nullptr) return std::nullopt;
    const std::string range =
        "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    if (!node->is_integer())
      Fault(*node, Quoted(key) + " is " + KindOf(*node) + "; expected " + range);
    const long long value = node->as_integer()->get();
    if (value < low || value > high) {
      Fault(*node, Quoted(key) + " is " + std::to_string(value) + "; expected " + range);
    }
    return value;
  }

  // The value has to be a string with its unit; a bare 90 is a TOML integer and is refused by
  // Text. A duration that is returned is above 0, so callers may use 0 to stand for an absent key.
  std::optional<double> Duration(const std::string& key) const {
    const std::string expected =
        "a duration such as \"45s\", \"2m\" or \"1.5h\" (above 0, at most a week)";
    const auto text = Text(key, expected);
    if (!text) return std::nullopt;
    const auto seconds = ParsePlanDuration(*text);
    if (!seconds)
      Fault(*Find(key), Quoted(key) + " is " + Quoted(*text) + "; expected " + expected);
    return seconds;
  }

  // An array of step names.
  std::optional<std::vector<std::string>> Names(const std::string& key) const {
    const toml::node* node = Find(key);
    if (node == nullptr) return std::nullopt;
    const std::string expected = "an array of step names, such as [\"settle\", \"until-low\"]";
    if (!node->is_array())
      Fault(*node, Quoted(key) + " is " + KindOf(*node) + "; expected " + expected);
    std::vector<std::string> names;
    for (const toml::node& item : *node->as_array()) {
      if (!item.is_string())
        Fault(item, "an item of " + Quoted(key) + " is " + KindOf(item) + "; expected " + expected);
      // The items skip the checks that Text makes. ReadCriterion accepts a name only when it
      // equals that of a step already read, and those names did pass through Text.
      names.push_back(item.as_string()->get());
    }
    // An empty array cannot be let through, because an empty step list in a PlanCriterion means
    // every step.
    if (names.empty()) Fault(*node, Quoted(key) + " is empty; expected " + expected);
    return names;
  }

 private:
  // A reference, not a copy: the parsed table must outlive this object. In ParsePlan both point
  // into `top`, which lives until the plan is complete.
  const toml::table& table_;
  std::string file_;
  std::string what_;
};

// The words a plan may use for a step's kind. StepKindName holds the same words in its switch, so
// a new kind has to be added in both places; one missing here would be refused by Choice.
const std::map<std::string, StepKind> kStepKinds = {
    {"settle", StepKind::kSettle},        {"quick-test", StepKind::kQuickTest},
    {"timed-test", StepKind::kTimedTest}, {"until-low", StepKind::kUntilLow},
    {"prompt", StepKind::kPrompt},        {"recharge", StepKind::kRecharge}};

// Used in both directions: ReadCriterion looks a kind up by its name, and CriterionKindName
// searches for the name of a kind.
const std::map<std::string, CriterionKind> kCriterionKinds = {
    {"output-voltage", CriterionKind::kOutputVoltage},
    {"input-frequency", CriterionKind::kInputFrequency},
    {"load", CriterionKind::kLoad},
    {"battery-after-quick-test", CriterionKind::kBatteryAfterQuickTest},
    {"runtime", CriterionKind::kRuntime},
    {"temperature", CriterionKind::kTemperature},
    {"no-fault", CriterionKind::kNoFault},
    {"line-records", CriterionKind::kLineRecords}};

template <typename Kind>
std::vector<std::string> KindNames(const std::map<std::string, Kind>& kinds) {
  std::vector<std::string> names;
  // The map is sorted by its keys, so messages list the kinds alphabetically and not in the order
  // of the enum.
  for (const auto& entry : kinds) names.push_back(entry.first);
  return names;
}

// Quick tests take seconds; the unit's flags show one over well within this.
constexpr double kQuickTestLimit = 120;
// A timed test may end this much after its minutes (the flags of a poll).
constexpr double kTimedTestSlack = 120;

// The kind is read first because it decides which other keys are allowed: "level" is accepted in a
// recharge step and refused as unknown in a settle step. Each kind also sets `limit_s`, from the
// file, from a default or from the step's duration.
PlanStep ReadStep(const Table& t) {
  PlanStep step;
  const std::string kind_name = t.Choice("kind", KindNames(kStepKinds));
  step.kind = kStepKinds.at(kind_name);
  std::vector<std::string> keys = {"kind", "name"};
  switch (step.kind) {
    case StepKind::kSettle:
      keys.insert(keys.end(), {"duration"});
      t.OnlyKeys(keys);
      // Duration never returns 0, so 0 here can only mean that the key is absent. The same test is
      // used below for the other required durations and for numbers whose range starts above 0.
      step.duration_s = t.Duration("duration").value_or(0);
      if (step.duration_s == 0)
        t.Missing("duration", "how long the unit stays on line, e.g. \"1m\"");
      // A settle step takes no "limit" of its own; it lasts exactly its duration.
      step.limit_s = step.duration_s;
      break;
    case StepKind::kQuickTest:
      keys.insert(keys.end(), {"limit", "start_within"});
      t.OnlyKeys(keys);
      step.limit_s = t.Duration("limit").value_or(kQuickTestLimit);
      break;
    case StepKind::kTimedTest: {
      keys.insert(keys.end(), {"minutes", "limit", "start_within"});
      t.OnlyKeys(keys);
      const auto minutes = t.Whole("minutes", 1, 99);
      if (!minutes) t.Missing("minutes", "a whole number from 1 to 99");
      step.minutes = static_cast<unsigned>(*minutes);
      // With minutes = 10 the default limit is 10 * 60 + 120 = 720 s.
      step.limit_s = t.Duration("limit").value_or(*minutes * 60 + kTimedTestSlack);
      // For 10 minutes a limit of "10m" is refused and "601s" is accepted. The default is longer
      // than the test by the slack, so this is true only for a limit the file gave, and
      // Find("limit") cannot be null here.
      if (step.limit_s <= *minutes * 60.0) {
        t.Fault(*t.Find("limit"), "\"limit\" is not longer than the test's " +
                                      std::to_string(*minutes) + " minutes; expected a longer one");
      }
      break;
    }
    case StepKind::kUntilLow:
      keys.insert(keys.end(), {"limit", "start_within"});
      t.OnlyKeys(keys);
      step.limit_s = t.Duration("limit").value_or(0);
      if (step.limit_s == 0) t.Missing("limit", "the longest the test may run, e.g. \"45m\"");
      break;
    case StepKind::kPrompt: {
      keys.insert(keys.end(), {"text", "until", "limit"});
      t.OnlyKeys(keys);
      const auto text = t.Text("text", "what the technician is asked to do");
      if (!text)
        t.Missing("text", "what the technician is asked to do, e.g. \"remove the mains plug\"");
      step.text = *text;
      // Choice lets only these two texts through, so anything other than "on battery" is "back on
      // line".
      step.until = t.Choice("until", {"on battery", "back on line"}) == "on battery"
                       ? PromptFlags::kOnBattery
                       : PromptFlags::kBackOnLine;
      step.limit_s = t.Duration("limit").value_or(0);
      if (step.limit_s == 0) t.Missing("limit", "the longest the prompt waits, e.g. \"5m\"");
      break;
    }
    case StepKind::kRecharge:
      keys.insert(keys.end(), {"duration", "level"});
      t.OnlyKeys(keys);
      step.duration_s = t.Duration("duration").value_or(0);
      if (step.duration_s == 0)
        t.Missing("duration", "the longest the recharge waits, e.g. \"2h\"");
      // Optional: without the key `level_v` stays empty, and "duration" alone bounds the step.
      step.level_v = t.Number("level", 0, 1000, "V");
      step.limit_s = step.duration_s;
      break;
  }
  if (step.kind == StepKind::kQuickTest || step.kind == StepKind::kTimedTest ||
      step.kind == StepKind::kUntilLow) {
    step.start_within_s = t.Duration("start_within").value_or(step.start_within_s);
    if (step.start_within_s > step.limit_s) {
      t.Fault(*t.Find("start_within"),
              "\"start_within\" is longer than the step's limit; expected a shorter one");
    }
  }
  // The kind is the default name, so a plan with two quick tests has to name at least one of them;
  // ParsePlan refuses the second "quick-test" otherwise.
  step.name = t.Text("name", "a name for the step, e.g. \"baseline\"").value_or(kind_name);
  const Place at = t.place();
  step.line = at.line;
  step.column = at.column;
  return step;
}

// Which step kinds a criterion's readings may come from; empty: any.
std::vector<StepKind> StepsFor(CriterionKind kind) {
  switch (kind) {
    case CriterionKind::kBatteryAfterQuickTest:
      return {StepKind::kQuickTest};
    case CriterionKind::kRuntime:
      return {StepKind::kUntilLow, StepKind::kTimedTest};
    default:
      return {};
  }
}

// `steps` must hold all the plan's steps, already checked, since the names and kinds in it decide
// what the criterion may refer to. As in ReadStep, the kind is read first and selects the allowed
// keys.
PlanCriterion ReadCriterion(const Table& t, const std::vector<PlanStep>& steps) {
  PlanCriterion c;
  const std::string kind_name = t.Choice("kind", KindNames(kCriterionKinds));
  c.kind = kCriterionKinds.at(kind_name);
  std::vector<std::string> keys = {"kind", "name", "steps"};
  std::string name = kind_name;
  switch (c.kind) {
    case CriterionKind::kOutputVoltage:
      keys.insert(keys.end(), {"on", "within_percent", "nominal"});
      t.OnlyKeys(keys);
      c.on = t.Choice("on", {"line", "battery"}) == "line" ? Supply::kLine : Supply::kBattery;
      // The supply becomes part of the default name, so a plan can hold one output-voltage
      // criterion on line and one on battery without naming either.
      name += c.on == Supply::kLine ? " on line" : " on battery";
      c.within_percent = t.Number("within_percent", 0, 100, "%").value_or(0);
      if (c.within_percent == 0) t.Missing("within_percent", "a number above 0 and at most 100 %");
      // Left empty when the file gives none, unlike the required percentage above, so that later
      // code can tell a given nominal from an absent one.
      c.nominal = t.Number("nominal", 0, 1000, "V");
      break;
    case CriterionKind::kInputFrequency:
      keys.insert(keys.end(), {"within_percent", "nominal"});
      t.OnlyKeys(keys);
      c.within_percent = t.Number("within_percent", 0, 100, "%").value_or(0);
      if (c.within_percent == 0) t.Missing("within_percent", "a number above 0 and at most 100 %");
      c.nominal = t.Number("nominal", 0, 1000, "Hz");
      break;
    case CriterionKind::kLoad:
      keys.insert(keys.end(), {"at_most_percent"});
      t.OnlyKeys(keys);
      c.at_most = t.Number("at_most_percent", 0, 200, "%").value_or(0);
      if (c.at_most == 0) t.Missing("at_most_percent", "a number above 0 and at most 200 %");
      break;
    case CriterionKind::kBatteryAfterQuickTest:
      keys.insert(keys.end(), {"at_least_volts", "cells"});
      t.OnlyKeys(keys);
      c.at_least = t.Number("at_least_volts", 0, 1000, "V").value_or(0);
      if (c.at_least == 0) t.Missing("at_least_volts", "a number above 0 and at most 1000 V");
      // The file cannot write 0, as the range starts at 1; 0 therefore means "not given", which
      // has the reading compared as sent and not per cell.
      c.cells = static_cast<int>(t.Whole("cells", 1, 1000).value_or(0));
      break;
    case CriterionKind::kRuntime:
      keys.insert(keys.end(), {"at_least"});
      t.OnlyKeys(keys);
      c.at_least_s = t.Duration("at_least").value_or(0);
      if (c.at_least_s == 0) t.Missing("at_least", "a duration such as \"20m\"");
      break;
    case CriterionKind::kTemperature:
      keys.insert(keys.end(), {"at_most_celsius"});
      t.OnlyKeys(keys);
      {
        const auto most = t.Number("at_most_celsius", -50, 150, "°C", true);
        // 0 °C is a valid limit here, so an absent key is told by the empty optional and not by
        // comparing with 0 as for the other kinds.
        if (!most) t.Missing("at_most_celsius", "a number from -50 to 150 °C");
        c.at_most = *most;
      }
      break;
    case CriterionKind::kNoFault:
      t.OnlyKeys(keys);
      break;
    case CriterionKind::kLineRecords:
      keys.insert(keys.end(), {"at_least_percent"});
      t.OnlyKeys(keys);
      c.at_least = t.Number("at_least_percent", 0, 100, "%").value_or(0);
      if (c.at_least == 0) t.Missing("at_least_percent", "a number above 0 and at most 100 %");
      break;
  }
  c.name = t.Text("name", "a name for the criterion").value_or(name);
  const std::vector<StepKind> fit = StepsFor(c.kind);
  if (const auto names = t.Names("steps")) {
    for (const std::string& step_name : *names) {
      const auto step = std::find_if(steps.begin(), steps.end(),
                                     [&](const PlanStep& s) { return s.name == step_name; });
      std::vector<std::string> known;
      for (const PlanStep& s : steps) known.push_back(s.name);
      if (step == steps.end()) {
        t.Fault(*t.Find("steps"),
                "no step is named " + Quoted(step_name) + "; expected " + OneOf(known));
      }
      // An empty `fit` means that the kind takes readings from any step. Otherwise a named step of
      // the wrong kind is refused: a runtime criterion cannot name a settle step.
      if (!fit.empty() && std::find(fit.begin(), fit.end(), step->kind) == fit.end()) {
        std::vector<std::string> kinds;
        for (StepKind k : fit) kinds.push_back(StepKindName(k));
        t.Fault(*t.Find("steps"), "step " + Quoted(step_name) + " is a " +
                                      StepKindName(step->kind) + " step; expected a step of kind " +
                                      OneOf(kinds));
      }
      c.steps.push_back(step_name);
    }
  } else if (!fit.empty()) {
    // Without "steps", a criterion tied to certain kinds takes all steps of those kinds in plan
    // order; a runtime criterion gets each until-low and timed-test step. For the other criteria
    // the list stays empty, which stands for every step.
    for (const PlanStep& s : steps) {
      if (std::find(fit.begin(), fit.end(), s.kind) != fit.end()) c.steps.push_back(s.name);
    }
    // The list must not stay empty here, or the criterion would count as covering every step,
    // including kinds it cannot be measured on.
    if (c.steps.empty()) {
      std::vector<std::string> kinds;
      for (StepKind k : fit) kinds.push_back(StepKindName(k));
      Refuse(t.place(), t.what() + ": the plan has no step of kind " + OneOf(kinds) +
                            " for it to be measured on");
    }
  }
  const Place at = t.place();
  c.line = at.line;
  c.column = at.column;
  return c;
}

// Every [[step]] or [[criterion]] table of the file.
std::vector<const toml::table*> Tables(const toml::table& top, const std::string& file,
                                       const std::string& key) {
  std::vector<const toml::table*> tables;
  const toml::node* node = top.get(key);
  if (node == nullptr) {
    Refuse(Place{file, 1, 1}, "no [[" + key + "]] given; expected at least one");
  }
  if (!node->is_array_of_tables()) {
    Refuse(PlaceOf(file, node->source()),
           Quoted(key) + " is " + KindOf(*node) + "; expected [[" + key + "]] tables");
  }
  // as_table() cannot give null, because the check above has established that every item is a
  // table. The pointers lead into `top` and are valid only as long as it is.
  for (const toml::node& item : *node->as_array()) tables.push_back(item.as_table());
  if (tables.empty())
    Refuse(PlaceOf(file, node->source()), "no [[" + key + "]] given; expected at least one");
  return tables;
}

}  // namespace

const char* StepKindName(StepKind kind) {
  switch (kind) {
    case StepKind::kSettle:
      return "settle";
    case StepKind::kQuickTest:
      return "quick-test";
    case StepKind::kTimedTest:
      return "timed-test";
    case StepKind::kUntilLow:
      return "until-low";
    case StepKind::kPrompt:
      return "prompt";
    case StepKind::kRecharge:
      return "recharge";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler that checks
  // enum switches can warn when a new kind lacks its case.
  return "?";
}

const char* PromptFlagsName(PromptFlags flags) {
  return flags == PromptFlags::kOnBattery ? "on battery" : "back on line";
}

const char* CriterionKindName(CriterionKind kind) {
  for (const auto& entry : kCriterionKinds) {
    // The pointer is to the key inside the constant map, so it stays valid while the program runs
    // and the caller must not free it.
    if (entry.second == kind) return entry.first.c_str();
  }
  return "?";
}

std::string DurationWords(double seconds) {
  std::ostringstream out;
  if (seconds < 60) {
    // Rounded to a tenth, and a whole number shows no decimals: 12.34 gives "12.3 s" and 45 gives
    // "45 s".
    out << std::round(seconds * 10) / 10 << " s";
    return out.str();
  }
  // Rounded to whole seconds before the split, so the parts carry over properly: 3599.7 becomes
  // 3600 and reads "1 h", not "59 min 60 s".
  const long long total = std::llround(seconds);
  const long long h = total / 3600, min = total % 3600 / 60, s = total % 60;
  if (h > 0) out << h << " h" << (min > 0 ? " " : "");
  if (min > 0) out << min << " min";
  // Seconds are left out once there are hours: 3725 s reads "1 h 2 min", while 90 s reads "1 min
  // 30 s". The leading space is right because without hours there is at least one minute before
  // it.
  if (h == 0 && s > 0) out << " " << s << " s";
  return out.str();
}

// "1.5h" gives 1.5 * 3600 = 5400 and ".5m" gives 30. Signs, spaces, exponents and combined forms
// such as "1h30m" give nothing, as does a number without a unit.
std::optional<double> ParsePlanDuration(const std::string& text) {
  if (text.size() < 2) return std::nullopt;
  const char unit = text.back();
  // Exactly one lower-case letter is the unit; 0 marks any other last character, so "5M" is
  // refused.
  const double scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 0;
  if (scale == 0) return std::nullopt;
  const std::string number = text.substr(0, text.size() - 1);
  // Digits with at most one point and a digit on one side of it at least.
  std::size_t points = 0, digits = 0;
  for (char c : number) {
    if (c == '.') {
      ++points;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return std::nullopt;
    }
  }
  // This refuses "1.2.3s" and ".s". Having passed it, the text is one plain decimal number, so
  // strtod has no unread rest to check for.
  if (points > 1 || digits == 0 || digits > 12) return std::nullopt;
  const double seconds = std::strtod(number.c_str(), nullptr) * scale;
  // "0s" is well formed and is refused only here; callers depend on the result being above 0.
  if (!(seconds > 0) || seconds > kMostPlanSeconds) return std::nullopt;
  return seconds;
}

// `path` is used only for messages and for the plan's `file`; nothing is read from disk. The text
// is kept unchanged in the plan beside the values read from it.
Plan ParsePlan(const std::string& text, const std::string& path) {
  toml::table top;
  try {
    // The library's own exception is turned into a UsageError below, so a syntax fault is reported
    // in the same form as a wrong value.
    top = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    Refuse(PlaceOf(path, e.source()), "not TOML: " + std::string(e.description()));
  }
  Plan plan;
  plan.file = path;
  plan.text = text;
  const Table head(top, path, "the plan");
  // The [[step]] and [[criterion]] arrays are keys of the top table as well, so they have to be in
  // this list.
  head.OnlyKeys({"name", "expected_runtime", "step", "criterion"});
  const auto name = head.Text("name", "the plan's name, e.g. \"230 V standby units\"");
  if (!name) {
    Refuse(Place{path, 1, 1},
           "no \"name\" given; expected the plan's name, e.g. name = \"230 V standby units\"");
  }
  plan.name = *name;
  plan.expected_runtime_s = head.Duration("expected_runtime");

  std::set<std::string> step_names;
  int n = 0;
  for (const toml::table* table : Tables(top, path, "step")) {
    const Table t(*table, path, "step " + std::to_string(++n));
    PlanStep step = ReadStep(t);
    // Criteria refer to steps by name alone, so two steps with one name could not be told apart.
    // Default names count too.
    if (!step_names.insert(step.name).second) {
      Refuse(t.place(), t.what() + ": another step is named " + Quoted(step.name) +
                            "; expected a \"name\" of its own");
    }
    plan.steps.push_back(std::move(step));
  }
  std::set<std::string> criterion_names;
  // Numbering starts again, so messages count the criteria from 1 just as they do the steps.
  n = 0;
  for (const toml::table* table : Tables(top, path, "criterion")) {
    const Table t(*table, path, "criterion " + std::to_string(++n));
    PlanCriterion criterion = ReadCriterion(t, plan.steps);
    if (!criterion_names.insert(criterion.name).second) {
      Refuse(t.place(), t.what() + ": another criterion is named " + Quoted(criterion.name) +
                            "; expected a \"name\" of its own");
    }
    plan.criteria.push_back(std::move(criterion));
  }
  return plan;
}

// The checks go from cheap to costly: kind of file, size, then the content. An empty file passes
// them all and is refused by ParsePlan for having no name.
Plan LoadPlan(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw UsageError("plan " + path + ": cannot read it: " + std::strerror(errno));
  }
  // Keeps out directories, and also named pipes, where opening for reading could wait for a
  // writer.
  if (!S_ISREG(st.st_mode)) throw UsageError("plan " + path + ": not a file");
  if (static_cast<std::size_t>(st.st_size) > kMostPlanBytes) {
    throw UsageError("plan " + path + ": larger than 1 MiB; a plan is a page of text");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("plan " + path + ": cannot read it: " + std::strerror(errno));
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size));
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file that has become shorter since its size was taken yields fewer bytes; it is refused,
  // because the remaining text might still parse as a plan with steps missing.
  if (in.gcount() != static_cast<std::streamsize>(text.size())) {
    throw UsageError("plan " + path + ": cannot read it whole");
  }
  return ParsePlan(text, path);
}

}  // namespace ups_host
