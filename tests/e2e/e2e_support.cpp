/*
 * Runs the host and the simulator as child processes for the end-to-end tests, and turns what they
 * leave behind into values to compare. A child's output is gathered only while one of the waiting
 * calls runs Pump, so ReadLine, WaitForError and Wait share the same buffers and none loses what
 * another has read. The simulator's log gives the replies that were sent, the host's JSON lines
 * and its database give the records made of them, and RecordMatchesReply ties the two together.
 */
#include "tests/e2e/e2e_support.h"

#include <fcntl.h>
#include <json/reader.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

int MsUntil(Clock::time_point until) {
  // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on zero. A passed deadline gives 0,
  // since poll takes a negative timeout as forever.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's in place, so it needs a writable string, which
  // then holds the path.
  std::string pattern = (std::filesystem::temp_directory_path() / "ups-host-e2e.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Process::Process(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::vector<std::string>& env) {
  int out[2];
  int err[2];
  // Close-on-exec on all four ends: the new program keeps only the copies dup2 puts on its
  // standard output and error, which do not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // execv wants mutable, null-terminated words. args points into these copies, so words must not
  // change once args is filled.
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  // putenv keeps the pointer it is given, so these strings have to live until execv. An entry
  // replaces an inherited variable of the same name.
  std::vector<std::string> extra_env = env;

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    // _exit leaves the test program's exit handlers and its copied stdio buffers alone. Wait then
    // shows 126 for a bad directory and 127 for a program that could not be started.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (std::string& entry : extra_env) ::putenv(entry.data());
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // With the write ends closed here, end of file arrives once the child and whatever inherited its
  // output have closed theirs.
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Process::~Process() {
  // A negative status_ means not yet reaped. After Wait has reaped the child, its pid may belong
  // to another process and must not be signalled.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// One poll and at most one read per stream. kRead also covers an end of file just met, while
// kQuiet means a timeout or an interrupted wait.
Process::Pumped Process::Pump(Clock::time_point until) {
  if (out_fd_ < 0 && err_fd_ < 0) return Pumped::kClosed;
  // A closed stream has descriptor -1, which poll skips, leaving its revents 0.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  const int n = ::poll(fds, 2, MsUntil(until));
  if (n <= 0) return Pumped::kQuiet;
  int* fd[2] = {&out_fd_, &err_fd_};
  std::string* sink[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(*fd[i], buffer, sizeof buffer);
    if (got > 0) {
      sink[i]->append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(*fd[i]);
      *fd[i] = -1;
    }
  }
  return Pumped::kRead;
}

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds patience) {
  const auto until = Clock::now() + patience;
  for (;;) {
    // out_read_ marks the first character not yet handed out. With "ab\ncd" it moves from 0 to 3
    // and "cd" waits for its newline; out_ itself keeps everything for OutLines.
    const auto end = out_.find('\n', out_read_);
    if (end != std::string::npos) {
      std::string line = out_.substr(out_read_, end - out_read_);
      out_read_ = end + 1;
      return line;
    }
    // Checked after the search, so lines already buffered are still returned once the stream has
    // closed or the time is up.
    if (Clock::now() >= until || out_fd_ < 0) return std::nullopt;
    Pump(until);
  }
}

bool Process::WaitForError(const std::string& needle, std::chrono::milliseconds patience) {
  const auto until = Clock::now() + patience;
  // Searches all of the error text so far, so a message that came before the call counts, and so
  // does one split over two reads.
  while (err_.find(needle) == std::string::npos) {
    if (Clock::now() >= until || err_fd_ < 0) return false;
    Pump(until);
  }
  return true;
}

void Process::Signal(int signal) {
  if (pid_ > 0 && status_ < 0) ::kill(pid_, signal);
}

// Returns -1 if the child still runs when patience ends; a later call may go on waiting. Pumping
// meanwhile keeps a child with much to say from blocking on a full pipe.
int Process::Wait(std::chrono::milliseconds patience) {
  const auto until = Clock::now() + patience;
  while (status_ < 0) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      // Exit status 3 gives 3, death by SIGKILL (9) gives 137. Neither is negative, so status_
      // also records that the child was reaped.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (Clock::now() >= until) return -1;
    // Short slices: the pipes may stay open in a grandchild after the exit.
    Pump(std::min(until, Clock::now() + 20ms));
  }
  // What the child wrote before it ended is in the pipes already.
  while (Pump(Clock::now()) == Pumped::kRead) {
  }
  return status_;
}

// Holds the lines ReadLine already returned too, and a last line without its newline.
std::vector<std::string> Process::OutLines() const {
  std::vector<std::string> lines;
  std::istringstream in(out_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

HostRun RunHost(const std::vector<std::string>& args, const std::string& cwd,
                const std::vector<std::string>& env) {
  Process host(Concat({UPS_HOST_PATH}, args), cwd, env);
  // A host that outlasts the wait gives -1 here and is killed when it goes out of scope.
  const int status = host.Wait();
  return HostRun{status, host.OutLines(), host.err()};
}

Simulator::Simulator(const TempDir& dir, const std::vector<std::string>& args,
                     const std::string& link, const std::string& log)
    : link_(dir / link),
      log_(dir / log),
      process_(Concat({MEGATEC_SIM_PATH, "--fast", "--link", link_, "--log", log_}, args), "") {
  // The first line appears once the terminal and its link are ready.
  const auto first = process_.ReadLine();
  // Throwing here still destroys process_, which kills the child.
  if (!first || first->rfind("/dev/", 0) != 0) {
    throw std::runtime_error("megatec-sim did not start: " + process_.err());
  }
}

std::vector<Simulator::Response> Simulator::Responses() const {
  std::vector<Response> responses;
  std::istringstream in(ReadFile(log_));
  for (std::string line; std::getline(in, line);) {
    const Json::Value entry = ParseJsonLine(line);
    // ParseJsonLine gives null for a line cut short, so that ends up here as well.
    if (!entry.isObject()) throw std::runtime_error("bad simulator log line: " + line);
    responses.push_back(Response{entry["kind"].asString(), FromHex(entry["bytes"].asString()),
                                 entry.get("text", "").asString()});
  }
  return responses;
}

std::optional<ReplyFields> DecodeReply(const std::string& text) {
  // (MMM.M NNN.N PPP.P QQQ RR.R S.SS TT.T b7b6b5b4b3b2b1b0
  static const std::regex kQ1(
      R"(\((\d{3}\.\d) (\d{3}\.\d) (\d{3}\.\d) (\d{3}) (\d{2}\.\d) (\d\.\d\d|\d\d\.\d) (\d\d\.\d) ([01])[01]{7})");
  // Seven captures are the values; the eighth is the first status character alone, the other seven
  // being checked for form only. The whole text has to match.
  std::smatch m;
  if (!std::regex_match(text, m, kQ1)) return std::nullopt;
  ReplyFields fields{};
  for (int i = 0; i < 7; ++i) {
    // Index 3 is the load, three digits without a point: "017" becomes 17. strtof rounds straight
    // to float, which the bytewise comparison in RecordMatchesReply relies on.
    fields.values[i] = i == 3 ? static_cast<float>(std::stoi(m[i + 1].str()))
                              : std::strtof(m[i + 1].str().c_str(), nullptr);
  }
  // Keeps the character, '0' or '1' (48 or 49), not the number, as byte 32 of a record is compared
  // with it.
  fields.utility_fail = static_cast<std::uint8_t>(m[8].str()[0]);
  return fields;
}

Json::Value ParseJsonLine(const std::string& line) {
  Json::CharReaderBuilder builder;
  // Strict mode also refuses comments and anything after the object.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(line.data(), line.data() + line.size(), &value, &errors) ||
      !value.isObject()) {
    return Json::Value();
  }
  return value;
}

Published ParseRecordLine(const std::string& line) {
  Published out;
  out.json = ParseJsonLine(line);
  EXPECT_TRUE(out.json.isObject()) << "not a JSON object: " << line;
  if (!out.json.isObject()) return out;
  EXPECT_EQ(out.json["type"].asInt(), 5035) << line;
  const std::string hex = out.json["record"].asString();
  // 80 hex digits are the 40 bytes RecordMatchesReply asks for. A mismatch fails the test but does
  // not stop the parsing.
  EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]{80}"))) << line;
  out.record = FromHex(hex);
  return out;
}

::testing::AssertionResult RecordMatchesReply(const Bytes& record, const ReplyFields& reply,
                                              std::uint32_t data_id) {
  // The 40 bytes are 4 of device id, seven 4-byte floats from offset 4, the utility-fail character
  // at 32 and 7 of time from 33.
  if (record.size() != 40) return ::testing::AssertionFailure() << "record of " << record.size();
  if (DeviceId(record) != data_id) {
    return ::testing::AssertionFailure() << "device_id " << DeviceId(record);
  }
  for (int i = 0; i < 7; ++i) {
    float got;
    std::memcpy(&got, record.data() + 4 + 4 * i, 4);
    // Compares bits, not values, so no rounding difference passes.
    if (std::memcmp(&got, &reply.values[i], 4) != 0) {
      return ::testing::AssertionFailure()
             << "field " << i + 1 << ": record " << got << ", reply " << reply.values[i];
    }
  }
  if (record[32] != reply.utility_fail) {
    return ::testing::AssertionFailure() << "utility_fail " << int{record[32]};
  }
  return ::testing::AssertionSuccess();
}

std::uint32_t DeviceId(const Bytes& record) {
  // Lowest byte first: 01 00 00 00 is 1. The casts come before the shifts so that a high top byte
  // does not run into an int's sign bit.
  return static_cast<std::uint32_t>(record[0]) | static_cast<std::uint32_t>(record[1]) << 8 |
         static_cast<std::uint32_t>(record[2]) << 16 | static_cast<std::uint32_t>(record[3]) << 24;
}

Bytes RecordTime(const Bytes& record) { return Bytes(record.begin() + 33, record.end()); }

std::vector<HistoryRow> ReadHistory(const std::string& db) {
  sqlite3* handle = nullptr;
  std::vector<HistoryRow> rows;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it has to be closed.
    sqlite3_close(handle);
    ADD_FAILURE() << "cannot open " << db;
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle,
                         "SELECT device_id, type_code, time, record FROM history ORDER BY id", -1,
                         &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // The column pointers last only until the next step, so the row takes copies.
      const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 3));
      rows.push_back(HistoryRow{static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 0)),
                                sqlite3_column_int(stmt, 1),
                                reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)),
                                Bytes(blob, blob + sqlite3_column_bytes(stmt, 3))});
    }
  } else {
    ADD_FAILURE() << sqlite3_errmsg(handle);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return rows;
}

void WriteFile(const std::string& path, const std::string& content) {
  // The temporary stream closes at the end of the statement, so the content is handed to the
  // system before the return.
  std::ofstream(path, std::ios::binary) << content;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as empty text.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  // Takes digits in pairs, "0a1f" giving 10 and 31; an odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
