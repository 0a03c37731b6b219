/*
 * Turns what a unit told about itself into the columns of a run, into a phrase for people, and
 * into the events that say which run a cached record came from. IdentityColumns fills the columns,
 * and CacheOriginEvents compares those of the run that stored the record with those of the present
 * run. A column left empty means not known throughout, so it never counts as a difference. The
 * member strings built here begin with a comma, ready to follow other JSON members.
 */
#include "ups_host/program/bench_run.h"

#include "ups_host/output/record_format.h"

namespace ups_host {
namespace {

// Narrowed to float first, so digits beyond float precision are not shown.
std::string Number(double value) { return ShortestFloat(static_cast<float>(value)); }

// Device text, escaped: what the unit told is never written raw.
std::string JsonOptional(const std::string& text) {
  return text.empty() ? std::string("null") : JsonString(ShownText(text));
}

// One known column is enough; a rating counts by being present, so a rating of 0 is told too.
bool Told(const BenchRun& run) {
  return !run.maker.empty() || !run.model.empty() || !run.firmware.empty() ||
         !run.unit_information.empty() || run.rated_voltage || run.rated_current ||
         run.rated_battery_voltage || run.rated_frequency;
}

// Two values of one column differ only when both are known.
template <typename T>
bool Differ(const T& a, const T& b, const T& none) {
  // `none` is the unknown value of the column's type: an empty string or an empty optional. Known
  // values are compared exactly, so 230 and 230.1 differ.
  return a != none && b != none && a != b;
}

}  // namespace

BenchRun IdentityColumns(const UnitIdentity& identity) {
  BenchRun run;
  if (identity.info_answered) {
    run.maker = identity.maker;
    run.model = identity.model;
    run.firmware = identity.firmware;
    run.unit_information = identity.info_text;
  }
  // The ratings are a separate answer, and each is copied only if present, so a partial answer
  // leaves the others unknown.
  if (identity.ratings_answered) {
    if (identity.rated_voltage) run.rated_voltage = *identity.rated_voltage;
    if (identity.rated_current) run.rated_current = *identity.rated_current;
    if (identity.battery_voltage) run.rated_battery_voltage = *identity.battery_voltage;
    if (identity.rated_frequency) run.rated_frequency = *identity.rated_frequency;
  }
  return run;
}

// Joins the known parts, putting a separator only after earlier text: maker M, model X and
// firmware 1.2 give "M X, firmware 1.2", and firmware alone gives "firmware 1.2". The result is
// empty when none of the worded parts is known.
std::string UnitWords(const BenchRun& run) {
  std::string words = ShownText(run.maker);
  // Replaces the maker rather than joining it, so this must stay ahead of the parts appended
  // below.
  if (!run.unit_information.empty()) words = "\"" + ShownText(run.unit_information) + "\"";
  if (!run.model.empty()) words += (words.empty() ? "" : " ") + ShownText(run.model);
  if (!run.firmware.empty())
    words += (words.empty() ? "" : ", ") + std::string("firmware ") + ShownText(run.firmware);
  if (run.rated_voltage)
    words +=
        (words.empty() ? "" : ", ") + std::string("rated ") + Number(*run.rated_voltage) + " V";
  if (run.rated_battery_voltage) {
    words += (words.empty() ? "" : ", ") + std::string("battery ") +
             Number(*run.rated_battery_voltage) + " V";
  }
  return words;
}

std::vector<HostEvent> CacheOriginEvents(const StoredRecord& cached,
                                         const std::optional<BenchRun>& origin,
                                         const BenchRun& now) {
  std::vector<HostEvent> events;
  HostEvent said;
  said.name = "cache origin";
  // Without a run there is nothing to compare, so this single event is the whole answer and
  // carries no same_unit member.
  if (!origin) {
    said.message = "cache origin: the cached record of " + cached.time +
                   " was stored by a host that kept no runs; which unit gave it is not known";
    said.members = ",\"run\":null";
    events.push_back(said);
    return events;
  }
  const std::string unit = UnitWords(*origin);
  said.message =
      "cache origin: the cached record of " + cached.time + " came from run " +
      std::to_string(origin->id) + " of ups " + std::to_string(origin->device_id) + " on " +
      origin->port + (origin->scenario.empty() ? "" : " (scenario " + origin->scenario + ")") +
      ", started " + origin->start + ", " + (unit.empty() ? "a unit that told no identity" : unit);
  said.members =
      ",\"run\":" + std::to_string(origin->id) + ",\"run_port\":" + JsonString(origin->port) +
      ",\"run_scenario\":" + JsonOptional(origin->scenario) +
      ",\"run_start\":" + JsonString(origin->start) + ",\"maker\":" + JsonOptional(origin->maker) +
      ",\"model\":" + JsonOptional(origin->model) +
      ",\"firmware\":" + JsonOptional(origin->firmware) +
      ",\"unit_information\":" + JsonOptional(origin->unit_information);
  const std::optional<double> none;
  const bool differ = Differ(origin->maker, now.maker, std::string()) ||
                      Differ(origin->model, now.model, std::string()) ||
                      Differ(origin->firmware, now.firmware, std::string()) ||
                      Differ(origin->unit_information, now.unit_information, std::string()) ||
                      Differ(origin->rated_voltage, now.rated_voltage, none) ||
                      Differ(origin->rated_current, now.rated_current, none) ||
                      Differ(origin->rated_battery_voltage, now.rated_battery_voltage, none) ||
                      Differ(origin->rated_frequency, now.rated_frequency, none);
  // An answer of the fixed widths and one of another form are of two units.
  const auto info_told = [](const BenchRun& r) {
    return !r.maker.empty() || !r.model.empty() || !r.firmware.empty() ||
           !r.unit_information.empty();
  };
  // Differ alone misses this case: if one run holds only a maker and the other only
  // unit_information, each column is unknown on one side and no pair differs.
  const bool other_form = info_told(*origin) && info_told(now) &&
                          origin->unit_information.empty() != now.unit_information.empty();
  const bool other = differ || other_form;
  // Whenever `other` is true this is true as well, since a difference needs something told on both
  // sides; a null same_unit therefore never comes with the warning below.
  const bool comparable = Told(*origin) && Told(now);
  if (!comparable) {
    // When neither unit told anything, the one now on the port is named.
    said.message += std::string("; whether it is the unit now on the port is not known (") +
                    (Told(now) ? "that unit" : "the unit now on the port") + " told no identity)";
  }
  // "true" means that no column known to both runs differs, not that every column was compared.
  said.members += std::string(",\"same_unit\":") + (!comparable ? "null"
                                                    : other     ? "false"
                                                                : "true");
  events.push_back(said);
  if (other) {
    HostEvent warning;
    warning.name = "cache of another unit";
    warning.message = "warning: the cached record is of another unit (" + unit +
                      ") than the one now on the port (" + UnitWords(now) +
                      "); it is published and stored again all the same, as the monitoring "
                      "host does";
    warning.members = ",\"run\":" + std::to_string(origin->id) +
                      ",\"cached_unit\":" + JsonString(unit) +
                      ",\"unit\":" + JsonString(UnitWords(now));
    events.push_back(warning);
  }
  return events;
}

std::string SummaryObject(const RunSummary& summary) {
  // Drops the leading comma of the members, so ",\"a\":1" becomes {"a":1}. The members must not be
  // empty, as substr(1) throws on an empty string.
  return "{" + SummaryJsonMembers(summary).substr(1) + "}";
}

}  // namespace ups_host
