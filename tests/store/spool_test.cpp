// The spool beside the history file: what a Save leaves in it and when it
// is merged and synced, what the next writer does with the spool of one that
// is gone (torn frames, a crash between a merge's commit and the spool),
// several writers on one file, and readers while they merge.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "tests/store/store_support.h"
#include "tests/support/temp_dir.h"
#include "ups_host/store/history_spool.h"
#include "ups_host/store/history_store.h"

namespace ups_host {
namespace {

StoredRecord OfLength(std::uint8_t fill, std::size_t size) {
  StoredRecord r = Row(1, "2026-12-18 12:00:00", fill);
  r.record.resize(size);
  for (std::size_t i = 1; i < size; ++i) r.record[i] = static_cast<std::uint8_t>(i * 7 + fill);
  return r;
}

struct Length {
  const char* name;
  std::size_t bytes;
  bool by_write;  // frames written with pwrite, as where mapping fails
};

class AnyLength : public ::testing::TestWithParam<Length> {};

TEST_P(AnyLength, ReadsBackFromSpoolAndFile) {
  TempDir dir;
  const std::string db = dir / "h.db";
  StoreOptions options;
  options.merge_every_saves = 0;
  options.spool_by_write = GetParam().by_write;
  const StoredRecord odd = OfLength(9, GetParam().bytes);
  {
    HistoryStore store(db, HistoryStore::Mode::kReadWrite, options);
    store.Save(Row(1, "2026-12-18 11:59:59", 1));
    store.Save(odd);
    store.Save(Row(1, "2026-12-18 12:00:01", 3));
    EXPECT_EQ(SqlValue(db, "SELECT count(*) FROM history"), "0") << "merged before its time";
    HistoryStore reader(db, HistoryStore::Mode::kReadOnly);
    for (HistoryStore* view : {&store, &reader}) {
      const auto rows = view->History(-1);
      ASSERT_EQ(rows.size(), 3u);
      EXPECT_EQ(rows[1].record, odd.record);
      EXPECT_EQ(rows[1].time, odd.time);
    }
  }
  EXPECT_TRUE(SpoolFiles(db).empty()) << "the closed store's spool is left";
  HistoryStore reader(db, HistoryStore::Mode::kReadOnly);
  const auto rows = reader.History(-1);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].record, odd.record);
  EXPECT_EQ(SqlValue(db, "SELECT count(*) FROM history"), "3");
}

INSTANTIATE_TEST_SUITE_P(Table, AnyLength,
                         ::testing::Values(Length{"Empty", 0, false}, Length{"OneByte", 1, false},
                                           Length{"APollsRecord", 40, false},
                                           Length{"AReceiveBuffer", 4096, false},
                                           Length{"MoreThanTheFirstSpace", 300000, false},
                                           Length{"EmptyWritten", 0, true},
                                           Length{"APollsRecordWritten", 40, true},
                                           Length{"MoreThanTheFirstSpaceWritten", 300000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Spool, ARecordOverTheLimitIsRefusedAndTheStoreGoesOn) {
  TempDir dir;
  HistoryStore store(dir / "h.db", HistoryStore::Mode::kReadWrite);
  store.Save(Row(1, "2026-12-18 12:00:00", 1));
  try {
    store.Save(OfLength(2, kSpoolMaxRecordBytes + 1));
    ADD_FAILURE() << "stored";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("a record of 1048577 bytes is more than the 1048576"),
              std::string::npos)
        << e.what();
  }
  store.Save(Row(1, "2026-12-18 12:00:01", 3));
  EXPECT_EQ(Fills(store.History(-1)), (std::vector<int>{1, 3}));
}

// Space for the spool is allocated ahead: a disk that cannot give more fails
// the Save that needed it, never a later write into the mapping.
TEST(Spool, ASpoolThatCannotGrowFailsTheSaveAndKeepsEveryStoredRecord) {
  TempDir dir;
  const std::string db = dir / "h.db";
  StoreOptions options;
  options.merge_every_saves = 0;
  options.max_spool_bytes = 128 * 1024;
  {
    HistoryStore store(db, HistoryStore::Mode::kReadWrite, options);
    store.Save(OfLength(1, 50000));
    store.Save(OfLength(2, 50000));
    try {
      store.Save(OfLength(3, 50000));
      ADD_FAILURE() << "stored past the space";
    } catch (const StoreError& e) {
      EXPECT_NE(std::string(e.what()).find("cannot store a record in " + db +
                                           ": cannot allocate 262144 bytes for the spool " + db +
                                           "-spool-1 (No space left on device)"),
                std::string::npos)
          << e.what();
    }
    store.Save(OfLength(4, 40));  // what still fits is stored
    EXPECT_EQ(Fills(store.History(-1)), (std::vector<int>{1, 2, 4}));
  }
  EXPECT_EQ(SqlValue(db, "SELECT group_concat(hex(substr(record, 1, 1)), ',') FROM history"),
            "01,02,04");
  EXPECT_TRUE(SpoolFiles(db).empty());
}

// The clock of the merge and sync periods, set by the test.
std::chrono::steady_clock::time_point fake_now;
std::chrono::steady_clock::time_point FakeNow() { return fake_now; }

struct Step {
  int seconds;  // the clock moves on this much before the Save
  bool merged;
  bool synced;
};

struct Cadence {
  const char* name;
  long long merge_every_saves;
  long long keep_rows;
  std::vector<Step> steps;
};

class Cadences : public ::testing::TestWithParam<Cadence> {};

TEST_P(Cadences, MergeAndSyncWhenDue) {
  TempDir dir;
  const std::string db = dir / "h.db";
  fake_now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  StoreOptions options;
  options.clock = &FakeNow;
  options.merge_every_saves = GetParam().merge_every_saves;
  options.keep_rows = GetParam().keep_rows;
  HistoryStore store(db, HistoryStore::Mode::kReadWrite, options);
  std::size_t merged_up_to = 0;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    fake_now += std::chrono::seconds(step.seconds);
    const SaveResult result =
        store.Save(Row(1, "2026-12-18 12:00:00", static_cast<std::uint8_t>(i)));
    EXPECT_EQ(result.merged, step.merged) << "Save " << i;
    EXPECT_EQ(result.synced, step.synced) << "Save " << i;
    if (step.merged) merged_up_to = i + 1;
  }
  EXPECT_EQ(SqlValue(db, "SELECT count(*) FROM history"), std::to_string(merged_up_to));
  EXPECT_EQ(store.History(-1).size(), GetParam().steps.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Cadences,
    ::testing::Values(
        Cadence{"EveryThreeRecords",
                3,
                0,
                {{0, false, false},
                 {0, false, false},
                 {0, true, false},
                 {0, false, false},
                 {0, false, false},
                 {0, true, false}}},
        // 60 s after the store opened, then 60 s after the merge; a merge is
        // also a sync, so the next sync is due 30 s after it.
        Cadence{"EveryMinute",
                0,
                0,
                {{10, false, false},
                 {50, true, false},
                 {29, false, false},
                 {1, false, true},
                 {29, false, false},
                 {1, true, false}}},
        Cadence{"ASyncThirtySecondsAfterAMerge",
                1000,
                0,
                {{0, false, false},
                 {30, false, true},
                 {29, false, false},
                 {1, true, false},
                 {29, false, false},
                 {1, false, true}}},
        Cadence{"RetentionMergesTheFirstRecord", 1000, 5, {{0, true, false}, {0, false, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A spool of five frames left behind as by a writer that was killed: made
// through the spool's own writer, which leaves its file when it goes.
void LeaveOrphanOfFive(const std::string& db, std::uint64_t first_seq = 1) {
  SpoolWriter writer(db);
  writer.StartAt(first_seq);
  for (std::uint8_t i = 1; i <= 5; ++i) {
    const StoredRecord r = Row(1, "2026-12-18 12:00:0" + std::to_string(i), i);
    writer.Append(r.device_id, r.type_code, r.time, r.record.data(), r.record.size());
  }
}

// Where frame `n` (from 1) of a spool's bytes starts.
std::size_t FrameStart(const std::string& bytes, int n) {
  FrameReader frames(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  SpoolFrame frame;
  for (int i = 1; i < n; ++i) EXPECT_TRUE(frames.Next(frame));
  return frames.end();
}

struct Damage {
  const char* name;
  // Damages the spool's bytes as a power cut or another program might.
  void (*damage)(std::string& bytes);
  std::vector<int> survivors;  // the frames still read, by fill
};

class DamagedSpool : public ::testing::TestWithParam<Damage> {};

// A torn frame ends the spool: it and everything after it are ignored by the
// reader, and the next writer merges what came before and removes the file.
TEST_P(DamagedSpool, KeepsFramesBeforeTheDamage) {
  TempDir dir;
  const std::string db = dir / "h.db";
  { HistoryStore make(db, HistoryStore::Mode::kReadWrite); }
  LeaveOrphanOfFive(db);
  const std::string spool = db + "-spool-1";
  std::string bytes = FileBytes(spool);
  GetParam().damage(bytes);
  WriteBytes(spool, bytes);
  {
    HistoryStore reader(db, HistoryStore::Mode::kReadOnly);
    EXPECT_EQ(Fills(reader.History(-1)), GetParam().survivors) << "through the reader";
  }
  { HistoryStore next(db, HistoryStore::Mode::kReadWrite); }
  EXPECT_TRUE(SpoolFiles(db).empty());
  HistoryStore reader(db, HistoryStore::Mode::kReadOnly);
  EXPECT_EQ(Fills(reader.History(-1)), GetParam().survivors) << "in the file";
  EXPECT_EQ(SqlValue(db, "SELECT count(*) FROM history"),
            std::to_string(GetParam().survivors.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedSpool,
    ::testing::Values(
        Damage{"Intact", [](std::string&) {}, {1, 2, 3, 4, 5}},
        Damage{
            "CutInsideTheThird", [](std::string& b) { b.resize(FrameStart(b, 3) + 50); }, {1, 2}},
        Damage{"CutInsideTheLast",
               [](std::string& b) { b.resize(FrameStart(b, 5) + 40); },
               {1, 2, 3, 4}},
        Damage{
            "ThirdsByteFlipped", [](std::string& b) { b[FrameStart(b, 3) + 60] ^= 0x01; }, {1, 2}},
        Damage{"ThirdsSizeChanged",
               [](std::string& b) {
                 b[FrameStart(b, 3)] = static_cast<char>(b[FrameStart(b, 3)] + 8);
               },
               {1, 2}},
        Damage{"ThirdZeroed",
               [](std::string& b) { std::fill_n(b.begin() + FrameStart(b, 3), 96, '\0'); },
               {1, 2}},
        Damage{"SecondAndThirdSwapped",
               [](std::string& b) {
                 const std::size_t second = FrameStart(b, 2), third = FrameStart(b, 3);
                 const std::size_t size = third - second;
                 std::string copy = b.substr(second, size);
                 b.replace(second, size, b.substr(third, size));
                 b.replace(third, size, copy);
               },
               {1}},
        // As of a spool being made when its writer was killed.
        Damage{"HeaderZeroed", [](std::string& b) { std::fill_n(b.begin(), 16, '\0'); }, {}},
        Damage{"AnEmptyFile", [](std::string& b) { b.clear(); }, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A writer killed after its merge's commit and before its spool started over
// leaves frames that are in the file already: they are not stored again.
TEST(Orphans, AMergeCommittedBeforeTheSpoolWentStoresNoFrameTwice) {
  TempDir dir;
  const std::string db = dir / "h.db";
  { HistoryStore make(db, HistoryStore::Mode::kReadWrite); }
  LeaveOrphanOfFive(db);
  const std::string spool = db + "-spool-1";
  const std::string before_merge = FileBytes(spool);
  { HistoryStore next(db, HistoryStore::Mode::kReadWrite); }
  ASSERT_TRUE(SpoolFiles(db).empty());
  WriteBytes(spool, before_merge);  // as if the merge's commit was the last thing done
  {
    HistoryStore reader(db, HistoryStore::Mode::kReadOnly);
    EXPECT_EQ(Fills(reader.History(-1)), (std::vector<int>{1, 2, 3, 4, 5})) << "the reader";
  }
  { HistoryStore next(db, HistoryStore::Mode::kReadWrite); }
  EXPECT_TRUE(SpoolFiles(db).empty());
  EXPECT_EQ(SqlValue(db, "SELECT count(*) FROM history"), "5");
}

TEST(Orphans, OnlyTheFramesAfterTheMergedOneAreMerged) {
  TempDir dir;
  const std::string db = dir / "h.db";
  { HistoryStore make(db, HistoryStore::Mode::kReadWrite); }
  LeaveOrphanOfFive(db);
  Sql(db, "INSERT INTO spool (id, merged_seq) VALUES (1, 3)");
  {
    HistoryStore reader(db, HistoryStore::Mode::kReadOnly);
    EXPECT_EQ(Fills(reader.History(-1)), (std::vector<int>{4, 5}));
    EXPECT_EQ(reader.CachedRecord(1)->record[0], 5) << "the cache of the spool's last frame";
  }
  HistoryStore next(db, HistoryStore::Mode::kReadWrite);
  EXPECT_EQ(SqlValue(db, "SELECT group_concat(hex(substr(record, 1, 1)), ',') FROM history"),
            "04,05");
  EXPECT_EQ(SqlValue(db, "SELECT hex(substr(record, 1, 1)) FROM cache"), "05");
  EXPECT_EQ(next.CachedRecord(1)->record[0], 5);
}

// The slot's next writer numbers its frames on from the last one merged: were
// it to start again at 1, its frames would pass for merged ones.
TEST(Orphans, TheNextWriterOfASlotNumbersOn) {
  TempDir dir;
  const std::string db = dir / "h.db";
  {
    HistoryStore first(db, HistoryStore::Mode::kReadWrite);
    for (std::uint8_t i = 1; i <= 3; ++i) first.Save(Row(1, "2026-12-18 12:00:00", i));
  }
  HistoryStore second(db, HistoryStore::Mode::kReadWrite);
  EXPECT_EQ(second.spool_path(), db + "-spool-1");
  second.Save(Row(1, "2026-12-18 12:00:04", 4));
  second.Save(Row(1, "2026-12-18 12:00:05", 5));
  HistoryStore reader(db, HistoryStore::Mode::kReadOnly);
  EXPECT_EQ(Fills(reader.History(-1)), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(Writers, TwoOnOneFileEachHaveASpoolAndEveryRecordIsStoredOnce) {
  TempDir dir;
  const std::string db = dir / "h.db";
  std::optional<HistoryStore> a(std::in_place, db, HistoryStore::Mode::kReadWrite);
  HistoryStore b(db, HistoryStore::Mode::kReadWrite);
  EXPECT_EQ(a->spool_path(), db + "-spool-1");
  EXPECT_EQ(b.spool_path(), db + "-spool-2");
  a->Save(Row(1, "2026-12-18 12:00:01", 1));
  b.Save(Row(2, "2026-12-18 12:00:02", 2));
  a->Save(Row(1, "2026-12-18 12:00:03", 3));
  b.Save(Row(2, "2026-12-18 12:00:04", 4));
  HistoryStore reader(db, HistoryStore::Mode::kReadOnly);
  EXPECT_EQ(Fills(reader.History(-1)), (std::vector<int>{1, 2, 3, 4})) << "by stored time";
  EXPECT_EQ(reader.CachedRecord(1)->record[0], 3);
  EXPECT_EQ(reader.CachedRecord(2)->record[0], 4);
  a.reset();
  EXPECT_EQ(Fills(reader.History(-1)), (std::vector<int>{1, 3, 2, 4})) << "a's merged first";
  b.Save(Row(2, "2026-12-18 12:00:05", 5));
  b.Close();
  EXPECT_EQ(Fills(reader.History(-1)), (std::vector<int>{1, 3, 2, 4, 5}));
  EXPECT_TRUE(SpoolFiles(db).empty());
}

// A reader beside a writer that merges every few records, closes now and
// then (its spool removed) and opens again (a spool made anew): every read
// is the records saved so far, each once, in order, and at least those saved
// before the read began.
TEST(Readers, SeeEveryRecordOnceInOrderWhileAWriterMergesAndComesAndGoes) {
  TempDir dir;
  const std::string db = dir / "h.db";
  constexpr int kRecords = 600;
  StoreOptions options;
  options.merge_every_saves = 7;
  std::atomic<int> saved{0};
  std::atomic<int> reads_begun{0};
  std::optional<HistoryStore> writer(std::in_place, db, HistoryStore::Mode::kReadWrite, options);
  HistoryStore reader(db, HistoryStore::Mode::kReadOnly);
  std::thread writing([&] {
    for (int i = 0; i < kRecords; ++i) {
      // Halfway, the writer lets the reader in, however the threads are
      // scheduled: reads come while records are still being saved.
      while (i == kRecords / 2 && reads_begun < 3) std::this_thread::yield();
      if (i % 100 == 99) {
        writer.reset();
        writer.emplace(db, HistoryStore::Mode::kReadWrite, options);
      }
      StoredRecord r = Row(1, "2026-12-18 12:00:00", static_cast<std::uint8_t>(i));
      r.record[1] = static_cast<std::uint8_t>(i >> 8);
      writer->Save(r);
      saved = i + 1;
    }
  });
  std::size_t seen = 0;
  int reads = 0;
  bool ok = true;
  for (bool last = false; ok && !last; ++reads) {
    ++reads_begun;
    last = saved == kRecords;
    const auto before = static_cast<std::size_t>(saved.load());
    const std::vector<StoredRecord> rows = reader.History(-1);
    ok = rows.size() >= before && rows.size() >= seen;
    EXPECT_TRUE(ok) << "read " << reads << ": " << rows.size() << " rows, " << before
                    << " saved before, " << seen << " read before";
    for (std::size_t i = 0; ok && i < rows.size(); ++i) {
      ok = (rows[i].record[0] | rows[i].record[1] << 8) == static_cast<int>(i);
      EXPECT_TRUE(ok) << "read " << reads << ", row " << i;
    }
    seen = rows.size();
  }
  writing.join();
  EXPECT_EQ(seen, static_cast<std::size_t>(kRecords));
  EXPECT_GT(reads, 2);
}

}  // namespace
}  // namespace ups_host
