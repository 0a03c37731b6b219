// soak-run: ups-host polling megatec-sim's noisy line for a long run, with the
// simulator stopped and started again on the same path now and then.
//
// A noisy line costs a host a full timeout on a quarter of its polls (lost
// carriage returns, garbage, overlong lines), and a reply cut into pieces
// may take up to a tenth of a second, so one host manages about twenty polls
// a second. The polls are therefore shared among pairs of host and simulator
// that run side by side, each pair with its own line, database and seed.
//
// Checks, per pair: the host ends on its own with status 0; every valid
// reply the simulator logged is published once, in order and unchanged
// (decoded here from the logged bytes), except the one in flight when its
// simulator was stopped; nothing else is published; the history holds
// exactly the published records; and the host's resident memory after
// warm-up stays within a bound.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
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

#include "tests/soak/child_process.h"
#include "tests/soak/soak_check.h"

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

struct Pair {
  int index = 0;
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
  long rss_start_kb = -1;
  long rss_end_kb = -1;
  bool host_ended = false;

  long long Polls() const {
    return static_cast<long long>(output.records.size()) + output.no_replies;
  }
};

class Soak {
 public:
  explicit Soak(const Options& options) : o_(options) {}

  int Run();

 private:
  void StartSim(Pair& pair);
  void StartHost(Pair& pair);
  void ReadHost(Pair& pair);
  void Tend(Pair& pair, Clock::time_point now);
  bool Verify();

  const Options& o_;
  fs::path work_;
  std::vector<std::unique_ptr<Pair>> pairs_;
  std::time_t started_wall_ = 0;
  std::time_t ended_wall_ = 0;
  double elapsed_s_ = 0;
};

void Soak::StartSim(Pair& pair) {
  const std::size_t instance = pair.sim_logs.size() + 1;
  const std::string log = (pair.dir / ("sim-" + std::to_string(instance) + ".log")).string();
  const std::uint32_t seed = o_.seed * 7919u + pair.index * 101u + static_cast<unsigned>(instance);
  pair.sim.Start({o_.sim, "--fast", "--scenario", "noisy", "--seed", std::to_string(seed), "--link",
                  pair.link, "--log", log},
                 "", (pair.dir / "sim.err").string());
  pair.sim_logs.push_back(log);
  pair.sim_stopped.push_back(false);

  // Its first line, the terminal's path, says the line is ready.
  std::string first;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (first.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{pair.sim.output_fd(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("megatec-sim of pair " + std::to_string(pair.index) +
                               " did not say where its line is");
    }
    char buffer[256];
    const ssize_t n = ::read(pair.sim.output_fd(), buffer, sizeof buffer);
    if (n <= 0) {
      throw std::runtime_error("megatec-sim of pair " + std::to_string(pair.index) +
                               " ended at start; see " + (pair.dir / "sim.err").string());
    }
    first.append(buffer, static_cast<std::size_t>(n));
  }
  pair.sim.CloseOutput();
  pair.sim_down = false;
}

void Soak::StartHost(Pair& pair) {
  std::ostringstream interval, timeout;
  interval << o_.interval;
  timeout << o_.timeout;
  pair.host.Start(
      {o_.host, "--port", pair.link, "--json", "--data-id", std::to_string(pair.data_id), "--db",
       (pair.dir / "history.db").string(), "--log", (pair.dir / "host.log").string(), "--interval",
       interval.str(), "--timeout", timeout.str(), "--polls", std::to_string(pair.polls)},
      "", (pair.dir / "host.err").string());
}

void Soak::ReadHost(Pair& pair) {
  char buffer[65536];
  const ssize_t n = ::read(pair.host.output_fd(), buffer, sizeof buffer);
  if (n > 0) {
    pair.partial.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pair.partial.find('\n', start)) != std::string::npos;
         start = end + 1) {
      soak::ReadHostLine(pair.partial.substr(start, end - start), pair.output);
    }
    pair.partial.erase(0, start);
    return;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  // End of its output: the host has finished.
  pair.host.CloseOutput();
  pair.host.Reap(true);
  pair.host_ended = true;
  if (!pair.partial.empty()) soak::ReadHostLine(pair.partial, pair.output);
}

void Soak::Tend(Pair& pair, Clock::time_point now) {
  if (pair.host_ended) return;
  if (!pair.sim_down && pair.restarts_done < pair.restart_at.size() &&
      pair.Polls() >= pair.restart_at[pair.restarts_done]) {
    // The port vanishes: the simulator removes its link as it ends.
    pair.sim.Signal(SIGTERM);
    pair.sim.Reap(true);
    pair.sim_stopped.back() = true;
    ++pair.restarts_done;
    pair.sim_down = true;
    pair.down_since = now;
  } else if (pair.sim_down && Seconds(now - pair.down_since) >= o_.down_s) {
    StartSim(pair);
  }
}

int Soak::Run() {
  if (!o_.work.empty()) {
    work_ = o_.work;
    fs::create_directories(work_);
  } else {
    // Memory-backed when there is such a place: the soak measures the host,
    // not the disk's flushes.
    const fs::path base = fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0
                              ? fs::path("/dev/shm")
                              : fs::temp_directory_path();
    std::string pattern = (base / "soak-run.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a work folder");
    work_ = pattern;
  }

  for (int i = 0; i < o_.pairs; ++i) {
    auto pair = std::make_unique<Pair>();
    pair->index = i + 1;
    pair->data_id = 1000u + static_cast<std::uint32_t>(i);
    pair->polls = o_.polls / o_.pairs + (i < o_.polls % o_.pairs ? 1 : 0);
    pair->dir = work_ / ("pair-" + std::to_string(i + 1));
    fs::create_directories(pair->dir);
    pair->link = (pair->dir / "ups").string();
    for (int r = 1; r <= o_.restarts; ++r) {
      pair->restart_at.push_back(pair->polls * r / (o_.restarts + 1));
    }
    pairs_.push_back(std::move(pair));
  }

  std::cout << "soak: " << o_.polls << " polls over " << o_.pairs << " pairs of ups-host and "
            << "megatec-sim --fast --scenario noisy, " << o_.restarts << " restarts each, timeout "
            << o_.timeout << " s; work folder " << work_.string() << std::endl;
  started_wall_ = std::time(nullptr);
  const auto started = Clock::now();
  for (auto& pair : pairs_) StartSim(*pair);
  for (auto& pair : pairs_) StartHost(*pair);

  auto next_sample = Clock::now();
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Pair*> owners;
    for (auto& pair : pairs_) {
      if (pair->host_ended) continue;
      fds.push_back({pair->host.output_fd(), POLLIN, 0});
      owners.push_back(pair.get());
    }
    if (fds.empty()) break;
    const int n = ::poll(fds.data(), fds.size(), 50);
    if (n < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    for (std::size_t i = 0; i < fds.size() && n > 0; ++i) {
      if (fds[i].revents != 0) ReadHost(*owners[i]);
    }

    const auto now = Clock::now();
    for (auto& pair : pairs_) Tend(*pair, now);
    if (now >= next_sample) {
      next_sample = now + std::chrono::milliseconds(250);
      for (auto& pair : pairs_) {
        if (pair->host_ended || !pair->host.Running()) continue;
        const long kb = ResidentKb(pair->host.pid());
        if (kb < 0) continue;
        if (pair->rss_start_kb < 0 && pair->Polls() >= pair->polls * o_.warmup) {
          pair->rss_start_kb = kb;
        }
        pair->rss_end_kb = kb;
      }
    }
    if (Seconds(now - started) > o_.max_seconds) {
      std::cout << "soak: FAILED: not done after " << o_.max_seconds << " s" << std::endl;
      return 1;
    }
  }
  elapsed_s_ = Seconds(Clock::now() - started);
  ended_wall_ = std::time(nullptr);
  for (auto& pair : pairs_) {
    pair->sim.Signal(SIGTERM);
    pair->sim.Reap(true);
  }

  const bool passed = Verify();
  if (passed && !o_.keep) fs::remove_all(work_);
  return passed ? 0 : 1;
}

bool Soak::Verify() {
  long long polls = 0, replies = 0, published = 0, lost = 0, no_replies = 0, rows = 0;
  long long restarts = 0, port_losses = 0;
  std::map<std::string, long long> kinds;
  std::vector<long> starts, ends;
  long worst_growth = 0;
  int worst_pair = 0;
  std::vector<std::string> errors;

  for (auto& pair : pairs_) {
    const std::string who = "pair " + std::to_string(pair->index) + ": ";
    auto note = [&errors, &who](const std::string& what) { errors.push_back(who + what); };
    if (pair->host.Describe() != "exit 0") note("ups-host ended with " + pair->host.Describe());
    if (pair->Polls() != pair->polls) {
      note("ups-host made " + std::to_string(pair->Polls()) + " polls, not " +
           std::to_string(pair->polls));
    }
    for (const std::string& line : pair->output.odd_lines) note("unexpected output: " + line);
    // Each stop of the simulator is one loss of the port, told once, and one
    // return to polling.
    long long losses = 0, returns = 0;
    std::ifstream err(pair->dir / "host.err");
    for (std::string line; std::getline(err, line);) {
      if (line.find(": lost port ") != std::string::npos) {
        ++losses;
      } else if (line.find(" is back, polling resumes") != std::string::npos) {
        ++returns;
      } else {
        note("ups-host said: " + line);
      }
    }
    if (losses != static_cast<long long>(pair->restarts_done) || returns != losses) {
      note("ups-host told " + std::to_string(losses) + " port losses and " +
           std::to_string(returns) + " returns for " + std::to_string(pair->restarts_done) +
           " restarts");
    }
    port_losses += losses;

    std::vector<std::vector<soak::SimResponse>> sims;
    for (const std::string& log : pair->sim_logs) sims.push_back(soak::ReadSimLog(log));
    for (const auto& sim : sims) {
      for (const auto& response : sim) ++kinds[response.kind];
    }
    const soak::PairResult match =
        soak::MatchPublished(sims, pair->sim_stopped, pair->output.records, pair->data_id,
                             started_wall_ - 1, ended_wall_ + 1);
    for (const std::string& e : match.errors) note(e);

    std::vector<std::string> db_errors;
    const std::vector<soak::Bytes> history =
        soak::ReadHistory((pair->dir / "history.db").string(), pair->data_id, db_errors);
    for (const std::string& e : db_errors) note(e);
    if (history != pair->output.records) {
      note("history holds " + std::to_string(history.size()) + " rows for " +
           std::to_string(pair->output.records.size()) + " published records, or other bytes");
    }

    if (pair->rss_start_kb < 0) {
      note("no memory sample after warm-up");
    } else {
      starts.push_back(pair->rss_start_kb);
      ends.push_back(pair->rss_end_kb);
      const long growth = pair->rss_end_kb - pair->rss_start_kb;
      if (growth > worst_growth || worst_pair == 0) {
        worst_growth = growth;
        worst_pair = pair->index;
      }
      if (growth > o_.rss_growth_kb) {
        note("resident memory grew from " + std::to_string(pair->rss_start_kb) + " to " +
             std::to_string(pair->rss_end_kb) + " KiB after warm-up");
      }
    }

    polls += pair->Polls();
    no_replies += pair->output.no_replies;
    replies += match.replies;
    published += static_cast<long long>(pair->output.records.size());
    lost += match.lost_at_restart;
    rows += static_cast<long long>(history.size());
    restarts += static_cast<long long>(pair->restarts_done);
  }

  auto median = [](std::vector<long> v) {
    if (v.empty()) return -1L;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const long long responses = [&kinds] {
    long long n = 0;
    for (const auto& [kind, count] : kinds) n += count;
    return n;
  }();
  std::cout << "soak: " << polls << " polls in " << static_cast<long>(elapsed_s_ + 0.5) << " s ("
            << static_cast<long>(polls / (elapsed_s_ > 0 ? elapsed_s_ : 1)) << " a second)\n"
            << "  responses logged " << responses << ":";
  for (const auto& [kind, count] : kinds) std::cout << " " << kind << " " << count;
  std::cout << "\n"
            << "  replies " << replies << ", published " << published << ", rejected "
            << responses - replies << " (polls without a record " << no_replies
            << "), reply lost at a restart " << lost << "\n"
            << "  restarts " << restarts << " (port losses the hosts told " << port_losses
            << "), history rows " << rows << "\n"
            << "  memory (VmRSS after warm-up -> end, median of " << starts.size() << " hosts) "
            << median(starts) << " -> " << median(ends) << " KiB; largest growth " << worst_growth
            << " KiB (pair " << worst_pair << ")" << std::endl;
  if (errors.empty()) {
    std::cout << "soak: passed" << std::endl;
    return true;
  }
  for (std::size_t i = 0; i < errors.size() && i < 40; ++i) std::cout << "  " << errors[i] << "\n";
  std::cout << "soak: FAILED (" << errors.size() << " problems; files kept in " << work_.string()
            << ")" << std::endl;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{
      "Soak test: ups-host polling megatec-sim's noisy line, the line vanishing and "
      "coming back; prints its figures and fails on any mismatch.",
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
  app.add_option("--max-seconds", o.max_seconds, "give up after this long")->capture_default_str();
  app.add_option("--seed", o.seed, "varies every simulator's seed")->capture_default_str();
  app.add_option("--work", o.work, "folder for the pairs' files (default: a new temporary one)");
  app.add_flag("--keep", o.keep, "keep the files of a run that passed");
  CLI11_PARSE(app, argc, argv);

  ::signal(SIGPIPE, SIG_IGN);
  try {
    return Soak(o).Run();
  } catch (const std::exception& e) {
    std::cout << "soak: FAILED: " << e.what() << std::endl;
    return 1;
  }
}
