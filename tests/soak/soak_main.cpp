// soak-run: ups-host polling megatec-sim's noisy line for a long run, with the
// simulator stopped and started again on the same path now and then; side
// by side with it, one host polling a quiet line for far longer; and one
// host polling a rack of many simulated units at once.
//
// A noisy line costs a host a full timeout on a sixth of its polls (lost
// carriage returns, garbage without one), a refused line up to a normal
// reply's time at 2400 bit/s, and a reply cut into pieces up to a tenth of
// a second, so one host manages about fifteen polls a second. The polls are
// therefore shared among pairs of host and simulator that run side by side,
// each pair with its own line, database and seed. Each of those hosts makes
// only a few thousand polls, too few for its memory to show a slow growth,
// a few bytes a poll.
//
// The long run is one more pair whose simulator answers every poll at once
// (the normal scenario), so its one host makes some hundred thousand polls
// in the same time, its line vanishing and coming back as the others do,
// and its memory is sampled every so many polls.
//
// The rack is one host with one --port per unit (consecutive data ids), its
// units of every kind side by side: normal, noisy, outage, silent, and one
// whose line vanishes and comes back. A silent unit costs its poll a whole
// timeout every time, so the rack does not end by --polls (every unit would
// wait for the silent ones) but by SIGTERM once its units made so many
// polls in all. It then ends with status 1, as some unit gave no record.
//
// Checks, per host: it ends with the status it must (0 on its own after its
// polls; the rack 1, naming its silent units); per unit: every valid reply
// its simulators logged is published once, in order and unchanged (decoded
// here from the logged bytes), under its own data id, except the one in
// flight when a simulator or the host was stopped; nothing else is
// published; the history holds exactly the published records; each loss of
// the line and its return are told once; a unit whose line stays is never
// told lost and a silent unit's polls say so. Every line of output is one
// whole JSON object of one unit. The host's resident memory after warm-up
// stays within a bound.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/soak/soak_check.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = VORLA_UPS_HOST_PATH;
  std::string sim = VORLA_MEGATEC_SIM_PATH;
  int pairs = 40;
  long long polls = 100000;
  int restarts = 3;
  double interval = 0.001;
  double timeout = 0.2;
  double warmup = 0.25;
  long rss_growth_kb = 1024;
  double down_s = 0.2;
  // The long run: 300,000 polls at 0.1 ms intervals take it 60 to 100 s on
  // two cores beside the pairs, which take longer. Its host holds things
  // that grow to a size of their own and then stay, above all the history
  // database's page cache (SQLite's default, about 2 MiB), which fills as
  // the table grows and is full after some 30,000 records (about 75 bytes
  // each in the file); its VmRSS is flat from there on. Memory is therefore
  // measured from 50,000 polls on, whatever the run's length. Past that,
  // runs of 300,000 polls grew by 4 to 8 KiB: 256 KiB leaves room for noise
  // thirty times over and still fails a growth of two bytes a poll (a
  // planted 4 bytes a poll grew it by 980 KiB).
  long long long_polls = 300000;
  double long_interval = 0.0001;
  int long_restarts = 3;
  long long long_warmup_polls = 50000;
  long long long_sample_every = 1000;
  long long_rss_growth_kb = 256;
  // The rack: its units, by scenario ("vanishing" is a normal unit whose
  // line goes away and comes back), and its polls in all.
  std::string rack = "6xnormal,4xnoisy,3xoutage,2xsilent,1xvanishing";
  long long rack_polls = 200000;
  double rack_interval = 0.002;
  double rack_timeout = 0.2;
  int rack_restarts = 3;
  std::uint32_t rack_data_id = 3001;
  long long rack_warmup_polls = 100000;
  long long rack_sample_every = 1000;
  long rack_rss_growth_kb = 512;
  double max_seconds = 900;
  std::uint32_t seed = 1;
  std::string work;
  bool keep = false;
};

long ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Number(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

struct MemorySample {
  long long polls = 0;  // the host's polls read back when it was taken
  long kb = 0;
  // Every line that goes away had gone and come back once: the host's first
  // loss and reopening of a port takes memory once (some 300 KiB), which
  // later ones reuse.
  bool after_return = false;
};

// One simulated unit: its simulator, restarted on the same link now and then.
struct Unit {
  std::string name;      // in messages: "pair 3", "long run", "unit 3005 (noisy)"
  std::string kind;      // the rack's word for it: a scenario, or "vanishing"
  std::string scenario;  // megatec-sim --scenario
  std::uint32_t data_id = 0;
  std::uint32_t seed_base = 0;
  fs::path dir;
  std::string link;
  ChildProcess sim;
  std::vector<std::string> sim_logs;
  std::vector<bool> sim_stopped;
  std::vector<long long> restart_at;  // the host's poll counts at which the line goes
  std::size_t restarts_done = 0;
  bool sim_down = false;
  bool down_at_end = false;  // its host had ended before the line came back
  Clock::time_point down_since;
};

// One ups-host and the units it polls.
struct Host {
  std::string name;  // "pair 3", "long run", "rack"
  fs::path dir;
  std::vector<std::unique_ptr<Unit>> units;
  double interval = 0;
  double timeout = 0;
  long long polls = 0;    // its --polls (per unit); 0: none
  long long stop_at = 0;  // stopped by SIGTERM after this many polls in all; 0: never
  ChildProcess process;
  soak::HostOutput output;
  // Memory is sampled every sample_every polls, or every quarter second when
  // that is 0, and measured from the first sample at warmup_polls or later.
  long long sample_every = 0;
  long long next_sample_at = 0;
  long long warmup_polls = 0;
  long rss_growth_kb = 0;
  std::vector<MemorySample> rss;
  bool stopped = false;  // sent SIGTERM
  bool ended = false;
  Clock::time_point ended_at;

  long long Polls() const { return output.Polls(); }
  bool Silent(const Unit& unit) const { return unit.scenario == "silent"; }
  bool AnySilent() const {
    return std::any_of(units.begin(), units.end(),
                       [](const auto& u) { return u->scenario == "silent"; });
  }
};

// A host's memory as its samples tell it.
struct Memory {
  bool measured = false;  // some sample was taken after warm-up
  MemorySample first, warm, last;
  long peak_kb = 0;  // the largest sample from warm-up on
  long GrowthKb() const { return peak_kb - warm.kb; }
};

Memory Measure(const Host& host) {
  Memory m;
  if (host.rss.empty()) return m;
  m.first = host.rss.front();
  m.last = host.rss.back();
  // A line that never came back before the host ended leaves the return out.
  const bool returned = std::any_of(host.rss.begin(), host.rss.end(),
                                    [](const MemorySample& sample) { return sample.after_return; });
  for (const MemorySample& sample : host.rss) {
    if (!m.measured && sample.polls >= host.warmup_polls && (sample.after_return || !returned)) {
      m.measured = true;
      m.warm = sample;
      m.peak_kb = sample.kb;
    }
    if (m.measured) m.peak_kb = std::max(m.peak_kb, sample.kb);
  }
  return m;
}

// What units' runs add up to.
struct Figures {
  long long units = 0, polls = 0, replies = 0, published = 0, lost = 0, no_records = 0, rows = 0;
  long long restarts = 0, port_losses = 0, port_returns = 0;
  std::map<std::string, long long> kinds;   // of the responses logged
  std::map<std::string, long long> causes;  // of the polls without a record

  long long Responses() const {
    long long n = 0;
    for (const auto& [kind, count] : kinds) n += count;
    return n;
  }
  void Add(const Figures& f) {
    units += f.units;
    polls += f.polls;
    replies += f.replies;
    published += f.published;
    lost += f.lost;
    no_records += f.no_records;
    rows += f.rows;
    restarts += f.restarts;
    port_losses += f.port_losses;
    port_returns += f.port_returns;
    for (const auto& [kind, count] : f.kinds) kinds[kind] += count;
    for (const auto& [cause, count] : f.causes) causes[cause] += count;
  }
  void Print(std::ostream& out, const std::string& indent = "  ") const {
    out << indent << "responses logged " << Responses() << ":";
    for (const auto& [kind, count] : kinds) out << " " << kind << " " << count;
    out << "\n"
        << indent << "replies " << replies << ", published " << published << ", rejected "
        << Responses() - replies - (kinds.count("identity") ? kinds.at("identity") : 0)
        << " (polls without a record " << no_records;
    bool first = true;
    for (const auto& [cause, count] : causes) {
      if (cause.empty()) continue;
      out << (first ? ": " : ", ") << cause << " " << count;
      first = false;
    }
    out << "), reply lost at a stop " << lost << "\n"
        << indent << "restarts " << restarts << " (port losses told " << port_losses << ", returns "
        << port_returns << "), history rows " << rows << "\n";
  }
};

// The run's folder: removed at the end of the run however it ends, unless
// the user keeps it (--keep, or a folder of their own given with --work).
struct WorkFolder {
  fs::path path;
  bool keep = false;
  WorkFolder() = default;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() {
    std::error_code ignored;
    if (!path.empty() && !keep) fs::remove_all(path, ignored);
  }
};

// "6xnormal,2xsilent" into one word per unit; throws on a word it does not know.
std::vector<std::string> RackKinds(const std::string& list) {
  static const std::set<std::string> kKnown = {"normal", "noisy", "outage", "silent", "vanishing"};
  static const std::regex kItem(R"(^(?:([0-9]{1,3})x)?([a-z]+)$)");
  std::vector<std::string> kinds;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    std::smatch m;
    if (!std::regex_match(item, m, kItem) || kKnown.count(m[2]) == 0) {
      throw std::invalid_argument("--rack: not a unit kind: " + item);
    }
    const int count = m[1].matched ? std::stoi(m[1]) : 1;
    for (int i = 0; i < count; ++i) kinds.push_back(m[2]);
  }
  if (kinds.size() > 256) throw std::invalid_argument("--rack: more than 256 units");
  return kinds;
}

// The units a line names: "ups <data id>".
std::set<long long> UnitsNamedIn(const std::string& line) {
  std::set<long long> ids;
  static const std::regex kUnit("\\bups ([0-9]+)\\b");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), kUnit);
       it != std::sregex_iterator(); ++it) {
    ids.insert(std::stoll((*it)[1].str()));
  }
  return ids;
}

class Soak {
 public:
  explicit Soak(const Options& options) : o_(options) {}

  int Run();

 private:
  fs::path MakeWorkFolder() const;
  Host& AddHost(std::string name, const std::string& folder);
  Unit& AddUnit(Host& host, std::string name, const std::string& folder,
                const std::string& scenario, std::uint32_t data_id, int restarts,
                long long restart_span);
  void StartSim(Unit& unit);
  void StartHost(Host& host);
  void ReadHost(Host& host);
  void Tend(Host& host, Clock::time_point now);
  static void SampleMemory(Host& host);
  Figures CheckUnit(const Host& host, const Unit& unit, std::vector<std::string>& errors) const;
  std::vector<Figures> Check(Host& host, std::vector<std::string>& errors);
  void PrintMemory(const Host& host) const;
  bool Verify();

  const Options& o_;
  WorkFolder work_;                           // before the hosts: their programs end before it goes
  std::vector<std::unique_ptr<Host>> hosts_;  // pairs, then the long run and the rack
  Host* long_ = nullptr;
  Host* rack_ = nullptr;
  Clock::time_point started_;
  std::time_t started_wall_ = 0;
  std::time_t ended_wall_ = 0;
  double elapsed_s_ = 0;
};

fs::path Soak::MakeWorkFolder() const {
  if (!o_.work.empty()) {
    fs::create_directories(o_.work);
    return o_.work;
  }
  // Memory-backed when there is such a place with room to spare: the soak
  // measures the hosts, not the disk's flushes. A simulator logs about 200
  // bytes a response and a history takes about 75 a record; twice that is
  // asked for, since a small /dev/shm (a container's) filling up midway
  // would fail the run for nothing the hosts did.
  const unsigned long long need =
      static_cast<unsigned long long>(o_.polls + o_.long_polls + o_.rack_polls) * 550;
  struct statvfs fs_info {};
  const bool shm = fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0 &&
                   ::statvfs("/dev/shm", &fs_info) == 0 &&
                   static_cast<unsigned long long>(fs_info.f_bavail) * fs_info.f_frsize >= need;
  const fs::path base = shm ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "soak-run.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a work folder");
  return pattern;
}

Host& Soak::AddHost(std::string name, const std::string& folder) {
  auto host = std::make_unique<Host>();
  host->name = std::move(name);
  host->dir = work_.path / folder;
  fs::create_directories(host->dir);
  hosts_.push_back(std::move(host));
  return *hosts_.back();
}

Unit& Soak::AddUnit(Host& host, std::string name, const std::string& folder,
                    const std::string& scenario, std::uint32_t data_id, int restarts,
                    long long restart_span) {
  auto unit = std::make_unique<Unit>();
  unit->name = std::move(name);
  unit->scenario = scenario;
  unit->kind = scenario;
  unit->data_id = data_id;
  unit->seed_base = data_id * 101u;
  unit->dir = folder.empty() ? host.dir : host.dir / folder;
  fs::create_directories(unit->dir);
  unit->link = (unit->dir / "ups").string();
  for (int r = 1; r <= restarts; ++r) {
    unit->restart_at.push_back(restart_span * r / (restarts + 1));
  }
  host.units.push_back(std::move(unit));
  return *host.units.back();
}

void Soak::StartSim(Unit& unit) {
  const std::size_t instance = unit.sim_logs.size() + 1;
  const std::string log = (unit.dir / ("sim-" + std::to_string(instance) + ".log")).string();
  const std::uint32_t seed = o_.seed * 7919u + unit.seed_base + static_cast<unsigned>(instance);
  ChildProcess::Options options;
  options.err_file = (unit.dir / "sim.err").string();
  unit.sim.Start({o_.sim, "--fast", "--scenario", unit.scenario, "--seed", std::to_string(seed),
                  "--link", unit.link, "--log", log},
                 options);
  unit.sim_logs.push_back(log);
  unit.sim_stopped.push_back(false);

  // Its first line, the terminal's path, says the line is ready.
  if (!unit.sim.ReadLine(std::chrono::seconds(20))) {
    throw std::runtime_error("megatec-sim of " + unit.name +
                             " did not say where its line is; see " + options.err_file);
  }
  unit.sim_down = false;
}

void Soak::StartHost(Host& host) {
  std::vector<std::string> argv = {o_.host};
  for (const auto& unit : host.units) argv.insert(argv.end(), {"--port", unit->link});
  argv.insert(argv.end(),
              {"--json", "--data-id", std::to_string(host.units.front()->data_id), "--db",
               (host.dir / "history.db").string(), "--log", (host.dir / "host.log").string(),
               "--interval", Number(host.interval), "--timeout", Number(host.timeout)});
  if (host.polls > 0) argv.insert(argv.end(), {"--polls", std::to_string(host.polls)});
  ChildProcess::Options options;
  options.err_file = (host.dir / "host.err").string();
  options.keep_output = false;  // a long run prints far more than is worth holding
  host.process.Start(argv, options);
}

void Soak::ReadHost(Host& host) {
  // A bounded batch, so that one busy host does not starve the others.
  for (int i = 0; i < 4096; ++i) {
    const std::optional<std::string> line = host.process.ReadLine(std::chrono::milliseconds(0));
    if (!line) break;
    soak::ReadHostLine(*line, host.output);
  }
  if (!host.process.OutputClosed()) return;
  // End of its output: the host has finished.
  host.process.Wait();
  host.ended = true;
  host.ended_at = Clock::now();
  const std::string rest = host.process.UnreadOutput();
  if (!rest.empty()) soak::ReadHostLine(rest, host.output);
  for (auto& unit : host.units) {
    unit->down_at_end = unit->sim_down;
    if (!unit->sim_down) unit->sim.Stop(SIGTERM);
  }
}

void Soak::Tend(Host& host, Clock::time_point now) {
  if (host.ended) return;
  if (host.stop_at > 0 && !host.stopped && host.Polls() >= host.stop_at) {
    host.process.Signal(SIGTERM);
    host.stopped = true;
  }
  for (auto& unit_ptr : host.units) {
    Unit& unit = *unit_ptr;
    if (!unit.sim_down && unit.restarts_done < unit.restart_at.size() &&
        host.Polls() >= unit.restart_at[unit.restarts_done] && !host.stopped) {
      // The port vanishes: the simulator removes its link as it ends.
      unit.sim.Stop(SIGTERM);
      unit.sim_stopped.back() = true;
      ++unit.restarts_done;
      unit.sim_down = true;
      unit.down_since = now;
    } else if (unit.sim_down && Seconds(now - unit.down_since) >= o_.down_s) {
      StartSim(unit);
    }
  }
}

void Soak::SampleMemory(Host& host) {
  if (host.ended || !host.process.Running()) return;
  // A host already ending has no VmRSS left to read.
  const long kb = ResidentKb(host.process.pid());
  const bool after_return =
      std::all_of(host.units.begin(), host.units.end(), [&host](const auto& unit) {
        const auto out = host.output.units.find(unit->data_id);
        return unit->restart_at.empty() ||
               (out != host.output.units.end() && out->second.port_back > 0);
      });
  if (kb >= 0) host.rss.push_back({host.Polls(), kb, after_return});
}

int Soak::Run() {
  work_.path = MakeWorkFolder();
  work_.keep = o_.keep || !o_.work.empty();

  for (int i = 0; i < o_.pairs; ++i) {
    const long long polls = o_.polls / o_.pairs + (i < o_.polls % o_.pairs ? 1 : 0);
    const std::string name = "pair " + std::to_string(i + 1);
    Host& host = AddHost(name, "pair-" + std::to_string(i + 1));
    AddUnit(host, name, "", "noisy", 1000u + static_cast<std::uint32_t>(i), o_.restarts, polls);
    host.interval = o_.interval;
    host.timeout = o_.timeout;
    host.polls = polls;
    host.warmup_polls = static_cast<long long>(static_cast<double>(polls) * o_.warmup);
    host.rss_growth_kb = o_.rss_growth_kb;
  }
  if (o_.long_polls > 0) {
    long_ = &AddHost("long run", "long");
    AddUnit(*long_, "long run", "", "normal", 2000u, o_.long_restarts, o_.long_polls);
    long_->interval = o_.long_interval;
    long_->timeout = o_.timeout;
    long_->polls = o_.long_polls;
    long_->sample_every = o_.long_sample_every;
    long_->warmup_polls = o_.long_warmup_polls;
    long_->rss_growth_kb = o_.long_rss_growth_kb;
  }
  const std::vector<std::string> rack_kinds = RackKinds(o_.rack);
  if (o_.rack_polls > 0 && !rack_kinds.empty()) {
    rack_ = &AddHost("rack", "rack");
    for (std::size_t i = 0; i < rack_kinds.size(); ++i) {
      const std::string& kind = rack_kinds[i];
      const std::uint32_t data_id = o_.rack_data_id + static_cast<std::uint32_t>(i);
      const bool vanishes = kind == "vanishing";
      Unit& unit = AddUnit(*rack_, "unit " + std::to_string(data_id) + " (" + kind + ")",
                           "unit-" + std::to_string(data_id), vanishes ? "normal" : kind, data_id,
                           vanishes ? o_.rack_restarts : 0, o_.rack_polls);
      unit.kind = kind;
    }
    rack_->interval = o_.rack_interval;
    rack_->timeout = o_.rack_timeout;
    rack_->stop_at = o_.rack_polls;
    rack_->sample_every = o_.rack_sample_every;
    rack_->warmup_polls = o_.rack_warmup_polls;
    rack_->rss_growth_kb = o_.rack_rss_growth_kb;
  }

  if (o_.pairs > 0) {
    std::cout << "soak: " << o_.polls << " polls over " << o_.pairs << " pairs of ups-host and "
              << "megatec-sim --fast --scenario noisy, " << o_.restarts
              << " restarts each, timeout " << o_.timeout << " s" << std::endl;
  }
  std::cout << "soak: work folder " << work_.path.string() << std::endl;
  if (long_ != nullptr) {
    std::cout << "long run: " << o_.long_polls << " polls of one ups-host --interval "
              << o_.long_interval << " and megatec-sim --fast --scenario normal, "
              << o_.long_restarts << " restarts, memory every " << o_.long_sample_every
              << " polls from poll " << o_.long_warmup_polls << " and its line's first return on"
              << std::endl;
  }
  if (rack_ != nullptr) {
    std::cout << "rack: " << o_.rack_polls << " polls in all of one ups-host --interval "
              << o_.rack_interval << " --timeout " << o_.rack_timeout << " with "
              << rack_->units.size() << " ports (" << o_.rack << ", data ids " << o_.rack_data_id
              << " on), a vanishing line restarted " << o_.rack_restarts << " times, memory every "
              << o_.rack_sample_every << " polls from poll " << o_.rack_warmup_polls
              << " and that line's first return on" << std::endl;
  }
  started_wall_ = std::time(nullptr);
  started_ = Clock::now();
  for (auto& host : hosts_) {
    for (auto& unit : host->units) StartSim(*unit);
  }
  for (auto& host : hosts_) StartHost(*host);

  auto next_sample = Clock::now();
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Host*> owners;
    for (auto& host : hosts_) {
      if (host->ended) continue;
      fds.push_back({host->process.out_fd(), POLLIN, 0});
      owners.push_back(host.get());
    }
    if (fds.empty()) break;
    const int n = ::poll(fds.data(), fds.size(), 50);
    if (n < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    for (std::size_t i = 0; i < fds.size() && n > 0; ++i) {
      if (fds[i].revents == 0) continue;
      Host& host = *owners[i];
      ReadHost(host);
      if (host.sample_every > 0 && host.Polls() >= host.next_sample_at) {
        SampleMemory(host);
        host.next_sample_at = (host.Polls() / host.sample_every + 1) * host.sample_every;
      }
    }

    const auto now = Clock::now();
    for (auto& host : hosts_) Tend(*host, now);
    if (now >= next_sample) {
      next_sample = now + std::chrono::milliseconds(250);
      for (auto& host : hosts_) {
        if (host->sample_every == 0) SampleMemory(*host);
      }
    }
    if (Seconds(now - started_) > o_.max_seconds) {
      std::cout << "soak: FAILED: not done after " << o_.max_seconds << " s" << std::endl;
      return 1;
    }
  }
  elapsed_s_ = Seconds(Clock::now() - started_);
  ended_wall_ = std::time(nullptr);
  return Verify() ? 0 : 1;
}

Figures Soak::CheckUnit(const Host& host, const Unit& unit,
                        std::vector<std::string>& errors) const {
  Figures f;
  f.units = 1;
  auto note = [&errors, &unit](const std::string& what) {
    errors.push_back(unit.name + ": " + what);
  };
  const auto found = host.output.units.find(unit.data_id);
  const soak::UnitOutput none;
  const soak::UnitOutput& out = found == host.output.units.end() ? none : found->second;

  if (host.polls > 0 && out.Polls() != host.polls) {
    note("ups-host made " + std::to_string(out.Polls()) + " polls, not " +
         std::to_string(host.polls));
  } else if (out.Polls() == 0) {
    note("never polled");
  }
  if (out.cached != 0)
    note(std::to_string(out.cached) + " records from the cache of a new database");

  // Each stop of the simulator is one loss of the port, told once, and one
  // return to polling.
  f.restarts = static_cast<long long>(unit.restarts_done);
  f.port_losses = out.port_lost;
  f.port_returns = out.port_back;
  const long long returns = f.restarts - (unit.down_at_end ? 1 : 0);
  if (f.port_losses != f.restarts || f.port_returns != returns) {
    note("ups-host told " + std::to_string(f.port_losses) + " port losses and " +
         std::to_string(f.port_returns) + " returns for " + std::to_string(f.restarts) +
         " restarts");
  }
  f.causes = out.causes;
  if (unit.restart_at.empty() && out.causes.count("port lost") != 0) {
    note(std::to_string(out.causes.at("port lost")) + " polls told the port lost, which stayed");
  }
  if (host.Silent(unit)) {
    for (const auto& [cause, count] : out.causes) {
      if (cause != "silent" && !cause.empty()) {
        note(std::to_string(count) + " polls of a silent unit told \"" + cause + "\"");
      }
    }
  }

  std::vector<std::vector<soak::SimResponse>> sims;
  for (const std::string& log : unit.sim_logs) sims.push_back(soak::ReadSimLog(log));
  for (const auto& sim : sims) {
    for (const auto& response : sim) ++f.kinds[response.kind];
  }
  // A host stopped by signal may leave the reply of its last poll unread.
  std::vector<bool> stopped = unit.sim_stopped;
  if (host.stopped && !stopped.empty()) stopped.back() = true;
  const soak::PairResult match =
      soak::MatchPublished(sims, stopped, out, unit.data_id, started_wall_ - 1, ended_wall_ + 1);
  for (const std::string& e : match.errors) note(e);

  f.polls = out.Polls();
  f.no_records = out.no_records;
  f.replies = match.replies;
  f.published = static_cast<long long>(out.records.size());
  f.lost = match.lost_at_restart;
  return f;
}

std::vector<Figures> Soak::Check(Host& host, std::vector<std::string>& errors) {
  auto note = [&errors, &host](const std::string& what) {
    errors.push_back(host.name + ": " + what);
  };
  // Some unit gives no record from the line, ever: the run is not a success.
  const std::string expected = host.AnySilent() ? "exit 1" : "exit 0";
  if (host.process.Describe() != expected) {
    note("ups-host ended with " + host.process.Describe() + ", not " + expected);
  }
  if (host.output.odd != 0) {
    note(std::to_string(host.output.odd) + " lines that are not one whole object of one unit");
    for (const std::string& line : host.output.odd_lines) note("unexpected output: " + line);
  }
  std::set<std::uint32_t> ids;
  for (const auto& unit : host.units) ids.insert(unit->data_id);
  for (const auto& [id, unit] : host.output.units) {
    if (ids.count(id) == 0) note("lines under data id " + std::to_string(id) + ", of no unit");
  }

  // Standard error: the host's own failures only, and the closing line of a
  // run in which some unit gave no record, naming those units and no other.
  bool closing_seen = false;
  std::ifstream err(host.dir / "host.err");
  for (std::string line; std::getline(err, line);) {
    if (host.AnySilent() && !closing_seen && line.find("no record") != std::string::npos) {
      closing_seen = true;
      const std::set<long long> named = UnitsNamedIn(line);
      for (const auto& unit : host.units) {
        if ((named.count(unit->data_id) != 0) != host.Silent(*unit)) {
          note("its closing line " + std::string(host.Silent(*unit) ? "misses " : "names ") +
               unit->name + ": " + line);
        }
      }
    } else {
      note("ups-host said: " + line);
    }
  }
  if (host.AnySilent() && !closing_seen) note("no closing line names the units without a record");

  std::vector<std::string> db_errors;
  const auto history = soak::ReadHistory((host.dir / "history.db").string(), db_errors);
  for (const std::string& e : db_errors) note(e);
  for (const auto& [id, rows] : history) {
    if (ids.count(id) == 0) note(std::to_string(rows.size()) + " history rows of no unit's id");
  }

  std::vector<Figures> figures;
  for (const auto& unit : host.units) {
    Figures f = CheckUnit(host, *unit, errors);
    const auto rows = history.find(unit->data_id);
    const std::vector<soak::Bytes> none;
    const std::vector<soak::Bytes>& held = rows == history.end() ? none : rows->second;
    const auto out = host.output.units.find(unit->data_id);
    const std::vector<soak::Bytes>& published =
        out == host.output.units.end() ? none : out->second.records;
    if (held != published) {
      errors.push_back(unit->name + ": history holds " + std::to_string(held.size()) +
                       " rows for " + std::to_string(published.size()) +
                       " published records, or other bytes");
    }
    f.rows = static_cast<long long>(held.size());
    figures.push_back(f);
  }

  if (host.sample_every > 0) {
    // The whole curve, for a run that failed.
    std::ofstream curve(host.dir / "memory.txt");
    curve << "# polls VmRSS/KiB\n";
    for (const MemorySample& sample : host.rss) curve << sample.polls << " " << sample.kb << "\n";
  }
  const Memory memory = Measure(host);
  if (!memory.measured) {
    note("no memory sample after warm-up");
  } else if (memory.GrowthKb() > host.rss_growth_kb) {
    note("resident memory grew from " + std::to_string(memory.warm.kb) + " KiB at poll " +
         std::to_string(memory.warm.polls) + " to " + std::to_string(memory.peak_kb) +
         " KiB, more than the " + std::to_string(host.rss_growth_kb) + " KiB allowed");
  }
  return figures;
}

void Soak::PrintMemory(const Host& host) const {
  const Memory m = Measure(host);
  std::cout << "  memory (VmRSS, " << host.rss.size() << " samples) start " << m.first.kb
            << " KiB, after warm-up (poll " << m.warm.polls << ") " << m.warm.kb
            << " KiB, end (poll " << m.last.polls << ") " << m.last.kb
            << " KiB; largest growth after warm-up " << m.GrowthKb() << " KiB (at most "
            << host.rss_growth_kb << ")" << std::endl;
}

bool Soak::Verify() {
  Figures pairs;
  std::vector<long> starts, ends;
  long worst_growth = 0;
  std::string worst_pair = "none";
  std::vector<std::string> errors;

  for (auto& host : hosts_) {
    if (host.get() == long_ || host.get() == rack_) continue;
    for (const Figures& f : Check(*host, errors)) pairs.Add(f);
    const Memory memory = Measure(*host);
    if (!memory.measured) continue;
    starts.push_back(memory.warm.kb);
    ends.push_back(memory.last.kb);
    if (memory.GrowthKb() > worst_growth || worst_pair == "none") {
      worst_growth = memory.GrowthKb();
      worst_pair = host->name;
    }
  }

  auto median = [](std::vector<long> v) {
    if (v.empty()) return -1L;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto rate = [](long long polls, double s) {
    return " (" + std::to_string(static_cast<long>(polls / (s > 0 ? s : 1))) + " a second)";
  };
  if (o_.pairs > 0 && hosts_.size() > (long_ ? 1u : 0u) + (rack_ ? 1u : 0u)) {
    Clock::time_point last = started_;
    for (auto& host : hosts_) {
      if (host.get() != long_ && host.get() != rack_) last = std::max(last, host->ended_at);
    }
    const double pairs_s = Seconds(last - started_);
    std::cout << "soak: " << pairs.polls << " polls in " << static_cast<long>(pairs_s + 0.5) << " s"
              << rate(pairs.polls, pairs_s) << "\n";
    pairs.Print(std::cout);
    std::cout << "  memory (VmRSS after warm-up -> end, median of " << starts.size() << " hosts) "
              << median(starts) << " -> " << median(ends) << " KiB; largest growth " << worst_growth
              << " KiB (" << worst_pair << ")" << std::endl;
  }

  if (long_ != nullptr) {
    Figures f;
    for (const Figures& unit : Check(*long_, errors)) f.Add(unit);
    const double long_s = Seconds(long_->ended_at - started_);
    std::cout << "long run: " << f.polls << " polls in " << static_cast<long>(long_s + 0.5) << " s"
              << rate(f.polls, long_s) << "\n";
    f.Print(std::cout);
    PrintMemory(*long_);
  }

  if (rack_ != nullptr) {
    const std::vector<Figures> units = Check(*rack_, errors);
    Figures all;
    std::map<std::string, Figures> by_kind;
    std::map<std::string, std::pair<long long, long long>> polls_range;  // fewest, most
    for (std::size_t i = 0; i < units.size(); ++i) {
      all.Add(units[i]);
      const std::string& kind = rack_->units[i]->kind;
      by_kind[kind].Add(units[i]);
      auto [range, fresh] = polls_range.try_emplace(kind, units[i].polls, units[i].polls);
      if (!fresh) {
        range->second.first = std::min(range->second.first, units[i].polls);
        range->second.second = std::max(range->second.second, units[i].polls);
      }
    }
    const double rack_s = Seconds(rack_->ended_at - started_);
    std::cout << "rack: " << all.polls << " polls of " << units.size() << " units in "
              << static_cast<long>(rack_s + 0.5) << " s" << rate(all.polls, rack_s) << ", "
              << rack_->process.Describe() << "\n";
    for (const auto& [kind, f] : by_kind) {
      const auto& [fewest, most] = polls_range[kind];
      std::cout << "  " << f.units << " " << kind << ": " << fewest << " to " << most
                << " polls a unit\n";
      f.Print(std::cout, "    ");
    }
    PrintMemory(*rack_);
  }
  std::cout << "soak: all done in " << static_cast<long>(elapsed_s_ + 0.5) << " s" << std::endl;

  if (errors.empty()) {
    std::cout << "soak: passed" << std::endl;
    return true;
  }
  for (std::size_t i = 0; i < errors.size() && i < 40; ++i) std::cout << "  " << errors[i] << "\n";
  std::cout << "soak: FAILED (" << errors.size() << " problems; "
            << (work_.keep ? "files kept in " + work_.path.string()
                           : std::string("run with --keep to keep the files"))
            << ")" << std::endl;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{
      "Soak test: ups-host polling megatec-sim's noisy line, the line vanishing and "
      "coming back, beside one long run of a host polling a quiet line and one host "
      "polling a rack of many units; prints its figures and fails on any mismatch.",
      "soak-run"};
  app.add_option("--ups-host", o.host, "host program")->capture_default_str();
  app.add_option("--megatec-sim", o.sim, "simulator program")->capture_default_str();
  app.add_option("--pairs", o.pairs, "host and simulator pairs run side by side, 0 for none")
      ->check(CLI::Range(0, 256))
      ->capture_default_str();
  app.add_option("--polls", o.polls, "polls of the pairs in all")
      ->check(CLI::Range(1LL, 100000000LL))
      ->capture_default_str();
  app.add_option("--restarts", o.restarts, "times each simulator is stopped and started again")
      ->check(CLI::Range(0, 100))
      ->capture_default_str();
  app.add_option("--interval", o.interval, "ups-host --interval")->capture_default_str();
  app.add_option("--timeout", o.timeout, "ups-host --timeout")->capture_default_str();
  app.add_option("--warmup", o.warmup, "share of a host's polls before its memory is taken")
      ->check(CLI::Range(0.0, 0.9))
      ->capture_default_str();
  app.add_option("--rss-growth-kb", o.rss_growth_kb, "largest growth allowed after warm-up")
      ->capture_default_str();
  app.add_option("--down", o.down_s, "seconds the line stays away at a restart")
      ->capture_default_str();
  app.add_option("--long-polls", o.long_polls, "polls of the long run's one host, 0 for none")
      ->check(CLI::Range(0LL, 100000000LL))
      ->capture_default_str();
  app.add_option("--long-interval", o.long_interval, "its ups-host --interval")
      ->capture_default_str();
  app.add_option("--long-restarts", o.long_restarts, "times its simulator is stopped and started")
      ->check(CLI::Range(0, 100))
      ->capture_default_str();
  app.add_option("--long-warmup-polls", o.long_warmup_polls,
                 "its polls before memory is taken (and its line's first return)")
      ->check(CLI::Range(0LL, 100000000LL))
      ->capture_default_str();
  app.add_option("--long-sample-every", o.long_sample_every, "its polls between memory samples")
      ->check(CLI::Range(1LL, 100000000LL))
      ->capture_default_str();
  app.add_option("--long-rss-growth-kb", o.long_rss_growth_kb,
                 "its largest growth allowed after warm-up")
      ->capture_default_str();
  app.add_option("--rack", o.rack,
                 "the rack's units: a comma list of KIND or NxKIND, KIND one of normal, noisy, "
                 "outage, silent, vanishing")
      ->capture_default_str();
  app.add_option("--rack-polls", o.rack_polls, "polls of the rack's units in all, 0 for no rack")
      ->check(CLI::Range(0LL, 100000000LL))
      ->capture_default_str();
  app.add_option("--rack-interval", o.rack_interval, "its ups-host --interval")
      ->capture_default_str();
  app.add_option("--rack-timeout", o.rack_timeout, "its ups-host --timeout")->capture_default_str();
  app.add_option("--rack-restarts", o.rack_restarts, "times the vanishing line goes and comes")
      ->check(CLI::Range(0, 100))
      ->capture_default_str();
  app.add_option("--rack-data-id", o.rack_data_id, "its first unit's data id")
      ->check(CLI::Range(1u, 4000000000u))
      ->capture_default_str();
  app.add_option("--rack-warmup-polls", o.rack_warmup_polls,
                 "its polls before memory is taken (and its line's first return)")
      ->check(CLI::Range(0LL, 100000000LL))
      ->capture_default_str();
  app.add_option("--rack-sample-every", o.rack_sample_every, "its polls between memory samples")
      ->check(CLI::Range(1LL, 100000000LL))
      ->capture_default_str();
  app.add_option("--rack-rss-growth-kb", o.rack_rss_growth_kb,
                 "its largest growth allowed after warm-up")
      ->capture_default_str();
  app.add_option("--max-seconds", o.max_seconds, "give up after this long")->capture_default_str();
  app.add_option("--seed", o.seed, "varies every simulator's seed")->capture_default_str();
  app.add_option("--work", o.work, "folder for the run's files (default: a new temporary one)");
  app.add_flag("--keep", o.keep, "keep the run's files (a --work folder is always kept)");
  CLI11_PARSE(app, argc, argv);
  if (o.long_polls > 0 && o.long_warmup_polls >= o.long_polls) {
    std::cerr << "soak-run: --long-warmup-polls must be below --long-polls\n";
    return 2;
  }
  if (o.rack_polls > 0 && o.rack_warmup_polls >= o.rack_polls) {
    std::cerr << "soak-run: --rack-warmup-polls must be below --rack-polls\n";
    return 2;
  }
  try {
    RackKinds(o.rack);
  } catch (const std::invalid_argument& e) {
    std::cerr << "soak-run: " << e.what() << "\n";
    return 2;
  }

  ::signal(SIGPIPE, SIG_IGN);
  try {
    return Soak(o).Run();
  } catch (const std::exception& e) {
    std::cout << "soak: FAILED: " << e.what() << std::endl;
    return 1;
  }
}
