#include "ups_host/program/host_session.h"

#include <fcntl.h>
#include <json/writer.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/provider.h"
#include "framework/qrx_spdevice.h"
#include "host/plugin_loader.h"
#include "ups_host/line/poll_loop.h"
#include "ups_host/line/port_hints.h"
#include "ups_host/line/port_name.h"
#include "ups_host/line/serial_port.h"
#include "ups_host/line/stop_signal.h"
#include "ups_host/output/output.h"
#include "ups_host/output/usage_error.h"
#include "ups_host/plan/plan_file.h"
#include "ups_host/plan/plan_run.h"
#include "ups_host/plan/verdict.h"
#include "ups_host/program/bench_run.h"
#include "ups_host/program/control_input.h"
#include "ups_host/store/db_location.h"
#include "ups_host/store/history_store.h"
#include "ups_host/store/history_time.h"
#include "ups_host/store/output_file.h"
#include "ups_host/unit/log_buffer.h"
#include "ups_host/unit/settings.h"
#include "ups_host/unit/simulator.h"
#include "ups_host/unit/units.h"
#include "ups_host/unit/ups_backend.h"

namespace ups_host {
namespace {

// The folder of the running executable, where the plug-in and the simulator
// are built and installed beside it.
std::string ExecutableDir() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string dir(path, static_cast<std::size_t>(n));
  const auto slash = dir.rfind('/');
  return slash == std::string::npos ? "." : dir.substr(0, slash == 0 ? 1 : slash);
}

// Keeps standard output for records alone: the host's own output goes to a
// copy of it, and descriptor 1 (where std::cout, and so the plug-in, writes)
// is pointed at the log ("-": standard error). Returns the copy.
int SeparateOutputFromLog(const std::string& log_path) {
  const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out < 0) throw UsageError("standard output is not open");
  int log = STDERR_FILENO;
  if (log_path != "-") {
    log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
      ::close(out);
      throw UsageError("cannot open log " + log_path + ": " + std::strerror(errno));
    }
    MarkInUse(log);
  }
  MarkInUse(out);
  std::cout.flush();
  ::dup2(log, STDOUT_FILENO);
  if (log != STDERR_FILENO) ::close(log);
  return out;
}

std::vector<std::string> SimulatorArgs(const RunOptions& options, const std::string& scenario) {
  std::vector<std::string> args = {"--scenario", scenario};
  args.insert(args.end(), options.sim_args.begin(), options.sim_args.end());
  return args;
}

// One unit: its port, its device and the host operations behind it, and
// the thread that drives it.
struct Unit {
  UnitPlan plan;
  SerialPort port;
  std::unique_ptr<UpsBackend> backend;
  std::unique_ptr<QRXVDevice> owner;
  std::unique_ptr<PollLoop> loop;
  std::optional<StoredRecord> cached;
  std::optional<BenchRun> cached_run;  // the run the cached record came in
  std::int64_t run_id = 0;             // this run of the unit, in the store
  std::unique_ptr<PlanRunner> plan_run;  // --plan
  std::thread thread;
};

double SteadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Why a unit's plan ended before its last step when its polling did.
std::string WhyPollingEnded(const RunOptions& options, const RunControl& control,
                            const PollLoop& loop) {
  if (control.failed()) return "the run failed (" + control.failure() + ")";
  if (options.polls > 0 && loop.polls() >= options.polls) {
    return "the run's " + std::to_string(options.polls) + " polls (--polls) were done";
  }
  return "the run was stopped";
}

// The plan's verdict of a unit: printed, stored with its run; the exit
// status it asks for (0, or kPlanFailed or kPlanIncomplete).
constexpr int kPlanFailed = 3;
constexpr int kPlanIncomplete = 4;

VerdictResult CloseVerdict(Unit& unit, const RunOptions& options, RunControl& control,
                           HistoryStore& store, std::string& failed) {
  PlanRunner& run = *unit.plan_run;
  if (!run.finished()) {
    for (const HostEvent& event :
         run.Stop(WhyPollingEnded(options, control, *unit.loop), SteadyNow(), LocalTimeNow())
             .events) {
      unit.loop->Tell(event);
    }
  }
  UnitRatings ratings;
  ratings.voltage = unit.loop->identity().rated_voltage;
  ratings.frequency = unit.loop->identity().rated_frequency;
  const Verdict verdict = Evaluate(run, ratings);
  for (const HostEvent& event : VerdictEvents(run, verdict)) unit.loop->Tell(event);
  failed = FailedCriteria(verdict);
  StoredVerdict stored;
  stored.run_id = unit.run_id;
  stored.plan_name = run.plan().name;
  stored.plan_file = run.plan().file;
  stored.plan_text = run.plan().text;
  stored.verdict = VerdictResultName(verdict.result);
  stored.detail = VerdictJson(run, verdict);
  for (const CriterionOutcome& o : verdict.criteria) {
    stored.criteria.push_back(StoredCriterion{
        o.criterion->name, CriterionKindName(o.criterion->kind), CriterionResultName(o.result),
        o.limit, o.measured, o.crossed_at, o.reason});
  }
  try {
    store.SetVerdict(stored);
  } catch (const StoreError& e) {
    control.Fail(e.what());
  }
  return verdict.result;
}

// A store failure that no unit's Save met (the log's sync on the store's own
// thread, the file removed between polls): it ends the run, and the units'
// lines say so once the polls are done.
struct StoreFailure {
  std::mutex mutex;
  std::string cause;  // set when this failure was the run's first
};

std::unique_ptr<HistoryStore> OpenStore(const RunOptions& options, RunControl& control,
                                        StoreFailure& failure) {
  if (options.db_default) {
    if (options.db.empty()) {
      throw UsageError("no --db given and no default location: set XDG_STATE_HOME or HOME");
    }
    CreateDbFolder(options.db);
  }
  StoreOptions store_options;
  store_options.keep_days = options.keep_days;
  store_options.keep_rows = options.keep_rows;
  // The file is checked to be the one opened at least once a poll interval.
  store_options.watch_every = std::chrono::milliseconds(
      std::max<long long>(10, static_cast<long long>(options.interval_s * 1000)));
  // Test hook: another sync interval, in seconds (fractions allowed), so
  // that a test sees syncs within a few polls.
  if (const char* every = std::getenv("UPS_HOST_SYNC_EVERY"); every != nullptr) {
    char* end = nullptr;
    const double s = std::strtod(every, &end);
    if (end != every && *end == '\0' && s > 0 && s < 86400) {
      store_options.sync_every = std::chrono::milliseconds(static_cast<long long>(s * 1000));
    }
  }
  // A failure no unit's Save meets (the file removed between polls) ends the run too.
  store_options.on_failure = [&control, &failure](const std::string& cause) {
    if (!control.Fail(cause)) return;
    std::lock_guard<std::mutex> lock(failure.mutex);
    failure.cause = cause;
  };
  std::unique_ptr<HistoryStore> store;
  try {
    store =
        std::make_unique<HistoryStore>(options.db, HistoryStore::Mode::kReadWrite, store_options);
  } catch (const StoreError& e) {
    throw UsageError(e.what());
  }
  for (const std::string& note : store->notes()) std::cerr << "ups-host: " << note << std::endl;
  return store;
}

// What the run leaves stored, as its closing line says it.
std::string StoredWords(const HistoryStore& store) {
  const Durability d = store.durability();
  if (d.file_lost && !d.keep_error.empty()) {
    return "the records stored in it are not kept: the file has no name left, and " + d.keep_error;
  }
  if (d.file_lost && d.kept_as.empty()) return "the records stored in it go with it";
  if (d.file_lost) {
    return "every record printed before " + StoredTime(d.synced_at) + " is kept in " + d.kept_as;
  }
  const std::string count = std::to_string(d.unsynced) + (d.unsynced == 1 ? " record" : " records");
  if (d.synced_at == 0) {
    if (d.unsynced == 0) return "no record was stored";
    return "none of the " + count +
           " stored is known to have reached the disk (no sync after them succeeded)";
  }
  const std::string before =
      "every record printed before " + StoredTime(d.synced_at) + " is stored";
  if (d.unsynced == 0) return before;
  return before + "; " + count +
         " stored since then may not have reached the disk (no sync after them succeeded)";
}

// Rows of unit, verdict and failed criteria as a table with a heading,
// each column as wide as its widest cell.
std::vector<std::string> PlanTable(const std::vector<std::array<std::string, 3>>& rows) {
  std::vector<std::array<std::string, 3>> cells = {{"unit", "verdict", "failed criteria"}};
  cells.insert(cells.end(), rows.begin(), rows.end());
  std::size_t width[2] = {0, 0};
  for (const auto& c : cells) {
    width[0] = std::max(width[0], c[0].size());
    width[1] = std::max(width[1], c[1].size());
  }
  std::vector<std::string> lines;
  for (const auto& c : cells) {
    lines.push_back("  " + c[0] + std::string(width[0] - c[0].size() + 2, ' ') + c[1] +
                    std::string(width[1] - c[1].size() + 2, ' ') + c[2]);
  }
  return lines;
}

}  // namespace

std::string DefaultPluginPath() { return ExecutableDir() + "/vorla_ups_megatec.so"; }

std::string LogBesideDatabase(const std::string& db_path) {
  const auto slash = db_path.rfind('/');
  return (slash == std::string::npos ? std::string() : db_path.substr(0, slash + 1)) +
         "ups-host.log";
}

int RunHost(const RunOptions& options) {
  std::vector<UnitPlan> plans = PlanUnits(options);
  // A plan is read and checked whole before anything is opened or sent.
  std::optional<Plan> plan;
  if (!options.plan.empty()) plan = LoadPlan(options.plan);
  // Before the store, whose failures it hears, and which it outlives.
  StopSignal stop;
  RunControl control(stop);
  // Neither the records nor the log may go into a history, this one's or
  // another host's (a log or records other hosts append to are shared).
  try {
    RefuseOutputOverStore(STDOUT_FILENO, "standard output", options.db, OthersFiles::kNotAppended);
    if (!options.log.empty() && options.log != "-") {
      RefuseOutputOverStore(options.log, options.db, OthersFiles::kNotAppended);
    }
  } catch (const StoreError& e) {
    throw UsageError(e.what());
  }
  // First the database, so that its folder is there for the log beside it.
  StoreFailure store_failure;
  std::unique_ptr<HistoryStore> store = OpenStore(options, control, store_failure);
  const int out_fd =
      SeparateOutputFromLog(options.log.empty() ? LogBesideDatabase(options.db) : options.log);
  // Declared before the plug-in and its devices, so that it outlives their
  // last line.
  LogRedirect log(STDOUT_FILENO);
  HostOutput output(out_fd, options.json, options.raw, ::isatty(out_fd) == 1);

  std::vector<std::unique_ptr<Simulator>> simulators;
  for (UnitPlan& plan : plans) {
    if (!options.simulate) continue;
    simulators.push_back(std::make_unique<Simulator>(
        options.sim_program.empty() ? ExecutableDir() + "/megatec-sim" : options.sim_program,
        SimulatorArgs(options, plan.scenario)));
    plan.port = simulators.back()->port();
  }

  // Declared in the order of their life, so that however this function is
  // left the devices go first, then the providers, and the library last.
  std::optional<LoadedPlugin> plugin;
  std::vector<std::shared_ptr<Provider>> providers;
  std::shared_ptr<QRXSPDeviceProvider> provider;
  std::vector<std::unique_ptr<Unit>> units;
  // However this function is left, no unit's thread outlives its device.
  struct Joiner {
    std::vector<std::unique_ptr<Unit>>& units;
    RunControl& control;
    ~Joiner() {
      control.Stop();
      for (auto& unit : units) {
        if (unit->thread.joinable()) unit->thread.join();
      }
      units.clear();
    }
  } joiner{units, control};

  const std::string plugin_path = options.plugin.empty() ? DefaultPluginPath() : options.plugin;
  try {
    plugin.emplace(plugin_path);
    provider = plugin->FirstSerialProvider(providers);
  } catch (const PluginError& e) {
    // The loader's words mostly start with the path already.
    const std::string why = e.what();
    throw UsageError("cannot load plug-in " +
                     (why.rfind(plugin_path + ": ", 0) == 0 ? why : plugin_path + ": " + why));
  }

  // One provider makes every unit's device; each is initialised with its own
  // data id and settings.
  for (UnitPlan& plan : plans) {
    auto unit = std::make_unique<Unit>();
    unit->plan = std::move(plan);
    unit->backend = std::make_unique<UpsBackend>(unit->port, *store);
    unit->owner.reset(provider->create());
    auto& device = static_cast<QRXSPDevice&>(*unit->owner);
    device.SetHostBackend(unit->backend.get());
    device.data_id_ = unit->plan.data_id;
    if (!device.Init(std::weak_ptr<QRXController>(), unit->plan.data_id, unit->plan.settings)) {
      throw UsageError("settings " + unit->plan.settings_name + " of ups " +
                       std::to_string(unit->plan.data_id) +
                       " refused: " + unit->backend->setting_error());
    }
    units.push_back(std::move(unit));
  }

  for (auto& unit : units) {
    const auto& device = static_cast<QRXSPDevice&>(*unit->owner);
    const std::string& path = unit->plan.port;
    // Two names of one device (a by-id link and its ttyUSB node) would
    // otherwise meet only at the lock, and read as another program's.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
      for (const auto& other : units) {
        if (other == unit) break;
        struct stat seen {};
        if (::stat(other->plan.port.c_str(), &seen) == 0 && S_ISCHR(seen.st_mode) &&
            seen.st_rdev == st.st_rdev) {
          throw UsageError("ports " + other->plan.port + " and " + path +
                           " are one device, given for two units");
        }
      }
    }
    std::string error;
    int code = 0;
    switch (unit->port.Open(path, device.baud_rate_, error, code)) {
      case SerialPort::OpenResult::kOpened:
        break;
      case SerialPort::OpenResult::kInUse:
        throw UsageError("port " + path +
                         " is in use by another program (it holds the port's lock); ups-host "
                         "polls a port only alone");
      case SerialPort::OpenResult::kFailed:
        throw UsageError("cannot open port " + path + ": " + error + PortHint(path));
    }
    unit->cached = store->CachedRecord(unit->plan.data_id);
  }

  // Each unit's run is kept in the store, with every event it tells.
  const std::string started = LocalTimeNow();
  try {
    for (auto& unit : units) {
      if (unit->cached && unit->cached->run_id > 0) {
        unit->cached_run = store->Run(unit->cached->run_id);
      }
      BenchRun run;
      run.device_id = unit->plan.data_id;
      run.port = StablePortName(unit->plan.port);
      run.scenario = unit->plan.scenario;
      run.start = started;
      Json::StreamWriterBuilder compact;
      compact["indentation"] = "";
      run.settings = Json::writeString(compact, unit->plan.settings);
      unit->run_id = store->BeginRun(run);
      unit->backend->SetRun(unit->run_id);
    }
  } catch (const StoreError& e) {
    throw UsageError(e.what());
  }
  PollSchedule schedule;
  schedule.interval_s = options.interval_s;
  schedule.timeout_s = options.timeout_s;
  schedule.polls = options.polls;
  for (auto& unit : units) {
    auto& device = static_cast<QRXSPDevice&>(*unit->owner);
    unit->loop = std::make_unique<PollLoop>(device, *unit->backend, unit->port, unit->plan.port,
                                            output, control);
    output.NameUnit(unit->plan.data_id, unit->plan.port, unit->plan.scenario);
    unit->loop->SendAfterFirstRecord(options.after_first_record);
    // Each event the unit tells is kept with its run.
    unit->loop->SetEventStore([&store, &control, run = unit->run_id, data_id = unit->plan.data_id](
                                  const std::string& kind, const std::string& detail,
                                  const std::string& test_kind) {
      // The store's own failure is told, not kept: the store keeps nothing more.
      if (kind == "store failed") return true;
      try {
        store->AddEvent(StoredEvent{run, LocalTimeNow(), data_id, kind, detail, test_kind});
        return true;
      } catch (const StoreError& e) {
        control.Fail(e.what());
        return false;
      }
    });
    if (plan) {
      const bool attended = options.control.empty() && ::isatty(STDIN_FILENO) == 1;
      unit->plan_run = std::make_unique<PlanRunner>(*plan, attended);
      Unit* u = unit.get();
      unit->loop->WatchPolls([u](const PollSeen& seen) {
        const PlanPoll poll = PlanPollOf(SteadyNow(), LocalTimeNow(), seen.reading, seen.port_lost);
        const PlanActions actions = u->plan_run->Poll(poll);
        for (const HostEvent& event : actions.events) u->loop->Tell(event);
        for (const UnitCommand& command : actions.commands) u->loop->Queue(command);
        return !actions.finished;
      });
      // Polling that ends mid test (a stop, the run's failure, its polls
      // done) polls on a little, for the test's cancel.
      unit->loop->WhenPollingEnds([u, &options, &control] {
        PlanRunner& run = *u->plan_run;
        if (!run.finished()) {
          const PlanActions actions =
              run.Stop(WhyPollingEnded(options, control, *u->loop), SteadyNow(), LocalTimeNow());
          for (const HostEvent& event : actions.events) u->loop->Tell(event);
          for (const UnitCommand& command : actions.commands) u->loop->Queue(command);
        }
        return run.owes_cancel();
      });
    }
  }
  // Several units on a terminal: a table of them instead of a line a poll.
  struct TableGuard {
    HostOutput& output;
    ~TableGuard() { output.EndTable(); }
  } table_guard{output};
  if (const auto size = UnitTable::TerminalSize(out_fd);
      size && units.size() > 1 && !options.json && !options.raw && !options.lines) {
    TableView view;
    view.width = size->first;
    view.height = size->second;
    // Commands are typed on the terminal only when no --control names another input.
    if (options.control.empty() && ::isatty(STDIN_FILENO) == 1) {
      view.hint = "type a command and Enter: " + ControlInput::Commands() + " | help";
    }
    if (TableFits(view)) {
      std::vector<UnitRow> rows;
      for (const auto& unit : units) {
        UnitRow row;
        row.data_id = unit->plan.data_id;
        row.label = UnitLabel(unit->plan.port, unit->plan.scenario);
        rows.push_back(row);
      }
      output.ShowTable(std::move(rows), view);
    } else {
      std::cerr << "ups-host: a screen of " << view.width << " x " << view.height
                << " is too small for the table of units; a line per poll instead" << std::endl;
    }
  }
  // Commands while the run goes on: typed on its terminal, or from --control.
  std::unique_ptr<ControlInput> control_input;
  const int control_fd = options.control.empty() ? ControlInput::TerminalInput()
                                                 : ControlInput::OpenControl(options.control);
  if (control_fd >= 0) {
    control_input = std::make_unique<ControlInput>(
        control_fd, stop,
        [&units](std::optional<std::uint32_t> data_id, const UnitCommand& command) {
          bool found = false;
          for (auto& unit : units) {
            if (data_id && unit->plan.data_id != *data_id) continue;
            unit->loop->Queue(command);
            found = true;
          }
          return found;
        },
        options.control == "-" ? std::string() : options.control,
        plan ? ControlInput::Answer([&units](std::optional<std::uint32_t> data_id, bool skip) {
          bool taken = false;
          for (auto& unit : units) {
            if (data_id && unit->plan.data_id != *data_id) continue;
            if (unit->plan_run && unit->plan_run->Answer(skip)) taken = true;
          }
          return taken;
        })
             : nullptr);
  }
  // Each device on its own thread: its calls never overlap, and a unit that
  // is slow or silent delays no other.
  for (auto& unit : units) {
    Unit* u = unit.get();
    u->thread = std::thread([u, &schedule, &control, &store, &output] {
      try {
        // Who the unit is, before the plug-in's first poll.
        u->loop->AskIdentity(schedule.timeout_s);
        const BenchRun identity = IdentityColumns(u->loop->identity());
        store->SetRunIdentity(u->run_id, identity);
        if (u->cached) {
          for (const HostEvent& event : CacheOriginEvents(*u->cached, u->cached_run, identity)) {
            u->loop->Tell(event);
          }
          u->loop->RestoreCache(*u->cached);
        }
        u->loop->Run(schedule);
        if (u->plan_run && u->plan_run->owes_cancel()) {
          for (const HostEvent& event :
               u->plan_run->GiveUpCancel("polling ended before the flags showed the test over")
                   .events) {
            u->loop->Tell(event);
          }
        }
      } catch (const std::exception& e) {
        control.Fail("ups " + std::to_string(u->plan.data_id) + ": " + e.what());
      }
    });
  }
  for (auto& unit : units) unit->thread.join();
  control_input.reset();
  {
    std::lock_guard<std::mutex> lock(store_failure.mutex);
    if (!store_failure.cause.empty()) {
      HostEvent event;
      event.name = "store failed";
      event.message = "store failed: " + store_failure.cause + "; the run ends";
      event.members = ",\"cause\":" + JsonString(store_failure.cause);
      for (const auto& unit : units) output.Event(unit->plan.data_id, event);
    }
  }
  // The devices' last lines go before the run's own verdict on standard error.
  log.Flush();
  output.EndTable();
  // However the run ended (its polls done, a stop, a failure): what each
  // unit's lines saw.
  // With a plan, each unit's verdict after its summary, and one table
  // across the units when there are several.
  int plan_status = 0;
  std::vector<std::string> verdict_objects;
  std::vector<std::array<std::string, 3>> verdict_rows;
  for (const auto& unit : units) {
    output.Summary(unit->plan.data_id);
    try {
      store->EndRun(unit->run_id, LocalTimeNow(),
                    SummaryObject(output.SummaryOf(unit->plan.data_id)));
    } catch (const StoreError& e) {
      control.Fail(e.what());
    }
    if (!unit->plan_run) continue;
    std::string failed;
    const VerdictResult result = CloseVerdict(*unit, options, control, *store, failed);
    if (result == VerdictResult::kFailed) plan_status = kPlanFailed;
    if (result == VerdictResult::kIncomplete && plan_status == 0) plan_status = kPlanIncomplete;
    const std::string label = "ups " + std::to_string(unit->plan.data_id) + " (" +
                              UnitLabel(unit->plan.port, unit->plan.scenario) + ")";
    if (options.json) {
      verdict_objects.push_back("{\"data_id\":" + std::to_string(unit->plan.data_id) +
                                ",\"unit\":" + JsonString(label) +
                                ",\"verdict\":" + JsonString(VerdictResultName(result)) +
                                ",\"failed\":" + JsonString(failed) + "}");
    } else {
      verdict_rows.push_back({label, VerdictResultName(result), failed.empty() ? "-" : failed});
    }
  }
  if (plan && units.size() > 1) {
    if (options.json) {
      std::string rows;
      for (const std::string& row : verdict_objects) rows += (rows.empty() ? "" : ",") + row;
      output.Plain("{\"event\":\"plan verdicts\",\"time\":" + JsonString(JsonTimeNow()) +
                   ",\"plan\":" + JsonString(plan->name) + ",\"units\":[" + rows + "]}");
    } else {
      output.Plain("plan \"" + plan->name + "\" on " + std::to_string(units.size()) + " units:");
      for (const std::string& line : PlanTable(verdict_rows)) output.Plain(line);
    }
  }

  // The last sync: what it leaves unsynced, the closing line says.
  std::string close_error;
  try {
    store->Close();
  } catch (const StoreError& e) {
    close_error = e.what();
  }

  int status = 0;
  const int output_error = output.write_error();
  if (control.failed()) {
    std::cerr << "ups-host: " << control.failure() << "; the run ends, " << StoredWords(*store)
              << std::endl;
    status = 1;
  } else if (output_error != 0 && output_error != EPIPE) {
    std::cerr << "ups-host: cannot write standard output (" << std::strerror(output_error)
              << "); the run ends, " << StoredWords(*store) << std::endl;
    status = 1;
  } else if (!close_error.empty()) {
    std::cerr << "ups-host: " << close_error << "; " << StoredWords(*store) << std::endl;
    status = 1;
  } else if (output_error == 0) {
    std::string silent;
    for (const auto& unit : units) {
      if (unit->loop->line_records() > 0) continue;
      // Named as its lines name it: a simulated unit by its scenario, not by
      // the simulator's passing terminal.
      silent += (silent.empty() ? "" : ", ") + std::string("ups ") +
                std::to_string(unit->plan.data_id) + " (" +
                UnitLabel(unit->plan.port, unit->plan.scenario) + ")";
    }
    if (!silent.empty()) {
      std::cerr << "ups-host: no record from the line of " << silent << std::endl;
      status = 1;
    }
    // A test or cancel the unit's flags never showed was not done.
    std::string unconfirmed;
    for (const auto& unit : units) {
      if (unit->loop->unconfirmed() == 0) continue;
      unconfirmed += (unconfirmed.empty() ? "" : ", ") + std::string("ups ") +
                     std::to_string(unit->plan.data_id) + " (" +
                     UnitLabel(unit->plan.port, unit->plan.scenario) + ")";
    }
    if (!unconfirmed.empty()) {
      std::cerr << "ups-host: a battery test command was not confirmed by the unit: " << unconfirmed
                << std::endl;
      // A plan's verdict already holds it: the test step failed, the verdict
      // is incomplete (or failed), and its status says so.
      if (!plan) status = 1;
    }
  }
  if (status == 0) status = plan_status;
  units.clear();
  provider.reset();
  providers.clear();
  plugin.reset();
  ::close(out_fd);
  // A reader that went away ends the run quietly, as it ends other
  // programs of a pipeline: by SIGPIPE, once every printed record is stored.
  if (status == 0 && output_error == EPIPE) {
    ::signal(SIGPIPE, SIG_DFL);
    ::raise(SIGPIPE);
  }
  return status;
}

}  // namespace ups_host
