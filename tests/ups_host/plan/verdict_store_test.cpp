// A plan's verdict kept with its run: stored whole with its criteria in
// plan order, replaced when stored again, and a file of the version before
// brought up with its runs kept and no verdict made up for them.
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/ups_host/store/store_support.h"
#include "ups_host/store/history_store.h"

namespace ups_host {
namespace {

// Checks that HistoryStore keeps a plan's verdict with its run, across closing and reopening the
// file and across an upgrade from an older schema. The helpers build a verdict and a run with
// fixed content, and the result text is what tells one stored verdict from another. Runs have to
// be begun first, as the verdict is stored under the id that BeginRun returns.
StoredVerdict Verdict(std::int64_t run, const std::string& result) {
  StoredVerdict v;
  v.run_id = run;
  v.plan_name = "counter check";
  v.plan_file = "plans/counter.toml";
  v.plan_text = "name = \"counter check\"\n";
  v.verdict = result;
  // Carries the result a second time, so reading it back shows that the detail was replaced along
  // with the verdict.
  v.detail = "{\"result\":\"" + result + "\"}";
  // One criterion has a crossing time and no reason, the other a reason and no measurement, so
  // both filled and empty texts make the round trip.
  v.criteria = {{"output-voltage on battery", "output-voltage", "fail", "218.5 V to 241.5 V",
                 "248.4 V at 2026-12-19 10:00:03", "2026-12-19 10:00:03", ""},
                {"runtime", "runtime", "not measured", "at least 10 min", "", "",
                 "step \"until-low\" not run"}};
  return v;
}

BenchRun ARun() {
  BenchRun run;
  run.device_id = 1;
  run.port = "/dev/ttyUSB0";
  run.start = "2026-12-19 10:00:00";
  return run;
}

TEST(VerdictStore, KeepsTheVerdictWithItsRun) {
  TempDir dir;
  const std::string path = dir / "h.db";
  std::int64_t run = 0, other = 0;
  {
    HistoryStore store(path, HistoryStore::Mode::kReadWrite);
    run = store.BeginRun(ARun());
    other = store.BeginRun(ARun());
    store.SetVerdict(Verdict(run, "incomplete"));
    store.SetVerdict(Verdict(run, "failed"));  // replaces it whole
    // Closed before the file is opened again, so what is read below comes from the file and not
    // from the state of this object.
    store.Close();
  }
  HistoryStore store(path, HistoryStore::Mode::kReadOnly);
  const std::optional<StoredVerdict> got = store.Verdict(run);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->verdict, "failed");
  EXPECT_EQ(got->plan_text, "name = \"counter check\"\n");
  EXPECT_EQ(got->detail, "{\"result\":\"failed\"}");
  // Two, not four: storing again for the same run must not append to the criteria of the first
  // verdict.
  ASSERT_EQ(got->criteria.size(), 2u) << "the second store replaced the first's criteria";
  EXPECT_EQ(got->criteria[0].name, "output-voltage on battery");
  EXPECT_EQ(got->criteria[0].crossed_at, "2026-12-19 10:00:03");
  EXPECT_EQ(got->criteria[1].result, "not measured");
  EXPECT_EQ(got->criteria[1].reason, "step \"until-low\" not run");
  EXPECT_FALSE(store.Verdict(other).has_value()) << "a run without a plan has no verdict";
}

TEST(VerdictStore, AFileOfTheVersionBeforeIsBroughtUp) {
  TempDir dir;
  const std::string path = dir / "h.db";
  {
    // The file is made with the current schema and then cut back by the SQL below, which leaves
    // one run for the upgrade to keep.
    HistoryStore store(path, HistoryStore::Mode::kReadWrite);
    store.BeginRun(ARun());
    store.Close();
  }
  // As version 5 left it: no plan tables (nor the columns of later versions).
  Sql(path,
      std::string(kRowsAsVersion7) +
          "DROP TABLE plan_criteria; DROP TABLE plan_verdicts;"
          "ALTER TABLE runs DROP COLUMN unit_information; ALTER TABLE events DROP COLUMN test_kind;"
          "PRAGMA user_version = 5");
  {
    // Opening for reading leaves the old schema alone. The store has to manage without the verdict
    // tables and report no verdict instead of failing.
    HistoryStore reader(path, HistoryStore::Mode::kReadOnly);
    EXPECT_EQ(reader.Runs().size(), 1u);
    EXPECT_FALSE(reader.Verdict(1).has_value()) << "read as it is, no verdict";
  }
  // Opening for writing is what upgrades the file. The version is then read by path while this
  // store is still open, so the upgrade must already be committed.
  HistoryStore store(path, HistoryStore::Mode::kReadWrite);
  EXPECT_EQ(SqlValue(path, "PRAGMA user_version"), std::to_string(HistoryStore::kSchemaVersion));
  ASSERT_EQ(store.Runs().size(), 1u);
  EXPECT_FALSE(store.Verdict(1).has_value());
  // Storing into the upgraded file shows that the dropped tables are back in a usable form.
  store.SetVerdict(Verdict(1, "passed"));
  EXPECT_EQ(store.Verdict(1)->verdict, "passed");
}

}  // namespace
}  // namespace ups_host
