// The QC history: an SQLite database of NiOx evaluations, one row each,
// appended by `quellix niox --record` and read by `quellix qc`. Written in
// place, in transactions, never through a temporary file: other commands
// may be writing it at the same time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "standalone/NiOxResults.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quellix::cli {

// The schema's version, kept as PRAGMA user_version: the number of the
// newest migration (QcHistory.cpp).
inline constexpr int kQcSchemaVersion = 2;

// One open database; every failure is a UsageError naming the file and
// SQLite's reason.
class QcHistory {
 public:
  enum class Mode { Read, Append };  // Append creates a missing file
  QcHistory(const std::string &path, Mode mode);
  ~QcHistory();
  QcHistory(const QcHistory &) = delete;
  QcHistory &operator=(const QcHistory &) = delete;

  // Adds the evaluations in one transaction, each unless a row of the same
  // spectrum and inputs is there already; returns how many were added. A
  // file of an older schema version is upgraded in the same transaction.
  int append(const std::vector<standalone::FileResults> &evaluations);

  // Every row in acquisition order (rows without a time last, then in the
  // order recorded), from `since` on when given: the objects of
  // `quellix niox --json` with the row's recording facts added. A file of an
  // older version is read as it is: figures it has no column for are absent.
  std::vector<standalone::Json> rows(const std::optional<std::string> &since);

  // The columns of a row of the newest schema, in the table's order.
  static std::vector<std::string> columnNames();

 private:
  class Statement;
  [[noreturn]] void fail(const std::string &what) const;
  void exec(const char *sql);
  void migrate(int from);  // to kQcSchemaVersion, within a transaction
  int schemaVersion();

  std::string path_;
  sqlite3 *db_ = nullptr;
};

}  // namespace quellix::cli
