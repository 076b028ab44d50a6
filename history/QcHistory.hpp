// The QC history: a database of NiOx evaluations, one row each, appended by
// `quellix niox --record` and read by `quellix qc`: an SQLite file on one
// PC, or a schema on a PostgreSQL server that several share. Written in
// transactions, one a command: other commands may be writing it at the
// same time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/Database.hpp"
#include "history/HistoryError.hpp"
#include "records/NiOxResults.hpp"

namespace quellix::history {

// The schema's version: the number of the newest migration (PRAGMA
// user_version of a file, quellix.schema_version on a server).
inline constexpr int kQcSchemaVersion = 3;

// What the one recording says of its evaluations beside their files. An
// unset microscope is the file's tag "Microscope Info:Microscope" where
// set; an unset detector stays unset, shown as kUnnamedDetector (the
// detector-type tag names a kind of detector, not one).
struct RecordingFacts {
  std::optional<std::string> detector, microscope, operator_, note;
};
inline constexpr const char *kUnnamedDetector = "unnamed";

// What append() made of one evaluation: the row it was added as, or the row
// of the same identity that was there already.
struct Appended {
  long long id = 0;
  bool added = false;
};

// Which rows rows() reads. A detector filter of kUnnamedDetector also
// takes the rows recorded without a detector.
struct RowFilter {
  std::optional<std::string> since;  // acquired on or after, as parseDate gives it
  std::optional<std::string> detector, microscope;
  enum class Retired { Left, Kept } retired = Retired::Left;
};

// "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM:SS" of the calendar (months 1 to 12,
// days of the month, hours below 24, ...) as given; nothing for any other
// text. Acquisition times are compared as these texts.
std::optional<std::string> parseDate(const std::string &text);

// The identity of an evaluation: a hash of its spectrum hash, inputs,
// acquisition time, detector and microscope, a missing part hashed as a
// fixed word. Two evaluations of one identity are one row of a history.
std::string evaluationIdentity(const std::string &spectrumHash, const std::string &inputs,
                               const std::optional<std::string> &acquired,
                               const std::optional<std::string> &detector,
                               const std::optional<std::string> &microscope);

// What decides which evaluation of a history is the latest.
struct Recording {
  std::optional<std::string> acquired;  // the instrument's local time
  std::string recorded;                 // UTC
  long long id = 0;                     // the order recorded, within a second too
  std::optional<std::string> detector;  // unset: unnamed
  bool retired = false;                 // shown when asked, never a latest
};

// The index of the latest of `recordings`: the one acquired last (of equal
// acquisition times, the one recorded last), unless one without an
// acquisition time was recorded after it; then the last recorded of those.
// Acquisition times are compared only with acquisition times, recording
// times only with recording times. Empty when there are none.
std::optional<std::size_t> latestEvaluation(const std::vector<Recording> &recordings);

// The latest of each detector's recordings by latestEvaluation(), in the
// order of the detectors' names (unnamed first).
std::vector<std::size_t> latestPerDetector(const std::vector<Recording> &recordings);

// How messages and reports name the history at `address`: the file's
// path, or the server's address without its password. Connects nowhere.
std::string historyName(const std::string &address);

// What copyTo() did: rows added, and rows whose identity was there.
struct CopyOutcome {
  long long added = 0, present = 0;
};

// One open history; every failure is a HistoryError naming the file or the
// server (never its password) and the database's reason.
class QcHistory {
 public:
  // Append creates a missing file; Update writes only an existing one.
  using Mode = OpenMode;
  // `address`: an SQLite file's path or a PostgreSQL connection URI.
  QcHistory(const std::string &address, Mode mode);
  ~QcHistory();
  QcHistory(const QcHistory &) = delete;
  QcHistory &operator=(const QcHistory &) = delete;

  // Adds the evaluations in one transaction, each unless a row of its
  // identity is there already (retired or not); one outcome each, in order.
  // A file of an older schema version is upgraded in the same transaction.
  std::vector<Appended> append(const std::vector<records::FileResults> &evaluations,
                               const RecordingFacts &facts = {});

  // Throws the HistoryError append() would for a file it cannot take (not
  // a database, another program's, a newer version), writing nothing: for
  // a recorder to ask before it evaluates anything.
  void checkWritable();

  // Marks row `id` retired, now, for `reason`: kept, left out of what reads
  // the history unless asked. Throws HistoryError when there is no such
  // row or it is retired already.
  void retire(long long id, const std::string &reason);

  // The rows `filter` takes in acquisition order (rows without a time last,
  // then in the order recorded): the objects of `quellix niox --json` with
  // the row's recording facts added, under the keys "id", "identity",
  // "recorded", "detector" (null: unnamed), "detectorType" (the tag's),
  // "microscope", "operator", "note" and "retired" (null, or
  // {"at": UTC time, "reason": text}); and, when asked, each row's
  // recording for latestEvaluation(). A file of an older version is read as
  // it is: what it has no column for is null or absent.
  std::vector<records::Json> rows(const RowFilter &filter,
                                  std::vector<Recording> *recordings = nullptr);

  // The rows of rows() one at a time, each with its recording, so that a
  // history of any length is read in bounded memory.
  using RowVisitor = std::function<void(records::Json &&row, const Recording &recording)>;
  void forEachRow(const RowFilter &filter, const RowVisitor &visit);

  // Only the recordings of those rows, in their order: what
  // latestEvaluation() needs before the rows are visited.
  std::vector<Recording> recordings(const RowFilter &filter);

  // Every row of this history, retired ones too, added to `destination`
  // in one transaction, each unless its identity is there, in the order
  // recorded (they get new ids there). This history is not written: one of
  // an older version is upgraded only as it is read.
  CopyOutcome copyTo(QcHistory &destination);

  // The file's path or the server's address, without a password: as
  // messages and reports name the history.
  const std::string &name() const;

  // The columns of a row of the newest schema, in the table's order.
  static std::vector<std::string> columnNames();

 private:
  void prepareToWrite(bool create);
  void refuseOthersDatabase();
  std::vector<Appended> writeRows(const std::vector<std::vector<Value>> &rows);
  friend bool sameDatabase(const QcHistory &a, const QcHistory &b);

  std::unique_ptr<Database> db_;
};

}  // namespace quellix::history
