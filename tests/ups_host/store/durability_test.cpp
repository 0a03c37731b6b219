// What the host promises about its history, checked on the built programs:
// kill -9 at any moment loses no printed record and never corrupts the file
// (the records are read back through the reader before any restart, and
// from the file once the next writer recovered its log); a disk that fills,
// a file or folder that cannot be written and a lock held past the busy
// timeout are each reported and never taken for success; two hosts on one
// file each store all they print.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <random>

#include "tests/support/programs.h"
#include "tests/ups_host/store/store_support.h"
#include "ups_host/store/history_store.h"

namespace {

// The history table's records, in order, and what PRAGMA integrity_check says.
struct Stored {
  std::vector<Bytes> records;
  std::string integrity;
};

// The file as the next writer leaves it: it recovers the log a killed host
// left before anything else.
Stored OpenedByTheNextWriter(const std::string& db) {
  Stored out;
  try {
    ups_host::HistoryStore next(db, ups_host::HistoryStore::Mode::kReadWrite);
  } catch (const ups_host::StoreError& e) {
    out.integrity = std::string("the next writer is refused: ") + e.what();
    return out;
  }
  out.integrity = ups_host::SqlValue(db, "PRAGMA integrity_check");
  for (const HistoryRow& row : ReadHistory(db)) out.records.push_back(row.record);
  return out;
}

// The records a run printed (complete lines only), and its other lines.
struct Printed {
  std::vector<Bytes> records;
  std::vector<Json::Value> events;
};

Printed ReadPrinted(const std::vector<std::string>& lines) {
  Printed out;
  for (const std::string& line : lines) {
    const Json::Value json = ParseJsonLine(line);
    if (json.isObject() && json.isMember("record")) {
      out.records.push_back(FromHex(json["record"].asString()));
    } else if (json.isObject()) {
      out.events.push_back(json);
    }
  }
  return out;
}

std::vector<std::string> HostArgs(const TempDir& dir, const std::vector<std::string>& more) {
  return Concat({UPS_HOST_PATH, "--simulate", "--sim-program", MEGATEC_SIM_PATH, "--sim-arg=--fast",
                 "--json", "--db", dir / "h.db", "--log", dir / "host.log"},
                more);
}

// kill -9 after a random number of printed lines, again and again on the same
// file: each time, every record printed is stored, in order, and at most the
// one record in flight is stored without having been printed. Every other
// time a writer opens the file at once; else the next host does, and may be
// killed while it recovers the log.
TEST(Durability, KillNineAtRandomMomentsLosesNoPrintedRecord) {
  if (kEmulated) GTEST_SKIP() << "an emulated host cannot start the simulator";
  TempDir dir;
  const std::string db = dir / "h.db";
  std::mt19937 random(20261218);
  std::vector<Bytes> stored;
  for (int kill = 0; kill < 25; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    std::size_t wanted = std::uniform_int_distribution<std::size_t>(0, 30)(random);
    Process host(HostArgs(dir, {"--interval", "0.001", "--timeout", "2"}), dir.path(),
                 {"TMPDIR=" + dir.path()});
    for (std::size_t i = 0; i < wanted && host.ReadLine(); ++i) {
    }
    host.Signal(SIGKILL);
    ASSERT_EQ(host.Wait(), 128 + SIGKILL) << host.err();
    const Printed printed = ReadPrinted(host.OutLines());
    const std::vector<Bytes> read = HistoryThroughReader(db);
    ASSERT_GE(read.size(), stored.size());
    ASSERT_TRUE(std::equal(stored.begin(), stored.end(), read.begin())) << "a stored record went";
    const std::vector<Bytes> added(read.begin() + static_cast<std::ptrdiff_t>(stored.size()),
                                   read.end());
    ASSERT_GE(added.size(), printed.records.size()) << "a printed record is not stored";
    EXPECT_LE(added.size() - printed.records.size(), 1u) << "stored but never printed";
    EXPECT_TRUE(std::equal(printed.records.begin(), printed.records.end(), added.begin()))
        << "the printed records are not the stored ones in order";
    stored = read;
    if (kill % 2 == 1) {
      const Stored merged = OpenedByTheNextWriter(db);
      ASSERT_EQ(merged.integrity, "ok");
      EXPECT_TRUE(merged.records == stored) << "the file holds other records than the reader read";
    }
  }
  EXPECT_GT(stored.size(), 25u) << "the host printed hardly anything before each kill";
  const Stored merged = OpenedByTheNextWriter(db);
  EXPECT_EQ(merged.integrity, "ok");
  EXPECT_TRUE(merged.records == stored);
}

// Two hosts on one file at once, each its own unit: readers beside them see
// each unit's records in order, and in the end the file holds every record
// each host printed, once.
TEST(Durability, TwoHostsOnOneFileEachStoreAllTheyPrint) {
  if (kEmulated) GTEST_SKIP() << "an emulated host cannot start the simulator";
  TempDir dir;
  const std::string db = dir / "h.db";
  const std::vector<std::string> env = {"TMPDIR=" + dir.path()};
  Process one(HostArgs(dir, {"--interval", "0.002", "--polls", "150", "--data-id", "1"}),
              dir.path(), env);
  Process two(HostArgs(dir, {"--interval", "0.002", "--polls", "150", "--data-id", "2"}),
              dir.path(), env);
  std::vector<std::vector<Bytes>> reads;
  for (int batch = 0; batch < 3; ++batch) {
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(one.ReadLine()) << one.err();
      ASSERT_TRUE(two.ReadLine()) << two.err();
    }
    reads.push_back(HistoryThroughReader(db));
  }
  ASSERT_EQ(one.Wait(), 0) << one.err();
  ASSERT_EQ(two.Wait(), 0) << two.err();
  const Stored merged = OpenedByTheNextWriter(db);
  EXPECT_EQ(merged.integrity, "ok");
  std::map<std::uint32_t, std::vector<Bytes>> by_unit;
  for (const Bytes& record : merged.records) by_unit[DeviceId(record)].push_back(record);
  EXPECT_TRUE(by_unit[1] == ReadPrinted(one.OutLines()).records) << "the first host's";
  EXPECT_TRUE(by_unit[2] == ReadPrinted(two.OutLines()).records) << "the second host's";
  for (std::size_t r = 0; r < reads.size(); ++r) {
    std::map<std::uint32_t, std::vector<Bytes>> seen;
    for (const Bytes& record : reads[r]) seen[DeviceId(record)].push_back(record);
    for (std::uint32_t unit : {1u, 2u}) {
      const auto& all = by_unit[unit];
      EXPECT_GE(seen[unit].size(), 30u * r) << "read " << r << ": fewer than printed before it";
      EXPECT_TRUE(seen[unit].size() <= all.size() &&
                  std::equal(seen[unit].begin(), seen[unit].end(), all.begin()))
          << "read " << r << " of unit " << unit << " is not the start of what it stored";
    }
  }
}

// Runs `script` as root in a mount namespace of its own, with $1 the test's
// folder and $2 the host: what it mounts there goes when it ends, also if
// the test fails. False when namespaces or mounts are not allowed here.
bool MountNamespaceWorks() {
  Process probe({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                 "mount -t tmpfs -o size=64k tmpfs /mnt"},
                "");
  return probe.Wait() == 0;
}

HostRun InNamespace(const TempDir& dir, const std::string& script) {
  Process run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh",
               dir.path(), UPS_HOST_PATH, MEGATEC_SIM_PATH},
              dir.path(), {"TMPDIR=" + dir.path()});
  const int status = run.Wait();
  return SplitRun(status, run.OutLines(), run.err());
}

class DiskProblems : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kEmulated) GTEST_SKIP() << "an emulated host cannot start the simulator";
    if (!MountNamespaceWorks()) GTEST_SKIP() << "no mount namespace here (needs root)";
  }
  TempDir dir_;
};

// A disk that fills while the host runs (its log synced often, so that
// some syncs come before): a "store failed" line with the cause, one
// closing line on standard error that says what is stored, exit 1, the
// file intact, and every printed record stored and no other.
TEST_F(DiskProblems, AFullDiskEndsTheRunWithStatusOne) {
  const HostRun run = InNamespace(
      dir_, std::string("mkdir \"$1/small\" && mount -t tmpfs -o size=320k tmpfs \"$1/small\" "
                        "|| exit 99\n"
                        "UPS_HOST_SYNC_EVERY=0.005 \"$2\" --simulate --sim-program \"$3\" "
                        "--sim-arg=--fast --json --interval 0.001 --db \"$1/small/h.db\" "
                        "--log \"$1/host.log\"\n"
                        "status=$?\n"
                        "for f in \"$1\"/small/h.db*; do\n"
                        "  case \"$f\" in *-shm) continue;; esac\n"
                        "  cp \"$f\" \"$1/copy${f#\"$1\"/small/h}\" || exit 98\n"
                        "done\n"
                        "exit $status"));
  ASSERT_EQ(run.status, 1) << run.err;
  const Printed printed = ReadPrinted(run.out);
  ASSERT_FALSE(printed.events.empty()) << run.err;
  const Json::Value& last = printed.events.back();
  EXPECT_EQ(last["event"].asString(), "store failed");
  // The disk fills at a record's commit or at a sync of the log on the
  // store's own thread (whichever writes first when it is full): either ends
  // the run, named.
  const std::string save_cause =
      "cannot store a record in " + dir_ / "small/h.db" + ": database or disk is full";
  const std::string sync_cause =
      "cannot sync the log of " + dir_ / "small/h.db" + ": database or disk is full";
  const std::string cause = last["cause"].asString().rfind(sync_cause, 0) == 0 ? sync_cause
                                                                                : save_cause;
  EXPECT_NE(last["cause"].asString().find(cause), std::string::npos) << last.toStyledString();
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(run.err.rfind("ups-host: " + cause, 0), 0u) << run.err;
  // A sync came before the disk filled, or (on a loaded machine) none did.
  EXPECT_TRUE(run.err.find("; the run ends, every record printed before ") != std::string::npos ||
              run.err.find("; the run ends, none of the ") != std::string::npos)
      << run.err;
  EXPECT_GT(printed.records.size(), 0u);
  EXPECT_TRUE(HistoryThroughReader(dir_ / "copy.db") == printed.records) << "through the reader";
  const Stored stored = OpenedByTheNextWriter(dir_ / "copy.db");
  EXPECT_EQ(stored.integrity, "ok");
  EXPECT_TRUE(stored.records == printed.records) << "in the file";
}

// Another process takes the write lock while the host runs and keeps it past
// the busy timeout: "store failed", exit 1, everything printed stored.
TEST(Durability, ALockHeldPastTheBusyTimeoutEndsTheRunWithStatusOne) {
  if (kEmulated) GTEST_SKIP() << "an emulated host cannot start the simulator";
  TempDir dir_;
  Process host(HostArgs(dir_, {"--interval", "0.01"}), dir_.path(), {"TMPDIR=" + dir_.path()});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(host.ReadLine()) << host.err();
  // This test program again, as the lock holder of store_test.cpp.
  Process holder({"/proc/self/exe"}, "", {"VORLA_STORE_TEST_HOLD_LOCK=" + (dir_ / "h.db")});
  ASSERT_EQ(holder.ReadLine(), "held") << holder.err();
  ASSERT_EQ(host.Wait(), 1) << host.err();
  const Printed printed = ReadPrinted(SplitRun(0, host.OutLines(), "").out);
  ASSERT_FALSE(printed.events.empty());
  EXPECT_EQ(printed.events.back()["event"].asString(), "store failed");
  EXPECT_NE(printed.events.back()["cause"].asString().find("database is locked"),
            std::string::npos);
  EXPECT_TRUE(HistoryThroughReader(dir_ / "h.db") == printed.records) << "through the reader";
  holder.Signal(SIGKILL);
  holder.Wait();
  const Stored stored = OpenedByTheNextWriter(dir_ / "h.db");
  EXPECT_EQ(stored.integrity, "ok");
  EXPECT_TRUE(stored.records == printed.records) << "in the file";
}

// A unit that sends nothing: each poll is a "no record" line, kept with the
// run before it is printed. Once the lock is held past the busy timeout the
// next one cannot be kept: it is not printed, and the run ends, exit 1.
// Every "no record" line printed is one kept.
TEST(Durability, AnEventThatCannotBeKeptIsNotPrinted) {
  if (kEmulated) GTEST_SKIP() << "an emulated host cannot start the simulator";
  TempDir dir_;
  Process host({UPS_HOST_PATH, "--simulate", "silent", "--sim-program", MEGATEC_SIM_PATH,
                "--sim-arg=--fast", "--json", "--db", dir_ / "h.db", "--log", dir_ / "host.log",
                "--interval", "0.01", "--timeout", "0.01"},
               dir_.path(), {"TMPDIR=" + dir_.path()});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(host.ReadLine()) << host.err();
  Process holder({"/proc/self/exe"}, "", {"VORLA_STORE_TEST_HOLD_LOCK=" + (dir_ / "h.db")});
  ASSERT_EQ(holder.ReadLine(), "held") << holder.err();
  ASSERT_EQ(host.Wait(), 1) << host.err();
  EXPECT_NE(host.err().find("cannot store an event in"), std::string::npos) << host.err();
  holder.Signal(SIGKILL);
  holder.Wait();
  std::size_t printed = 0;
  for (const std::string& line : SplitRun(0, host.OutLines(), "").out) {
    printed += ParseJsonLine(line)["event"].asString() == "no record" ? 1 : 0;
  }
  EXPECT_GT(printed, 0u);
  EXPECT_EQ(
      std::to_string(printed),
      ups_host::SqlValue(dir_ / "h.db", "SELECT count(*) FROM events WHERE kind = 'no record'"));
}

struct ReadOnlyCase {
  const char* name;
  const char* prepare;  // shell lines run before the folder is made read-only
  const char* db;       // under the folder
  const char* cause;
};

class ReadOnly : public DiskProblems, public ::testing::WithParamInterface<ReadOnlyCase> {};

// A read-only file or folder: refused before polling, one line, exit 2.
TEST_P(ReadOnly, RefusedAtStartWithOneLineAndStatusTwo) {
  const std::string script =
      std::string("mkdir \"$1/ro\" || exit 99\n") + GetParam().prepare +
      "mount --bind \"$1/ro\" \"$1/ro\" && mount -o remount,bind,ro \"$1/ro\" || exit 99\n"
      "exec \"$2\" --simulate --sim-program \"$3\" --sim-arg=--fast --polls 1 --db \"$1/ro/" +
      GetParam().db + "\" --log \"$1/host.log\"";
  const HostRun run = InNamespace(dir_, script);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_TRUE(run.out.empty());
  std::string cause = GetParam().cause;
  for (auto at = cause.find("{dir}"); at != std::string::npos; at = cause.find("{dir}")) {
    cause.replace(at, 5, dir_.path());
  }
  EXPECT_EQ(run.err, "ups-host: cannot " + cause + "\n");
}

// A history on a read-only medium (a copied flash image, a share) still reads.
TEST_F(DiskProblems, TheHistoryOfAReadOnlyFolderIsRead) {
  const HostRun run = InNamespace(
      dir_,
      "mkdir \"$1/ro\" && \"$2\" --simulate --sim-program \"$3\" --sim-arg=--fast --polls 3 "
      "--interval 0.01 --db \"$1/ro/h.db\" --log /dev/null >/dev/null || exit 99\n"
      "mount --bind \"$1/ro\" \"$1/ro\" && mount -o remount,bind,ro \"$1/ro\" || exit 99\n"
      "exec \"$2\" history --db \"$1/ro/h.db\"");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.size(), 3u);
}

// A host killed with its log not yet checkpointed, its folder then
// read-only: the reader still finds every record it printed.
TEST_F(DiskProblems, AKilledHostsLogIsReadInAReadOnlyFolder) {
  ASSERT_EQ(::mkdir((dir_ / "ro").c_str(), 0755), 0);
  Process host(
      Concat({UPS_HOST_PATH, "--simulate", "--sim-program", MEGATEC_SIM_PATH, "--sim-arg=--fast",
              "--json", "--interval", "0.01", "--db", dir_ / "ro/h.db", "--log", dir_ / "host.log"},
             {}),
      dir_.path(), {"TMPDIR=" + dir_.path()});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(host.ReadLine()) << host.err();
  host.Signal(SIGKILL);
  ASSERT_EQ(host.Wait(), 128 + SIGKILL);
  const HostRun run = InNamespace(
      dir_,
      "mount --bind \"$1/ro\" \"$1/ro\" && mount -o remount,bind,ro \"$1/ro\" || exit 99\n"
      "exec \"$2\" history --json --db \"$1/ro/h.db\"");
  EXPECT_EQ(run.status, 0) << run.err;
  const Printed printed = ReadPrinted(SplitRun(0, host.OutLines(), "").out);
  const Printed read = ReadPrinted(run.out);
  ASSERT_GE(read.records.size(), printed.records.size());
  EXPECT_LE(read.records.size() - printed.records.size(), 1u);
  EXPECT_TRUE(std::equal(printed.records.begin(), printed.records.end(), read.records.begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadOnly,
    ::testing::Values(
        ReadOnlyCase{"File",
                     "\"$2\" --simulate --sim-program \"$3\" --sim-arg=--fast --polls 1 --db "
                     "\"$1/ro/h.db\" --log /dev/null >/dev/null || exit 99\n",
                     "h.db", "write database {dir}/ro/h.db: the file is read-only"},
        ReadOnlyCase{"Folder", "", "new.db",
                     "open database {dir}/ro/new.db: cannot create it in {dir}/ro "
                     "(Read-only file system)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
