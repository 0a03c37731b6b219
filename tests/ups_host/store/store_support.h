// What the store tests share: a record to save, the file read and written
// through a connection of its own (as another program would), and the
// spools found beside it.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ups_host/store/history_store.h"

namespace ups_host {

inline StoredRecord Row(std::uint32_t data_id, const std::string& time, std::uint8_t fill) {
  StoredRecord r;
  r.device_id = data_id;
  r.type_code = 5035;
  r.time = time;
  r.record.assign(40, fill);
  return r;
}

// Runs SQL on the file through a connection of its own, as another program.
inline void Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error != nullptr ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// The first column of the first row, as text; "(error)" when there is none.
inline std::string SqlValue(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  std::string out = "(error)";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// SQL that leaves a file of this version with the history table of version
// 7 (its rows as the view showed them), for a file of an earlier version.
constexpr const char* kRowsAsVersion7 =
    "CREATE TABLE history_v7 (id INTEGER PRIMARY KEY, device_id INTEGER NOT NULL,"
    " type_code INTEGER NOT NULL, time TEXT NOT NULL, record BLOB NOT NULL,"
    " source TEXT, run_id INTEGER, status_bits TEXT, note TEXT);"
    "INSERT INTO history_v7 SELECT * FROM history;"
    "DROP VIEW history; DROP TABLE history_rows;"
    "ALTER TABLE history_v7 RENAME TO history; PRAGMA user_version = 7;";

inline std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The names of the spool files beside a database.
inline std::vector<std::string> SpoolFiles(const std::string& db) {
  const std::filesystem::path path(db);
  const std::string prefix = path.filename().string() + "-spool-";
  std::vector<std::string> names;
  std::error_code no_folder;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), no_folder)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  return names;
}

// The fill bytes of the stored records, oldest first.
inline std::vector<int> Fills(const std::vector<StoredRecord>& rows) {
  std::vector<int> fills;
  for (const StoredRecord& row : rows) fills.push_back(row.record.empty() ? -1 : row.record[0]);
  return fills;
}

}  // namespace ups_host
