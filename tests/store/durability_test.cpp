// What the host promises about its history, checked on the built programs:
// kill -9 at any moment loses no printed record and never corrupts the file;
// a disk that fills, a file or folder that cannot be written and a lock held
// past the busy timeout are each reported and never taken for success.
#include <signal.h>
#include <sqlite3.h>

#include <map>
#include <random>

#include "tests/e2e/e2e_support.h"

namespace {

// The history's records, in order, and what PRAGMA integrity_check says.
struct Stored {
  std::vector<std::string> records;  // hex, as "record" prints it
  std::string integrity;
};

Stored ReadStored(const std::string& db) {
  Stored out;
  sqlite3* handle = nullptr;
  // Read-write, as the next host would: a log left by a killed host is
  // recovered first.
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    out.integrity = std::string("cannot open: ") + sqlite3_errmsg(handle);
    sqlite3_close(handle);
    return out;
  }
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(handle, "PRAGMA integrity_check", -1, &stmt, nullptr);
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    out.integrity = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  sqlite3_prepare_v2(handle, "SELECT hex(record) FROM history ORDER BY id", -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string hex = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.records.push_back(hex);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return out;
}

// The records a run printed (complete lines only), and its other lines.
struct Printed {
  std::vector<std::string> records;
  std::vector<Json::Value> events;
};

Printed ReadPrinted(const std::vector<std::string>& lines) {
  Printed out;
  for (const std::string& line : lines) {
    const Json::Value json = ParseJsonLine(line);
    if (json.isObject() && json.isMember("record")) {
      out.records.push_back(json["record"].asString());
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
// one record in flight is stored without having been printed.
TEST(Durability, KillNineAtRandomMomentsLosesNoPrintedRecord) {
  if (kEmulated) GTEST_SKIP() << "an emulated host cannot start the simulator";
  TempDir dir;
  std::mt19937 random(20261218);
  std::size_t stored_before = 0;
  for (int kill = 0; kill < 25; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    std::size_t wanted = std::uniform_int_distribution<std::size_t>(0, 30)(random);
    {
      Process host(HostArgs(dir, {"--interval", "0.001", "--timeout", "2"}), dir.path(),
                   {"TMPDIR=" + dir.path()});
      for (std::size_t i = 0; i < wanted && host.ReadLine(); ++i) {
      }
      host.Signal(SIGKILL);
      ASSERT_EQ(host.Wait(), 128 + SIGKILL) << host.err();
      const Printed printed = ReadPrinted(host.OutLines());
      const Stored stored = ReadStored(dir / "h.db");
      ASSERT_EQ(stored.integrity, "ok");
      ASSERT_GE(stored.records.size(), stored_before);
      const std::vector<std::string> added(stored.records.begin() + stored_before,
                                           stored.records.end());
      ASSERT_GE(added.size(), printed.records.size()) << "a printed record is not stored";
      EXPECT_LE(added.size() - printed.records.size(), 1u) << "stored but never printed";
      EXPECT_TRUE(std::equal(printed.records.begin(), printed.records.end(), added.begin()))
          << "the printed records are not the stored ones in order";
      stored_before = stored.records.size();
    }
  }
  EXPECT_GT(stored_before, 25u) << "the host printed hardly anything before each kill";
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
  return HostRun{status, run.OutLines(), run.err()};
}

class DiskProblems : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kEmulated) GTEST_SKIP() << "an emulated host cannot start the simulator";
    if (!MountNamespaceWorks()) GTEST_SKIP() << "no mount namespace here (needs root)";
  }
  TempDir dir_;
};

// A disk that fills while the host runs: a "store failed" line with the
// cause, exit 1, the file intact and every printed record in it.
TEST_F(DiskProblems, AFullDiskEndsTheRunWithStatusOneAndTheFileIntact) {
  const HostRun run = InNamespace(
      dir_,
      "mkdir \"$1/small\" && mount -t tmpfs -o size=96k tmpfs \"$1/small\" || exit 99\n"
      "\"$2\" --simulate --sim-program \"$3\" --sim-arg=--fast --json --interval 0.001 "
      "--db \"$1/small/h.db\" --log \"$1/host.log\"\n"
      "status=$?\n"
      "cp \"$1/small/h.db\" \"$1/copy.db\" && { cp \"$1/small/h.db-wal\" \"$1/copy.db-wal\" "
      "2>/dev/null; true; }\n"
      "exit $status");
  ASSERT_EQ(run.status, 1) << run.err;
  const Printed printed = ReadPrinted(run.out);
  ASSERT_FALSE(printed.events.empty());
  const Json::Value& last = printed.events.back();
  EXPECT_EQ(last["event"].asString(), "store failed");
  EXPECT_NE(last["cause"].asString().find("database or disk is full"), std::string::npos)
      << last.toStyledString();
  const Stored stored = ReadStored(dir_ / "copy.db");
  EXPECT_EQ(stored.integrity, "ok");
  ASSERT_GE(stored.records.size(), printed.records.size());
  EXPECT_TRUE(std::equal(printed.records.begin(), printed.records.end(), stored.records.begin()));
  EXPECT_GT(printed.records.size(), 0u);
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
  const Printed printed = ReadPrinted(host.OutLines());
  ASSERT_FALSE(printed.events.empty());
  EXPECT_EQ(printed.events.back()["event"].asString(), "store failed");
  EXPECT_NE(printed.events.back()["cause"].asString().find("database is locked"),
            std::string::npos);
  holder.Signal(SIGKILL);
  holder.Wait();
  const Stored stored = ReadStored(dir_ / "h.db");
  EXPECT_EQ(stored.integrity, "ok");
  ASSERT_GE(stored.records.size(), printed.records.size());
  EXPECT_TRUE(std::equal(printed.records.begin(), printed.records.end(), stored.records.begin()));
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
