// The QC history: an SQLite database of NiOx evaluations, one row each,
// appended by `quellix niox --record` and read by `quellix qc`. Written in
// place, in transactions, never through a temporary file: other commands
// may be writing it at the same time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/HistoryError.hpp"
#include "records/NiOxResults.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quellix::history {

// The schema's version, kept as PRAGMA user_version: the number of the
// newest migration (QcHistory.cpp).
inline constexpr int kQcSchemaVersion = 2;

// What decides which evaluation of a history is the latest.
struct Recording {
  std::optional<std::string> acquired;  // the instrument's local time
  std::string recorded;                 // UTC
  long long id = 0;                     // the order recorded, within a second too
};

// The index of the latest of `recordings`: the one acquired last (of equal
// acquisition times, the one recorded last), unless one without an
// acquisition time was recorded after it; then the last recorded of those.
// Acquisition times are compared only with acquisition times, recording
// times only with recording times. Empty when there are none.
std::optional<std::size_t> latestEvaluation(const std::vector<Recording> &recordings);

// One open database; every failure is a HistoryError naming the file and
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
  int append(const std::vector<records::FileResults> &evaluations);

  // Every row in acquisition order (rows without a time last, then in the
  // order recorded), from `since` on when given: the objects of
  // `quellix niox --json` with the row's recording facts added; and, when
  // asked, each row's recording for latestEvaluation(). A file of an older
  // version is read as it is: figures it has no column for are absent.
  std::vector<records::Json> rows(const std::optional<std::string> &since,
                                  std::vector<Recording> *recordings = nullptr);

  // The rows of rows() one at a time, each with its recording, so that a
  // history of any length is read in bounded memory.
  using RowVisitor = std::function<void(records::Json &&row, const Recording &recording)>;
  void forEachRow(const std::optional<std::string> &since, const RowVisitor &visit);

  // Only the recordings of those rows, in their order: what
  // latestEvaluation() needs before the rows are visited.
  std::vector<Recording> recordings(const std::optional<std::string> &since);

  // The columns of a row of the newest schema, in the table's order.
  static std::vector<std::string> columnNames();

 private:
  class Statement;
  struct Closer {
    void operator()(sqlite3 *db) const;
  };
  [[noreturn]] void fail(const std::string &what) const;
  void exec(const char *sql);
  void migrate(int from);  // to kQcSchemaVersion, within a transaction
  int schemaVersion();
  void refuseOthersDatabase();

  std::string path_;
  std::unique_ptr<sqlite3, Closer> db_;  // closed also when the constructor throws
};

}  // namespace quellix::history
