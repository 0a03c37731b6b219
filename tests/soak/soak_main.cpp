// soak-run: ups-host polling megatec-sim's noisy line for a long run, with the
// simulator stopped and started again on the same path now and then; and,
// side by side with it, one host polling a quiet line for far longer.
//
// A noisy line costs a host a full timeout on a quarter of its polls (lost
// carriage returns, garbage, overlong lines), and a reply cut into pieces
// may take up to a tenth of a second, so one host manages about twenty polls
// a second. The polls are therefore shared among pairs of host and simulator
// that run side by side, each pair with its own line, database and seed.
// Each of those hosts makes only a few thousand polls, too few for its
// memory to show a slow growth, a few bytes a poll.
//
// The long run is one more pair whose simulator answers every poll at once
// (the normal scenario), so its one host makes some hundred thousand polls
// in the same time, its line vanishing and coming back as the others do,
// and its memory is sampled every so many polls.
//
// Checks, per host: it ends on its own with status 0; every valid reply
// the simulator logged is published once, in order and unchanged (decoded
// here from the logged bytes), except the one in flight when its simulator
// was stopped; nothing else is published; the history holds exactly the
// published records; and its resident memory after warm-up stays within a
// bound.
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

struct MemorySample {
  long long polls = 0;  // the host's polls read back when it was taken
  long kb = 0;
};

struct Pair {
  std::string name;  // in messages: "pair 3", "long run"
  int index = 0;
  std::string scenario;
  double interval = 0;
  std::uint32_t data_id = 0;
  long long polls = 0;
  fs::path dir;
  std::string link;
  ChildProcess sim;
  ChildProcess host;
  std::vector<std::string> sim_logs;
  std::vector<bool> sim_stopped;
  std::vector<long long> restart_at;  // poll counts at which to stop the simulator
  std::size_t restarts_done = 0;
  bool sim_down = false;
  Clock::time_point down_since;
  std::string partial;
  soak::HostOutput output;
  // Memory is sampled every sample_every polls, or every quarter second when
  // that is 0, and measured from the first sample at warmup_polls or later.
  long long sample_every = 0;
  long long next_sample_at = 0;
  long long warmup_polls = 0;
  long rss_growth_kb = 0;
  std::vector<MemorySample> rss;
  bool host_ended = false;
  Clock::time_point ended;

  long long Polls() const {
    return static_cast<long long>(output.records.size()) + output.no_replies;
  }
};

// A host's memory as its samples tell it.
struct Memory {
  bool measured = false;  // some sample was taken after warm-up
  MemorySample first, warm, last;
  long peak_kb = 0;  // the largest sample from warm-up on
  long GrowthKb() const { return peak_kb - warm.kb; }
};

Memory Measure(const Pair& pair) {
  Memory m;
  if (pair.rss.empty()) return m;
  m.first = pair.rss.front();
  m.last = pair.rss.back();
  for (const MemorySample& sample : pair.rss) {
    if (!m.measured && sample.polls >= pair.warmup_polls) {
      m.measured = true;
      m.warm = sample;
      m.peak_kb = sample.kb;
    }
    if (m.measured) m.peak_kb = std::max(m.peak_kb, sample.kb);
  }
  return m;
}

// What a host's run adds up to.
struct Figures {
  long long polls = 0, replies = 0, published = 0, lost = 0, no_replies = 0, rows = 0;
  long long restarts = 0, port_losses = 0;
  std::map<std::string, long long> kinds;

  long long Responses() const {
    long long n = 0;
    for (const auto& [kind, count] : kinds) n += count;
    return n;
  }
  void Add(const Figures& f) {
    polls += f.polls;
    replies += f.replies;
    published += f.published;
    lost += f.lost;
    no_replies += f.no_replies;
    rows += f.rows;
    restarts += f.restarts;
    port_losses += f.port_losses;
    for (const auto& [kind, count] : f.kinds) kinds[kind] += count;
  }
  void Print(std::ostream& out) const {
    out << "  responses logged " << Responses() << ":";
    for (const auto& [kind, count] : kinds) out << " " << kind << " " << count;
    out << "\n"
        << "  replies " << replies << ", published " << published << ", rejected "
        << Responses() - replies << " (polls without a record " << no_replies
        << "), reply lost at a restart " << lost << "\n"
        << "  restarts " << restarts << " (port losses told " << port_losses << "), history rows "
        << rows << "\n";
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

class Soak {
 public:
  explicit Soak(const Options& options) : o_(options) {}

  int Run();

 private:
  fs::path MakeWorkFolder() const;
  Pair& AddPair(std::string name, int index, const std::string& scenario, long long polls,
                int restarts);
  void StartSim(Pair& pair);
  void StartHost(Pair& pair);
  void ReadHost(Pair& pair);
  void Tend(Pair& pair, Clock::time_point now);
  static void SampleMemory(Pair& pair);
  Figures Check(Pair& pair, std::vector<std::string>& errors);
  bool Verify();

  const Options& o_;
  WorkFolder work_;                           // before the pairs: their programs end before it goes
  std::vector<std::unique_ptr<Pair>> pairs_;  // the long run's last, when there is one
  Pair* long_ = nullptr;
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
  const unsigned long long need = static_cast<unsigned long long>(o_.polls + o_.long_polls) * 550;
  struct statvfs fs_info {};
  const bool shm = fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0 &&
                   ::statvfs("/dev/shm", &fs_info) == 0 &&
                   static_cast<unsigned long long>(fs_info.f_bavail) * fs_info.f_frsize >= need;
  const fs::path base = shm ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "soak-run.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a work folder");
  return pattern;
}

Pair& Soak::AddPair(std::string name, int index, const std::string& scenario, long long polls,
                    int restarts) {
  auto pair = std::make_unique<Pair>();
  pair->name = std::move(name);
  pair->index = index;
  pair->scenario = scenario;
  pair->polls = polls;
  pair->dir = work_.path / (index > 0 ? "pair-" + std::to_string(index) : std::string("long"));
  fs::create_directories(pair->dir);
  pair->link = (pair->dir / "ups").string();
  for (int r = 1; r <= restarts; ++r) pair->restart_at.push_back(polls * r / (restarts + 1));
  pairs_.push_back(std::move(pair));
  return *pairs_.back();
}

void Soak::StartSim(Pair& pair) {
  const std::size_t instance = pair.sim_logs.size() + 1;
  const std::string log = (pair.dir / ("sim-" + std::to_string(instance) + ".log")).string();
  const std::uint32_t seed = o_.seed * 7919u + pair.index * 101u + static_cast<unsigned>(instance);
  ChildProcess::Options options;
  options.err_file = (pair.dir / "sim.err").string();
  pair.sim.Start({o_.sim, "--fast", "--scenario", pair.scenario, "--seed", std::to_string(seed),
                  "--link", pair.link, "--log", log},
                 options);
  pair.sim_logs.push_back(log);
  pair.sim_stopped.push_back(false);

  // Its first line, the terminal's path, says the line is ready.
  if (!pair.sim.ReadLine(std::chrono::seconds(20))) {
    throw std::runtime_error("megatec-sim of " + pair.name +
                             " did not say where its line is; see " + options.err_file);
  }
  pair.sim_down = false;
}

void Soak::StartHost(Pair& pair) {
  std::ostringstream interval, timeout;
  interval << pair.interval;
  timeout << o_.timeout;
  ChildProcess::Options options;
  options.err_file = (pair.dir / "host.err").string();
  options.keep_output = false;  // a long run prints far more than is worth holding
  pair.host.Start(
      {o_.host, "--port", pair.link, "--json", "--data-id", std::to_string(pair.data_id), "--db",
       (pair.dir / "history.db").string(), "--log", (pair.dir / "host.log").string(), "--interval",
       interval.str(), "--timeout", timeout.str(), "--polls", std::to_string(pair.polls)},
      options);
}

void Soak::ReadHost(Pair& pair) {
  // A bounded batch, so that one busy host does not starve the others.
  for (int i = 0; i < 4096; ++i) {
    const std::optional<std::string> line = pair.host.ReadLine(std::chrono::milliseconds(0));
    if (!line) break;
    soak::ReadHostLine(*line, pair.output);
  }
  if (!pair.host.OutputClosed()) return;
  // End of its output: the host has finished.
  pair.host.Wait();
  pair.host_ended = true;
  pair.ended = Clock::now();
  const std::string rest = pair.host.UnreadOutput();
  if (!rest.empty()) soak::ReadHostLine(rest, pair.output);
}

void Soak::Tend(Pair& pair, Clock::time_point now) {
  if (pair.host_ended) return;
  if (!pair.sim_down && pair.restarts_done < pair.restart_at.size() &&
      pair.Polls() >= pair.restart_at[pair.restarts_done]) {
    // The port vanishes: the simulator removes its link as it ends.
    pair.sim.Stop(SIGTERM);
    pair.sim_stopped.back() = true;
    ++pair.restarts_done;
    pair.sim_down = true;
    pair.down_since = now;
  } else if (pair.sim_down && Seconds(now - pair.down_since) >= o_.down_s) {
    StartSim(pair);
  }
}

void Soak::SampleMemory(Pair& pair) {
  if (pair.host_ended || !pair.host.Running()) return;
  // A host already ending has no VmRSS left to read.
  const long kb = ResidentKb(pair.host.pid());
  if (kb >= 0) pair.rss.push_back({pair.Polls(), kb});
}

int Soak::Run() {
  work_.path = MakeWorkFolder();
  work_.keep = o_.keep || !o_.work.empty();

  for (int i = 0; i < o_.pairs; ++i) {
    const long long polls = o_.polls / o_.pairs + (i < o_.polls % o_.pairs ? 1 : 0);
    Pair& pair = AddPair("pair " + std::to_string(i + 1), i + 1, "noisy", polls, o_.restarts);
    pair.data_id = 1000u + static_cast<std::uint32_t>(i);
    pair.interval = o_.interval;
    pair.warmup_polls = static_cast<long long>(static_cast<double>(polls) * o_.warmup);
    pair.rss_growth_kb = o_.rss_growth_kb;
  }
  if (o_.long_polls > 0) {
    long_ = &AddPair("long run", 0, "normal", o_.long_polls, o_.long_restarts);
    long_->data_id = 2000u;
    long_->interval = o_.long_interval;
    long_->sample_every = o_.long_sample_every;
    long_->warmup_polls = o_.long_warmup_polls;
    long_->rss_growth_kb = o_.long_rss_growth_kb;
  }

  std::cout << "soak: " << o_.polls << " polls over " << o_.pairs << " pairs of ups-host and "
            << "megatec-sim --fast --scenario noisy, " << o_.restarts << " restarts each, timeout "
            << o_.timeout << " s; work folder " << work_.path.string() << std::endl;
  if (long_ != nullptr) {
    std::cout << "long run: " << o_.long_polls << " polls of one ups-host --interval "
              << o_.long_interval << " and megatec-sim --fast --scenario normal, "
              << o_.long_restarts << " restarts, memory every " << o_.long_sample_every
              << " polls from poll " << o_.long_warmup_polls << " on" << std::endl;
  }
  started_wall_ = std::time(nullptr);
  started_ = Clock::now();
  for (auto& pair : pairs_) StartSim(*pair);
  for (auto& pair : pairs_) StartHost(*pair);

  auto next_sample = Clock::now();
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Pair*> owners;
    for (auto& pair : pairs_) {
      if (pair->host_ended) continue;
      fds.push_back({pair->host.out_fd(), POLLIN, 0});
      owners.push_back(pair.get());
    }
    if (fds.empty()) break;
    const int n = ::poll(fds.data(), fds.size(), 50);
    if (n < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    for (std::size_t i = 0; i < fds.size() && n > 0; ++i) {
      if (fds[i].revents == 0) continue;
      Pair& pair = *owners[i];
      ReadHost(pair);
      if (pair.sample_every > 0 && pair.Polls() >= pair.next_sample_at) {
        SampleMemory(pair);
        pair.next_sample_at = (pair.Polls() / pair.sample_every + 1) * pair.sample_every;
      }
    }

    const auto now = Clock::now();
    for (auto& pair : pairs_) Tend(*pair, now);
    if (now >= next_sample) {
      next_sample = now + std::chrono::milliseconds(250);
      for (auto& pair : pairs_) {
        if (pair->sample_every == 0) SampleMemory(*pair);
      }
    }
    if (Seconds(now - started_) > o_.max_seconds) {
      std::cout << "soak: FAILED: not done after " << o_.max_seconds << " s" << std::endl;
      return 1;
    }
  }
  elapsed_s_ = Seconds(Clock::now() - started_);
  ended_wall_ = std::time(nullptr);
  for (auto& pair : pairs_) {
    pair->sim.Stop(SIGTERM);
  }

  return Verify() ? 0 : 1;
}

Figures Soak::Check(Pair& pair, std::vector<std::string>& errors) {
  Figures f;
  const std::string who = pair.name + ": ";
  auto note = [&errors, &who](const std::string& what) { errors.push_back(who + what); };
  if (pair.host.Describe() != "exit 0") note("ups-host ended with " + pair.host.Describe());
  if (pair.Polls() != pair.polls) {
    note("ups-host made " + std::to_string(pair.Polls()) + " polls, not " +
         std::to_string(pair.polls));
  }
  for (const std::string& line : pair.output.odd_lines) note("unexpected output: " + line);
  // Each stop of the simulator is one loss of the port, told once, and one
  // return to polling.
  long long returns = 0;
  std::ifstream err(pair.dir / "host.err");
  for (std::string line; std::getline(err, line);) {
    if (line.find(": lost port ") != std::string::npos) {
      ++f.port_losses;
    } else if (line.find(" is back, polling resumes") != std::string::npos) {
      ++returns;
    } else {
      note("ups-host said: " + line);
    }
  }
  f.restarts = static_cast<long long>(pair.restarts_done);
  if (f.port_losses != f.restarts || returns != f.port_losses) {
    note("ups-host told " + std::to_string(f.port_losses) + " port losses and " +
         std::to_string(returns) + " returns for " + std::to_string(f.restarts) + " restarts");
  }

  std::vector<std::vector<soak::SimResponse>> sims;
  for (const std::string& log : pair.sim_logs) sims.push_back(soak::ReadSimLog(log));
  for (const auto& sim : sims) {
    for (const auto& response : sim) ++f.kinds[response.kind];
  }
  const soak::PairResult match =
      soak::MatchPublished(sims, pair.sim_stopped, pair.output.records, pair.data_id,
                           started_wall_ - 1, ended_wall_ + 1);
  for (const std::string& e : match.errors) note(e);

  std::vector<std::string> db_errors;
  const std::vector<soak::Bytes> history =
      soak::ReadHistory((pair.dir / "history.db").string(), pair.data_id, db_errors);
  for (const std::string& e : db_errors) note(e);
  if (history != pair.output.records) {
    note("history holds " + std::to_string(history.size()) + " rows for " +
         std::to_string(pair.output.records.size()) + " published records, or other bytes");
  }

  if (pair.sample_every > 0) {
    // The whole curve, for a run that failed.
    std::ofstream curve(pair.dir / "memory.txt");
    curve << "# polls VmRSS/KiB\n";
    for (const MemorySample& sample : pair.rss) curve << sample.polls << " " << sample.kb << "\n";
  }
  const Memory memory = Measure(pair);
  if (!memory.measured) {
    note("no memory sample after warm-up");
  } else if (memory.GrowthKb() > pair.rss_growth_kb) {
    note("resident memory grew from " + std::to_string(memory.warm.kb) + " KiB at poll " +
         std::to_string(memory.warm.polls) + " to " + std::to_string(memory.peak_kb) +
         " KiB, more than the " + std::to_string(pair.rss_growth_kb) + " KiB allowed");
  }

  f.polls = pair.Polls();
  f.no_replies = pair.output.no_replies;
  f.replies = match.replies;
  f.published = static_cast<long long>(pair.output.records.size());
  f.lost = match.lost_at_restart;
  f.rows = static_cast<long long>(history.size());
  return f;
}

bool Soak::Verify() {
  Figures pairs;
  std::vector<long> starts, ends;
  long worst_growth = 0;
  std::string worst_pair = "none";
  std::vector<std::string> errors;

  for (auto& pair : pairs_) {
    if (pair.get() == long_) continue;
    pairs.Add(Check(*pair, errors));
    const Memory memory = Measure(*pair);
    if (!memory.measured) continue;
    starts.push_back(memory.warm.kb);
    ends.push_back(memory.last.kb);
    if (memory.GrowthKb() > worst_growth || worst_pair == "none") {
      worst_growth = memory.GrowthKb();
      worst_pair = pair->name;
    }
  }

  auto median = [](std::vector<long> v) {
    if (v.empty()) return -1L;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double pairs_s = [this] {
    Clock::time_point last = started_;
    for (auto& pair : pairs_) {
      if (pair.get() != long_) last = std::max(last, pair->ended);
    }
    return Seconds(last - started_);
  }();
  std::cout << "soak: " << pairs.polls << " polls in " << static_cast<long>(pairs_s + 0.5) << " s ("
            << static_cast<long>(pairs.polls / (pairs_s > 0 ? pairs_s : 1)) << " a second)\n";
  pairs.Print(std::cout);
  std::cout << "  memory (VmRSS after warm-up -> end, median of " << starts.size() << " hosts) "
            << median(starts) << " -> " << median(ends) << " KiB; largest growth " << worst_growth
            << " KiB (" << worst_pair << ")" << std::endl;

  if (long_ != nullptr) {
    const Figures f = Check(*long_, errors);
    const Memory m = Measure(*long_);
    const double long_s = Seconds(long_->ended - started_);
    std::cout << "long run: " << f.polls << " polls in " << static_cast<long>(long_s + 0.5)
              << " s (" << static_cast<long>(f.polls / (long_s > 0 ? long_s : 1)) << " a second)\n";
    f.Print(std::cout);
    std::cout << "  memory (VmRSS, " << long_->rss.size() << " samples) start " << m.first.kb
              << " KiB, after warm-up (poll " << m.warm.polls << ") " << m.warm.kb
              << " KiB, end (poll " << m.last.polls << ") " << m.last.kb
              << " KiB; largest growth after warm-up " << m.GrowthKb() << " KiB (at most "
              << long_->rss_growth_kb << ")" << std::endl;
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
      "coming back, beside one long run of a host polling a quiet line; prints its "
      "figures and fails on any mismatch.",
      "soak-run"};
  app.add_option("--ups-host", o.host, "host program")->capture_default_str();
  app.add_option("--megatec-sim", o.sim, "simulator program")->capture_default_str();
  app.add_option("--pairs", o.pairs, "host and simulator pairs run side by side")
      ->check(CLI::Range(1, 256))
      ->capture_default_str();
  app.add_option("--polls", o.polls, "polls in all")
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
  app.add_option("--long-warmup-polls", o.long_warmup_polls, "its polls before memory is taken")
      ->check(CLI::Range(0LL, 100000000LL))
      ->capture_default_str();
  app.add_option("--long-sample-every", o.long_sample_every, "its polls between memory samples")
      ->check(CLI::Range(1LL, 100000000LL))
      ->capture_default_str();
  app.add_option("--long-rss-growth-kb", o.long_rss_growth_kb,
                 "its largest growth allowed after warm-up")
      ->capture_default_str();
  app.add_option("--max-seconds", o.max_seconds, "give up after this long")->capture_default_str();
  app.add_option("--seed", o.seed, "varies every simulator's seed")->capture_default_str();
  app.add_option("--work", o.work, "folder for the pairs' files (default: a new temporary one)");
  app.add_flag("--keep", o.keep, "keep the run's files (a --work folder is always kept)");
  CLI11_PARSE(app, argc, argv);
  if (o.long_polls > 0 && o.long_warmup_polls >= o.long_polls) {
    std::cerr << "soak-run: --long-warmup-polls must be below --long-polls\n";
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
