// What a running host says and keeps when the world under it changes: the
// database removed, renamed away or replaced; standard output full or closed
// (and the history command's outputs too); readers beside it, one killed
// with -9; and its file system turned read-only at a random moment, which
// also cuts what reached the disk as a power cut would.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <sstream>

#include "tests/support/programs.h"
#include "tests/ups_host/store/store_support.h"

extern char** environ;

namespace {

std::vector<std::string> Host(const TempDir& dir, const std::vector<std::string>& more,
                              const std::string& units = "1") {
  return Concat({UPS_HOST_PATH, "--simulate", units, "--sim-program", MEGATEC_SIM_PATH,
                 "--sim-arg=--fast", "--db", dir / "h.db", "--log", dir / "host.log"},
                more);
}

std::vector<Bytes> PrintedRecords(const std::vector<std::string>& lines) {
  std::vector<Bytes> records;
  for (const std::string& line : lines) {
    const Json::Value json = ParseJsonLine(line);
    if (json.isObject() && json["record"].isString()) {
      records.push_back(FromHex(json["record"].asString()));
    }
  }
  return records;
}

std::vector<Bytes> TableRecords(const std::string& db) {
  std::vector<Bytes> records;
  for (const HistoryRow& row : ReadHistory(db)) records.push_back(row.record);
  return records;
}

struct Gone {
  const char* name;
  const char* command;  // run in the test's folder while the host runs
  const char* kept;     // where the records are then, in the folder
  const char* said;     // what the host's last line says happened, after the path
};

class FileGone : public ::testing::TestWithParam<Gone> {};

// Noticed within a poll interval, told with what happened, exit 1, and every
// printed record in the file the host had open, whatever its name now.
TEST_P(FileGone, EndsTheRunAndKeepsEveryRecord) {
  if (kEmulated) GTEST_SKIP() << "an emulated host cannot start the simulator";
  TempDir dir;
  Process host(Host(dir, {"--json", "--interval", "0.02"}), dir.path());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ReadPollLine(host)) << host.err();
  Process change({"/bin/sh", "-c", GetParam().command}, dir.path());
  ASSERT_EQ(change.Wait(), 0) << change.err();
  ASSERT_EQ(host.Wait(), 1) << host.err();
  std::string said = GetParam().said;
  for (auto at = said.find("{dir}"); at != std::string::npos; at = said.find("{dir}")) {
    said.replace(at, 5, dir.path());
  }
  EXPECT_EQ(host.err().rfind("ups-host: the database " + dir / "h.db" + said, 0), 0u) << host.err();
  EXPECT_EQ(std::count(host.err().begin(), host.err().end(), '\n'), 1) << host.err();
  const std::vector<Bytes> printed = PrintedRecords(host.OutLines());
  EXPECT_GE(printed.size(), 5u);
  EXPECT_TRUE(TableRecords(dir / GetParam().kept) == printed)
      << "not every printed record, or another, is in the file the host had open";
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileGone,
    ::testing::Values(
        Gone{"Renamed", "mv h.db moved.db", "moved.db",
             " was renamed to {dir}/moved.db while ups-host ran; the run ends, every record"
             " printed before "},
        Gone{"Replaced", "cp h.db new.db && mv new.db h.db", "h.db.kept",
             " was replaced by another file while ups-host ran; the run ends, every record"
             " printed before "},
        Gone{"ReplacedWithAnotherName", "ln h.db kept.db && cp h.db new.db && mv new.db h.db",
             "kept.db",
             " was replaced by another file while ups-host ran (the file has another name, which"
             " keeps its records); the run ends, every record printed before "},
        Gone{"RemovedOneOfTwoNames", "ln h.db kept.db && rm h.db", "kept.db",
             " was removed while ups-host ran (the file has another name, which keeps its"
             " records); the run ends, every record printed before "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileGone, RemovedWithItsLastNameIsToldSo) {
  if (kEmulated) GTEST_SKIP() << "an emulated host cannot start the simulator";
  TempDir dir;
  Process host(Host(dir, {"--json", "--interval", "0.02"}), dir.path());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ReadPollLine(host)) << host.err();
  ASSERT_EQ(::unlink((dir / "h.db").c_str()), 0);
  ASSERT_EQ(host.Wait(), 1) << host.err();
  EXPECT_EQ(host.err(), "ups-host: the database " + dir / "h.db" +
                            " was removed while ups-host ran; the run ends, the records stored "
                            "in it go with it\n");
}

struct Overwrite {
  const char* name;
  const char* command;  // run by sh in the test's folder: $0 ups-host, $1 the simulator
  const char* said;     // the one line on standard error
};

class OutputOverStore : public ::testing::TestWithParam<Overwrite> {};

// No output of ups-host goes over the history: refused before anything is
// written, one line, exit 2, the file as it was.
TEST_P(OutputOverStore, IsRefusedAndTheHistoryStaysWhole) {
  if (kEmulated) GTEST_SKIP() << "an emulated host cannot start the simulator";
  TempDir dir;
  const HostRun filled =
      RunHost({"--simulate", "--sim-program", MEGATEC_SIM_PATH, "--sim-arg=--fast", "--polls", "3",
               "--interval", "0.01", "--db", "h.db", "--log", "host.log"},
              dir.path());
  ASSERT_EQ(filled.status, 0) << filled.err;
  const std::string rows = ups_host::SqlValue(dir / "h.db", "SELECT count(*) FROM history");
  Process run({"/bin/sh", "-c", GetParam().command, UPS_HOST_PATH, MEGATEC_SIM_PATH}, dir.path());
  EXPECT_EQ(run.Wait(), 2) << run.err();
  EXPECT_EQ(run.err(), std::string("ups-host: ") + GetParam().said + "\n");
  EXPECT_EQ(ups_host::SqlValue(dir / "h.db", "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(ups_host::SqlValue(dir / "h.db", "SELECT count(*) FROM history"), rows);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutputOverStore,
    ::testing::Values(
        Overwrite{"Report", "\"$0\" history --db h.db --report h.db",
                  "refused to write h.db: it is the history database h.db"},
        Overwrite{"SvgThroughALink",
                  "ln -s h.db chart.svg && \"$0\" history --db h.db --plot output_load_percent "
                  "--svg chart.svg",
                  "refused to write chart.svg: it is the history database h.db"},
        Overwrite{"CsvAppended", "\"$0\" history --db h.db --csv >> h.db",
                  "refused to write standard output: it is the history database h.db"},
        Overwrite{"HostLog",
                  "\"$0\" --simulate --sim-program \"$1\" --sim-arg=--fast --polls 1 --db h.db "
                  "--log h.db",
                  "refused to write h.db: it is the history database h.db"},
        Overwrite{"HostRecordsAppended",
                  "\"$0\" --simulate --sim-program \"$1\" --sim-arg=--fast --polls 1 --db h.db "
                  "--log host.log >> h.db",
                  "refused to write standard output: it is the history database h.db"}),
    [](const auto& info) { return std::string(info.param.name); });

// Nor over a file a running host has open: its database, its log and
// shared memory, or its log.
TEST(OutputOverStore, ARunningHostsFilesAreRefused) {
  if (kEmulated) GTEST_SKIP() << "an emulated host cannot start the simulator";
  TempDir dir;
  Process host(Host(dir, {"--json", "--interval", "0.02"}), dir.path());
  ASSERT_TRUE(ReadPollLine(host)) << host.err();
  const HostRun filled =
      RunHost({"--simulate", "--sim-program", MEGATEC_SIM_PATH, "--sim-arg=--fast", "--polls", "3",
               "--interval", "0.01", "--db", "other.db", "--log", "other.log"},
              dir.path());
  ASSERT_EQ(filled.status, 0) << filled.err;
  const std::string pid = std::to_string(host.pid());
  for (const char* file : {"h.db", "h.db-wal", "h.db-shm", "host.log"}) {
    Process report({UPS_HOST_PATH, "history", "--db", "other.db", "--report", file}, dir.path());
    EXPECT_EQ(report.Wait(), 2) << report.err();
    EXPECT_EQ(report.err(), std::string("ups-host: refused to write ") + file +
                                ": another ups-host (pid " + pid + ") has it open\n");
  }
  // Another host's records and log go nowhere near its database; its log,
  // which it appends to, may be shared.
  const HostRun onto = RunHost({"--simulate", "--sim-program", MEGATEC_SIM_PATH, "--sim-arg=--fast",
                                "--polls", "1", "--db", "other.db", "--log", "h.db"},
                               dir.path());
  EXPECT_EQ(onto.status, 2);
  EXPECT_EQ(onto.err,
            "ups-host: refused to write h.db: another ups-host (pid " + pid + ") has it open\n");
  const HostRun shared =
      RunHost({"--simulate", "--sim-program", MEGATEC_SIM_PATH, "--sim-arg=--fast", "--polls", "1",
               "--db", "other.db", "--log", "host.log"},
              dir.path());
  EXPECT_EQ(shared.status, 0) << shared.err;
  for (const char* file : {"h.db-wal", "h.db-shm"}) {
    Process report({UPS_HOST_PATH, "history", "--db", "h.db", "--report", file}, dir.path());
    EXPECT_EQ(report.Wait(), 2) << report.err();
    EXPECT_EQ(report.err(), std::string("ups-host: refused to write ") + file +
                                ": it is the history database's " +
                                (file[5] == 'w' ? "log " : "shared memory ") + file + "\n");
  }
  EXPECT_EQ(host.Stop(SIGTERM), 0) << host.err();
  EXPECT_EQ(ups_host::SqlValue(dir / "h.db", "PRAGMA integrity_check"), "ok");
}

// The program with standard output on a pipe whose reader is gone before it
// starts; its exit status as waitpid gives it, standard error in `err`.
int WithClosedOutput(const std::vector<std::string>& argv, const TempDir& dir, std::string& err) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  ::close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir / "err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  err = ReadFile(dir / "err");
  return status;
}

// A full standard output ends the run with one line and exit 1; what was
// stored is said truly.
TEST(Output, AFullStandardOutputEndsTheRunWithOneLine) {
  if (kEmulated) GTEST_SKIP() << "an emulated host cannot start the simulator";
  TempDir dir;
  ChildOptions options;
  options.out_file = "/dev/full";
  ChildProcess host(Host(dir, {"--interval", "0.01"}), options);
  ASSERT_EQ(host.Wait(), 1) << host.err();
  EXPECT_EQ(host.err().rfind("ups-host: cannot write standard output (No space left on device);"
                             " the run ends, every record printed before ",
                             0),
            0u)
      << host.err();
  EXPECT_EQ(std::count(host.err().begin(), host.err().end(), '\n'), 1) << host.err();
}

// A reader that goes away (| head -n 3) ends the run quietly, by SIGPIPE as
// other programs of a pipeline end, with what it printed stored.
TEST(Output, AClosedPipeEndsTheRunQuietlyWithWhatItPrintedStored) {
  if (kEmulated) GTEST_SKIP() << "an emulated host cannot start the simulator";
  TempDir dir;
  std::string command = "\"$@\" | head -n 3 > \"$0/head.out\"; exit ${PIPESTATUS[0]}";
  std::vector<std::string> argv = {"/bin/bash", "-c", command, dir.path()};
  for (const std::string& a : Host(dir, {"--json", "--interval", "0.01"})) argv.push_back(a);
  Process run(argv, dir.path());
  EXPECT_EQ(run.Wait(), 128 + SIGPIPE) << run.err();
  EXPECT_EQ(run.err(), "");
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(dir / "head.out"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<Bytes> printed = PrintedRecords(lines);
  const std::vector<Bytes> stored = TableRecords(dir / "h.db");
  ASSERT_GE(stored.size(), printed.size());
  EXPECT_TRUE(std::equal(printed.begin(), printed.end(), stored.begin()));
}

// Every output of the history command: a full one is told (exit 1), a
// closed one ends quietly by SIGPIPE.
TEST(Output, EveryHistoryOutputFullOrClosed) {
  if (kEmulated) GTEST_SKIP() << "an emulated host cannot start the simulator";
  TempDir dir;
  // Enough rows for more than a pipe's buffer of text.
  const HostRun filled =
      RunHost({"--simulate", "--sim-program", MEGATEC_SIM_PATH, "--sim-arg=--fast", "--polls",
               "800", "--interval", "0.0005", "--db", dir / "h.db", "--log", dir / "host.log"},
              dir.path());
  ASSERT_EQ(filled.status, 0) << filled.err;
  for (const std::vector<std::string>& format : std::vector<std::vector<std::string>>{
           {}, {"--csv"}, {"--json"}, {"--plot", "output_load_percent"}}) {
    std::vector<std::string> argv = {UPS_HOST_PATH, "history", "--db", dir / "h.db"};
    argv.insert(argv.end(), format.begin(), format.end());
    const std::string name = format.empty() ? "text" : format[0];
    ChildOptions options;
    options.out_file = "/dev/full";
    ChildProcess full(argv, options);
    EXPECT_EQ(full.Wait(), 1) << name;
    EXPECT_EQ(full.err(), "ups-host: cannot write standard output (No space left on device)\n")
        << name;
    std::string err;
    const int status = WithClosedOutput(argv, dir, err);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << name << ": " << status;
    EXPECT_EQ(err, "") << name;
  }
}

// This test program again, with a file's name in kHoldRead: a reader that
// takes a read snapshot of the file, says so, and keeps it until killed.
constexpr const char* kHoldRead = "VORLA_STORE_TEST_HOLD_READ";

const bool kReadHolder = [] {
  const char* path = std::getenv(kHoldRead);
  if (path == nullptr) return false;
  sqlite3* db = nullptr;
  sqlite3_stmt* query = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT id FROM history ORDER BY id", -1, &query, nullptr) !=
          SQLITE_OK ||
      sqlite3_step(query) != SQLITE_ROW) {
    std::printf("not reading: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  std::printf("reading\n");
  std::fflush(stdout);
  for (;;) ::pause();
}();

// Readers beside a running writer of four units: `ups-host history` and a
// connection of its own each read the rows in id order, once each, whole,
// each read the start of what the writer stores; a reader killed with -9 in
// the middle of a read leaves the writer running and storing.
TEST(Readers, BesideAWriterSeeEachRowOnceInOrderAndWhole) {
  if (kEmulated) GTEST_SKIP() << "an emulated host cannot start the simulator";
  TempDir dir;
  const std::string db = dir / "h.db";
  Process host(Host(dir, {"--json", "--interval", "0.002", "--polls", "400"}, "4"), dir.path());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ReadPollLine(host)) << host.err();
  std::vector<std::vector<Bytes>> reads;
  for (int round = 0; round < 6; ++round) {
    // A reader killed with -9 in the middle of its read: its read lock goes
    // with it, and the writer goes on.
    Process killed({"/proc/self/exe"}, "", {std::string(kHoldRead) + "=" + db});
    ASSERT_EQ(killed.ReadLine(), "reading") << killed.err();
    killed.Signal(SIGKILL);
    killed.Wait();
    reads.push_back(HistoryThroughReader(db));
    std::vector<Bytes> table;
    std::int64_t last_id = 0;
    sqlite3* connection = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(connection, 5000);
    sqlite3_stmt* query = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(connection, "SELECT id, record FROM history ORDER BY id", -1,
                                 &query, nullptr),
              SQLITE_OK);
    while (sqlite3_step(query) == SQLITE_ROW) {
      const std::int64_t id = sqlite3_column_int64(query, 0);
      EXPECT_EQ(id, last_id + 1) << "a row missing or twice";
      last_id = id;
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(query, 1));
      table.emplace_back(data, data + sqlite3_column_bytes(query, 1));
    }
    sqlite3_finalize(query);
    sqlite3_close(connection);
    reads.push_back(table);
  }
  ASSERT_EQ(host.Wait(), 0) << host.err();
  const std::vector<Bytes> printed = PrintedRecords(host.OutLines());
  const std::vector<Bytes> stored = TableRecords(db);
  ASSERT_GE(stored.size(), 1600u);
  for (std::size_t r = 0; r < reads.size(); ++r) {
    const std::vector<Bytes>& read = reads[r];
    EXPECT_TRUE(read.size() <= stored.size() &&
                std::equal(read.begin(), read.end(), stored.begin()))
        << "read " << r << " is not the start of what was stored";
    for (const Bytes& record : read) EXPECT_EQ(record.size(), 40u) << "a record half-written";
  }
  EXPECT_GE(reads.back().size(), 20u);
}

// A loop-mounted ext4 image in a mount namespace of its own, errors=remount-ro;
// false when this machine allows none.
bool LoopExt4Works(const TempDir& dir) {
  Process probe({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                 "truncate -s 16M \"$0/probe.img\" && mkfs.ext4 -q -F \"$0/probe.img\" && "
                 "mkdir \"$0/probe\" && mount -o loop \"$0/probe.img\" \"$0/probe\" && "
                 "test -e /sys/fs/ext4/$(basename $(findmnt -n -o SOURCE \"$0/probe\"))/"
                 "trigger_fs_error",
                 dir.path()},
                dir.path());
  const bool works = probe.Wait() == 0;
  ::unlink((dir / "probe.img").c_str());
  ::rmdir((dir / "probe").c_str());
  return works;
}

// The file system turns read-only under the running host (as ext4 does with
// errors=remount-ro on a failing disk) after a random number of lines; what
// had not been written back to the disk by then is lost, as in a power cut.
// The run ends with one line naming the file and the cause and saying what
// is stored, exit 1; mounted again, the file opens, is intact, and holds
// every record printed before the time the line gives, and of those printed
// after it no fewer than the line's count leaves.
TEST(ReadOnlyDisk, UnderARunningHostIsToldAndWhatItSaysIsStoredIs) {
  if (kEmulated) GTEST_SKIP() << "an emulated host cannot start the simulator";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
  TempDir dir;
  if (!LoopExt4Works(dir)) GTEST_SKIP() << "no loop device or ext4 here";
  std::mt19937 random(std::random_device{}());
  const int cuts = std::getenv("STORE_CUTS") != nullptr ? std::atoi(std::getenv("STORE_CUTS")) : 2;
  for (int cut = 0; cut < cuts; ++cut) {
    const int lines = std::uniform_int_distribution<int>(5, 80)(random);
    SCOPED_TRACE("cut " + std::to_string(cut) + " after " + std::to_string(lines) + " lines");
    // $0 the folder, $1 the host, $2 the simulator, $3 the lines to wait for.
    const std::string script =
        "set -e\n"
        "truncate -s 24M \"$0/disk.img\"; mkfs.ext4 -q -F \"$0/disk.img\"; mkdir -p \"$0/m\"\n"
        "mount -o loop,errors=remount-ro \"$0/disk.img\" \"$0/m\"\n"
        "dev=$(basename $(findmnt -n -o SOURCE \"$0/m\"))\n"
        "set +e\n"
        "UPS_HOST_SYNC_EVERY=0.05 \"$1\" --simulate --sim-program \"$2\" --sim-arg=--fast "
        "--json --interval 0.005 --db \"$0/m/h.db\" --log /dev/null > \"$0/out\" 2> \"$0/err\" &\n"
        "host=$!\n"
        "until [ $(wc -l < \"$0/out\") -ge \"$3\" ]; do sleep 0.01; done\n"
        "echo cut > /sys/fs/ext4/$dev/trigger_fs_error\n"
        "wait $host; echo $? > \"$0/status\"\n"
        "umount \"$0/m\"; mount -o loop \"$0/disk.img\" \"$0/m\" || exit 97\n"
        "cp \"$0/m/h.db\" \"$0/after.db\" 2>/dev/null; cp \"$0/m/h.db-wal\" \"$0/after.db-wal\" "
        "2>/dev/null\n"
        "umount \"$0/m\"; rm -f \"$0/disk.img\"\n";
    Process run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/bash", "-c", script,
                 dir.path(), UPS_HOST_PATH, MEGATEC_SIM_PATH, std::to_string(lines)},
                dir.path());
    ASSERT_EQ(run.Wait(), 0) << run.err();
    EXPECT_EQ(ReadFile(dir / "status"), "1\n");
    const std::string err = ReadFile(dir / "err");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // The first write that fails: a commit, or the sync of the log.
    EXPECT_TRUE(err.rfind("ups-host: cannot store a record in " + dir / "m/h.db" + ": ", 0) == 0 ||
                err.rfind("ups-host: cannot sync the log of " + dir / "m/h.db" + ": ", 0) == 0)
        << err;
    std::vector<std::string> out;
    std::istringstream in(ReadFile(dir / "out"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    const std::vector<Bytes> printed = PrintedRecords(out);
    std::vector<Bytes> stored;
    // The copy is opened for writing first, as the next host would, so that
    // its log is recovered.
    if (::access((dir / "after.db").c_str(), F_OK) == 0) {
      ups_host::Sql(dir / "after.db", "PRAGMA quick_check");
    }
    if (::access((dir / "after.db").c_str(), F_OK) == 0 &&
        ups_host::SqlValue(dir / "after.db", "SELECT count(*) FROM sqlite_master") != "0") {
      EXPECT_EQ(ups_host::SqlValue(dir / "after.db", "PRAGMA integrity_check"), "ok");
      stored = TableRecords(dir / "after.db");
    }
    // One record more may be stored than printed: the one whose commit
    // failed as it synced the log (synchronous = FULL writes the commit to
    // the log before the sync that fails), so that its Save said it was not
    // stored.
    ASSERT_LE(stored.size(), printed.size() + 1);
    EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + std::min(stored.size(), printed.size()),
                           printed.begin()))
        << "the stored records are not the first printed ones";
    const std::size_t missing = printed.size() - std::min(printed.size(), stored.size());
    // "...; N records stored since then may not have reached the disk" or
    // "none of the N records stored is known to have reached the disk".
    std::size_t said = 0;
    const auto since = err.find("; the run ends, ");
    ASSERT_NE(since, std::string::npos) << err;
    const std::string words = err.substr(since);
    if (const auto at = words.find(" is stored; "); at != std::string::npos) {
      said = std::stoul(words.substr(at + 12));
    } else if (const auto none = words.find("none of the "); none != std::string::npos) {
      said = std::stoul(words.substr(none + 12));
    }
    EXPECT_LE(missing, said) << err << "printed " << printed.size() << ", stored " << stored.size();
    std::cout << "cut after " << lines << " lines: printed " << printed.size() << ", stored "
              << stored.size() << "; " << err;
    for (const char* f : {"after.db", "after.db-wal", "after.db-shm", "status", "out", "err"}) {
      ::unlink((dir / f).c_str());
    }
  }
}

}  // namespace
