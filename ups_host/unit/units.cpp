/*
 * Builds the run's list of units from the options and refuses a bad one with UsageError. PlanUnits
 * goes one of two ways: simulated units, whose scenarios come from ParseSimulateUnits, or the
 * given ports followed by the entries of the devices file. Both ways pass each unit through one
 * helper that numbers it, so data ids run on from unit to unit and from the ports into the file.
 * The polled units are then checked together for their count, ids and ports before the list is
 * returned.
 */
#include "ups_host/unit/units.h"

#include <json/reader.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <set>

#include "ups_host/output/usage_error.h"
#include "ups_host/unit/settings.h"

namespace ups_host {
namespace {

const char* const kScenarios[] = {"normal",        "outage",          "noisy",
                                  "silent",        "weak-battery",    "poor-regulation",
                                  "ignores-tests", "never-on-battery"};

bool IsScenario(const std::string& name) {
  return std::find(std::begin(kScenarios), std::end(kScenarios), name) != std::end(kScenarios);
}

bool IsCount(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A count of --simulate's `units`: plain decimal digits, from 1 to kMostUnits.
std::size_t Count(const std::string& text, const std::string& units) {
  // Leading zeros go first, so "0007" counts as 7 and is not refused for its length. Zeros alone
  // leave an empty text, as npos is brought down to the size.
  const std::string digits = text.substr(std::min(text.find_first_not_of('0'), text.size()));
  if (digits.empty()) throw UsageError("--simulate: " + units + " asks for 0 units");
  // The length is tested before std::stoul, so a long run of digits gives this usage error and not
  // an out_of_range exception.
  if (digits.size() > 3 || std::stoul(digits) > kMostUnits) {
    throw UsageError("--simulate: " + units + " asks for more than the limit of " +
                     std::to_string(kMostUnits) + " units");
  }
  return std::stoul(digits);
}

// "a/units.json" gives "a", "units.json" gives "." and "/units.json" gives "/".
std::string Folder(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Json::Value ReadDevicesFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw UsageError("cannot read devices file " + path + ": " + std::strerror(errno));
  }
  // Only a regular file's size is judged ahead of reading. The check inside the read loop covers a
  // pipe, or a file that grew after stat.
  if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > kMostSettingsBytes) {
    throw UsageError("devices file " + path + " is larger than the limit of 1 MiB");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot read devices file " + path + ": " + std::strerror(errno));
  std::string text;
  char buffer[4096];
  // The last, short block puts the stream in a failed state although it brought bytes; gcount lets
  // the loop take them and ends it at 0.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMostSettingsBytes) {
      throw UsageError("devices file " + path + " is larger than the limit of 1 MiB");
    }
  }
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // Set after strictMode, which puts in a stack limit of its own. Nesting past the limit makes the
  // parser throw instead of returning false, hence the catch below.
  builder.settings_["stackLimit"] = static_cast<int>(kMostSettingsDepth);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const Json::Exception& e) {
    errors = e.what();
  }
  if (!parsed) {
    // The parser's message can span several lines; this makes it one.
    for (char& c : errors) c = c == '\n' ? ' ' : c;
    while (!errors.empty() && errors.back() == ' ') errors.pop_back();
    throw UsageError("devices file " + path + " is not JSON: " + errors);
  }
  if (!root.isArray() || root.empty()) {
    throw UsageError("devices file " + path +
                     " is not a list of units ([{\"port\": PATH, \"data_id\": N, "
                     "\"settings\": FILE}, ...])");
  }
  return root;
}

// The flag keeps the highest id usable: the unit that takes 4294967295 is accepted, and only a
// further unit that needs a running number fails. A plain increment would wrap to 0.
void NextId(std::uint32_t& id, bool& exhausted) {
  if (id == std::numeric_limits<std::uint32_t>::max()) {
    exhausted = true;
  } else {
    ++id;
  }
}

}  // namespace

std::vector<std::string> ParseSimulateUnits(const std::string& units) {
  if (units.empty()) return {"normal"};
  // A bare number is a count only as the whole text: "3" gives three normal units, but "3,outage"
  // fails because "3" is no scenario.
  if (IsCount(units)) return std::vector<std::string>(Count(units, units), "normal");
  std::vector<std::string> scenarios;
  std::string::size_type start = 0;
  for (bool last = false; !last;) {
    const auto comma = units.find(',', start);
    last = comma == std::string::npos;
    const std::string item = units.substr(start, last ? comma : comma - start);
    start = comma + 1;
    // A comma at either end, as in "normal,", also leaves an empty item.
    if (item.empty()) throw UsageError("--simulate: an empty item in " + units);
    std::size_t repeat = 1;
    std::string name = item;
    const auto x = item.find('x');
    // "2xoutage" gives repeat 2 and name "outage". Without digits before the x the whole item is
    // taken as the name.
    if (x != std::string::npos && x > 0 && IsCount(item.substr(0, x))) {
      repeat = Count(item.substr(0, x), units);
      name = item.substr(x + 1);
    }
    if (!IsScenario(name)) {
      throw UsageError("--simulate: unknown scenario " + (name.empty() ? "\"\"" : name) + " in " +
                       units +
                       " (normal, outage, noisy, silent, weak-battery, poor-regulation, "
                       "ignores-tests, never-on-battery, as N, SCENARIO or "
                       "NxSCENARIO items separated by commas)");
    }
    // The limit holds for the sum of the items: "200xnormal,100xoutage" fails at 300 before the
    // second item is added.
    if (scenarios.size() + repeat > kMostUnits) {
      throw UsageError("--simulate: " + units + " asks for more than the limit of " +
                       std::to_string(kMostUnits) + " units");
    }
    scenarios.insert(scenarios.end(), repeat, name);
  }
  return scenarios;
}

std::vector<UnitPlan> PlanUnits(const RunOptions& options) {
  std::vector<UnitPlan> units;
  std::uint32_t id = options.data_id;
  bool exhausted = false;
  const auto add = [&](UnitPlan unit) {
    if (exhausted) throw UsageError("--data-id: the units' data ids run past 4294967295");
    unit.data_id = id;
    NextId(id, exhausted);
    units.push_back(std::move(unit));
  };

  if (options.simulate) {
    const Json::Value settings = ReadSettings(options.settings);
    for (const std::string& scenario : ParseSimulateUnits(options.scenario)) {
      UnitPlan unit;
      unit.scenario = scenario;
      unit.settings = settings;
      unit.settings_name = options.settings.empty() ? "{}" : options.settings;
      add(std::move(unit));
    }
    // Returns ahead of the checks at the end, where the still empty ports of two simulated units
    // would count as one port given twice. ParseSimulateUnits has kept the limit, and the ids are
    // consecutive.
    return units;
  }

  if (!options.ports.empty()) {
    const Json::Value settings = ReadSettings(options.settings);
    for (const std::string& port : options.ports) {
      UnitPlan unit;
      unit.port = port;
      unit.settings = settings;
      unit.settings_name = options.settings.empty() ? "{}" : options.settings;
      add(std::move(unit));
    }
  }

  if (!options.devices.empty()) {
    const Json::Value list = ReadDevicesFile(options.devices);
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
      const Json::Value& entry = list[i];
      const std::string where =
          "devices file " + options.devices + ", unit " + std::to_string(i + 1);
      if (!entry.isObject()) throw UsageError(where + " is not an object");
      // An unknown key is refused, so a misspelt one does not go unnoticed.
      for (const std::string& key : entry.getMemberNames()) {
        if (key != "port" && key != "data_id" && key != "settings") {
          throw UsageError(where + ": unknown key " + key + " (port, data_id, settings)");
        }
      }
      UnitPlan unit;
      if (!entry["port"].isString() || entry["port"].asString().empty()) {
        throw UsageError(where + " has no \"port\" (a path)");
      }
      unit.port = entry["port"].asString();
      const Json::Value& data_id = entry["data_id"];
      // Without a data_id the unit takes the running number; a given one moves the count there.
      // Entries with 10, none, 40, none get 10, 11, 40 and 41.
      if (!data_id.isNull()) {
        if (!data_id.isIntegral() || data_id.asLargestInt() < 0 ||
            data_id.asLargestInt() > std::numeric_limits<std::uint32_t>::max()) {
          throw UsageError(where + ": data_id is not a whole number from 0 to 4294967295");
        }
        id = static_cast<std::uint32_t>(data_id.asLargestUInt());
        exhausted = false;
      }
      const Json::Value& settings = entry["settings"];
      if (settings.isString()) {
        std::string path = settings.asString();
        // A relative name is taken from the devices file's folder, not from the working directory:
        // "a.json" in "/etc/ups/units.json" is "/etc/ups/a.json".
        if (!path.empty() && path.front() != '/') path = Folder(options.devices) + "/" + path;
        unit.settings = ReadSettings(path);
        unit.settings_name = path;
      } else if (settings.isObject()) {
        unit.settings = settings;
        unit.settings_name = where + " settings";
      } else if (!settings.isNull()) {
        throw UsageError(where + ": settings is neither a file name nor an object");
      } else {
        unit.settings_name = "{}";
      }
      add(std::move(unit));
    }
  }

  if (units.size() > kMostUnits) {
    throw UsageError("more than " + std::to_string(kMostUnits) + " units");
  }
  // The cache and the history are kept per data id, and a port is one unit's.
  std::set<std::uint32_t> ids;
  std::set<std::string> ports;
  for (const UnitPlan& unit : units) {
    // An id given in the file can meet a counted one: two ports counted from 1 take 1 and 2, so an
    // entry with data_id 2 is refused.
    if (!ids.insert(unit.data_id).second) {
      throw UsageError("two units with data id " + std::to_string(unit.data_id));
    }
    if (!ports.insert(unit.port).second) {
      throw UsageError("port " + unit.port + " is given for two units");
    }
  }
  return units;
}

}  // namespace ups_host
