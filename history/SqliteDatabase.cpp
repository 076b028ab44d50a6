// The QC history in an SQLite file. Written in place, in transactions,
// never through a temporary file: other commands may be writing it at the
// same time.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "history/Backends.hpp"
#include "history/Database.hpp"
#include "history/HistoryError.hpp"
#include "history/QcHistory.hpp"

namespace quellix::history {

namespace {

// In milliseconds, so one minute. SQLite keeps retrying a locked file for up to this long before
// the call fails as busy, and that failure then surfaces as a HistoryError.
constexpr int kBusyTimeoutMs = 60000;  // other recorders hold the lock briefly

// Each change to the schema appends one migration, numbered one above the
// newest; a file at version k has had the first k run, in order. A
// migration is never edited once released, and its number never reused.
struct Migration {
  // runMigrations() compares this with the version a file is at, and schemaColumns() stores it as
  // the version that brought a column.
  int version;
  // One or more statements. sqlite3_exec runs them in turn and stops at the first that fails,
  // leaving the earlier ones done unless the surrounding transaction is rolled back.
  const char *sql;
};
// Walked in array order, so the entries must stand in ascending version. Each must leave a table
// named evaluations, because schemaColumns() looks there after every step. The third builds a new
// table because SQLite's ALTER TABLE cannot drop a UNIQUE constraint. It copies the rows with
// their ids, drops the old table (its index goes too, which frees the index's name) and takes over
// its name. It calls quellix_identity, so addIdentityFunction() must have run on the connection
// first.
const Migration kMigrations[] = {
    {1,
     "CREATE TABLE evaluations (id INTEGER PRIMARY KEY, recorded TEXT NOT NULL, file TEXT NOT "
     "NULL, name TEXT NOT NULL, spectrum_hash TEXT NOT NULL, inputs TEXT NOT NULL, analyses TEXT "
     "NOT NULL, acquired TEXT, microscope TEXT, detector TEXT, thickness_nm REAL, "
     "energyResolution_error TEXT, solidAngle_error TEXT, energyResolution_peakHeight_counts "
     "REAL, energyResolution_peakPosition_keV REAL, energyResolution_sigma_eV REAL, "
     "energyResolution_fwhmNiKa_eV REAL, energyResolution_fwtmNiKa_eV REAL, "
     "energyResolution_fwhmMnKa_eV REAL, energyResolution_fwhmMnKaFano_eV REAL, "
     "energyResolution_fwhmNiKaMeasured_eV REAL, energyResolution_fwtmNiKaMeasured_eV REAL, "
     "inverseHoleCount_value REAL, inverseHoleCount_errors_0 REAL, inverseHoleCount_errors_1 "
     "REAL, inverseHoleCount_errors_2 REAL, inverseHoleCount_niK_gross REAL, "
     "inverseHoleCount_niK_background REAL, inverseHoleCount_niK_net REAL, "
     "inverseHoleCount_moK_gross REAL, inverseHoleCount_moK_background REAL, "
     "inverseHoleCount_moK_net REAL, fioriPB_value REAL, fioriPB_errors_0 REAL, fioriPB_errors_1 "
     "REAL, fioriPB_errors_2 REAL, fioriPB_per10eV REAL, fioriPB_niK_gross REAL, "
     "fioriPB_niK_background REAL, fioriPB_niK_net REAL, totalPB_value REAL, totalPB_errors_0 "
     "REAL, totalPB_errors_1 REAL, totalPB_errors_2 REAL, totalPB_niK_gross REAL, "
     "totalPB_niK_background REAL, totalPB_niK_net REAL, solidAngle_value_sr REAL, "
     "solidAngle_errors_sr_0 REAL, solidAngle_errors_sr_1 REAL, solidAngle_errors_sr_2 REAL, "
     "solidAngle_niK_gross REAL, solidAngle_niK_background REAL, solidAngle_niK_net REAL, "
     "solidAngle_thickness_nm REAL, solidAngle_liveTime_s REAL, solidAngle_probeCurrent_nA REAL, "
     "solidAngle_voltage_kV REAL, solidAngle_tilt_deg_0 REAL, solidAngle_tilt_deg_1 REAL, UNIQUE "
     "(spectrum_hash, inputs)); CREATE INDEX evaluations_acquired ON evaluations (acquired);"},
    // The version each row was written with (null before this one), the
    // figures' uncertainties, case errors for the hole count and both P/B
    // ratios, the fitted resolution, the calibration and the low-energy
    // figures.
    {2,
     "ALTER TABLE evaluations ADD COLUMN schema_version INTEGER; "
     "ALTER TABLE evaluations ADD COLUMN inverseHoleCount_error TEXT; "
     "ALTER TABLE evaluations ADD COLUMN fioriPB_error TEXT; "
     "ALTER TABLE evaluations ADD COLUMN totalPB_error TEXT; "
     "ALTER TABLE evaluations ADD COLUMN inverseHoleCount_uncertainty REAL; "
     "ALTER TABLE evaluations ADD COLUMN inverseHoleCount_niK_netUncertainty REAL; "
     "ALTER TABLE evaluations ADD COLUMN inverseHoleCount_moK_netUncertainty REAL; "
     "ALTER TABLE evaluations ADD COLUMN fioriPB_uncertainty REAL; "
     "ALTER TABLE evaluations ADD COLUMN fioriPB_niK_netUncertainty REAL; "
     "ALTER TABLE evaluations ADD COLUMN totalPB_uncertainty REAL; "
     "ALTER TABLE evaluations ADD COLUMN totalPB_niK_netUncertainty REAL; "
     "ALTER TABLE evaluations ADD COLUMN solidAngle_uncertainty_sr REAL; "
     "ALTER TABLE evaluations ADD COLUMN solidAngle_niK_netUncertainty REAL; "
     "ALTER TABLE evaluations ADD COLUMN energyResolution_fwhmMnKaFit_eV REAL; "
     "ALTER TABLE evaluations ADD COLUMN energyResolution_fwhmMnKaFit_uncertainty_eV REAL; "
     "ALTER TABLE evaluations ADD COLUMN energyResolution_lowCounts INTEGER; "
     "ALTER TABLE evaluations ADD COLUMN calibration_offset_eV REAL; "
     "ALTER TABLE evaluations ADD COLUMN calibration_gainError_ppm REAL; "
     "ALTER TABLE evaluations ADD COLUMN lowEnergy_fwhmOKa_eV REAL; "
     "ALTER TABLE evaluations ADD COLUMN lowEnergy_niLBlendFwhm_eV REAL; "
     "ALTER TABLE evaluations ADD COLUMN lowEnergy_oKToNiKa_value REAL; "
     "ALTER TABLE evaluations ADD COLUMN lowEnergy_oKToNiKa_uncertainty REAL; "
     "ALTER TABLE evaluations ADD COLUMN lowEnergy_niLToNiKa_value REAL; "
     "ALTER TABLE evaluations ADD COLUMN lowEnergy_niLToNiKa_uncertainty REAL;"},
    // Detectors kept apart: the detector column is the recorder's name
    // (the tag's kind of detector moves to detector_type; a missing
    // microscope or kind is null, not empty), the recorder and a note, and
    // an identity that also holds the acquisition time, the detector and
    // the microscope, in place of the unique spectrum and inputs, so that a
    // mended date is a new evaluation. A retired row keeps when and why.
    {3,
     "CREATE TABLE evaluations_v3 (id INTEGER PRIMARY KEY, recorded TEXT NOT NULL, file TEXT "
     "NOT NULL, name TEXT NOT NULL, spectrum_hash TEXT NOT NULL, inputs TEXT NOT NULL, analyses "
     "TEXT NOT NULL, acquired TEXT, microscope TEXT, detector TEXT, thickness_nm REAL, "
     "energyResolution_error TEXT, solidAngle_error TEXT, energyResolution_peakHeight_counts "
     "REAL, energyResolution_peakPosition_keV REAL, energyResolution_sigma_eV REAL, "
     "energyResolution_fwhmNiKa_eV REAL, energyResolution_fwtmNiKa_eV REAL, "
     "energyResolution_fwhmMnKa_eV REAL, energyResolution_fwhmMnKaFano_eV REAL, "
     "energyResolution_fwhmNiKaMeasured_eV REAL, energyResolution_fwtmNiKaMeasured_eV REAL, "
     "inverseHoleCount_value REAL, inverseHoleCount_errors_0 REAL, inverseHoleCount_errors_1 "
     "REAL, inverseHoleCount_errors_2 REAL, inverseHoleCount_niK_gross REAL, "
     "inverseHoleCount_niK_background REAL, inverseHoleCount_niK_net REAL, "
     "inverseHoleCount_moK_gross REAL, inverseHoleCount_moK_background REAL, "
     "inverseHoleCount_moK_net REAL, fioriPB_value REAL, fioriPB_errors_0 REAL, "
     "fioriPB_errors_1 REAL, fioriPB_errors_2 REAL, fioriPB_per10eV REAL, fioriPB_niK_gross "
     "REAL, fioriPB_niK_background REAL, fioriPB_niK_net REAL, totalPB_value REAL, "
     "totalPB_errors_0 REAL, totalPB_errors_1 REAL, totalPB_errors_2 REAL, totalPB_niK_gross "
     "REAL, totalPB_niK_background REAL, totalPB_niK_net REAL, solidAngle_value_sr REAL, "
     "solidAngle_errors_sr_0 REAL, solidAngle_errors_sr_1 REAL, solidAngle_errors_sr_2 REAL, "
     "solidAngle_niK_gross REAL, solidAngle_niK_background REAL, solidAngle_niK_net REAL, "
     "solidAngle_thickness_nm REAL, solidAngle_liveTime_s REAL, solidAngle_probeCurrent_nA "
     "REAL, solidAngle_voltage_kV REAL, solidAngle_tilt_deg_0 REAL, solidAngle_tilt_deg_1 REAL, "
     "schema_version INTEGER, inverseHoleCount_error TEXT, fioriPB_error TEXT, totalPB_error "
     "TEXT, inverseHoleCount_uncertainty REAL, inverseHoleCount_niK_netUncertainty REAL, "
     "inverseHoleCount_moK_netUncertainty REAL, fioriPB_uncertainty REAL, "
     "fioriPB_niK_netUncertainty REAL, totalPB_uncertainty REAL, totalPB_niK_netUncertainty "
     "REAL, solidAngle_uncertainty_sr REAL, solidAngle_niK_netUncertainty REAL, "
     "energyResolution_fwhmMnKaFit_eV REAL, energyResolution_fwhmMnKaFit_uncertainty_eV REAL, "
     "energyResolution_lowCounts INTEGER, calibration_offset_eV REAL, calibration_gainError_ppm "
     "REAL, lowEnergy_fwhmOKa_eV REAL, lowEnergy_niLBlendFwhm_eV REAL, lowEnergy_oKToNiKa_value "
     "REAL, lowEnergy_oKToNiKa_uncertainty REAL, lowEnergy_niLToNiKa_value REAL, "
     "lowEnergy_niLToNiKa_uncertainty REAL, detector_type TEXT, operator TEXT, note TEXT, "
     "identity TEXT NOT NULL, retired TEXT, retired_reason TEXT); INSERT INTO evaluations_v3 "
     "(id, recorded, file, name, spectrum_hash, inputs, analyses, acquired, microscope, "
     "detector, thickness_nm, energyResolution_error, solidAngle_error, "
     "energyResolution_peakHeight_counts, energyResolution_peakPosition_keV, "
     "energyResolution_sigma_eV, energyResolution_fwhmNiKa_eV, energyResolution_fwtmNiKa_eV, "
     "energyResolution_fwhmMnKa_eV, energyResolution_fwhmMnKaFano_eV, "
     "energyResolution_fwhmNiKaMeasured_eV, energyResolution_fwtmNiKaMeasured_eV, "
     "inverseHoleCount_value, inverseHoleCount_errors_0, inverseHoleCount_errors_1, "
     "inverseHoleCount_errors_2, inverseHoleCount_niK_gross, inverseHoleCount_niK_background, "
     "inverseHoleCount_niK_net, inverseHoleCount_moK_gross, inverseHoleCount_moK_background, "
     "inverseHoleCount_moK_net, fioriPB_value, fioriPB_errors_0, fioriPB_errors_1, "
     "fioriPB_errors_2, fioriPB_per10eV, fioriPB_niK_gross, fioriPB_niK_background, "
     "fioriPB_niK_net, totalPB_value, totalPB_errors_0, totalPB_errors_1, totalPB_errors_2, "
     "totalPB_niK_gross, totalPB_niK_background, totalPB_niK_net, solidAngle_value_sr, "
     "solidAngle_errors_sr_0, solidAngle_errors_sr_1, solidAngle_errors_sr_2, "
     "solidAngle_niK_gross, solidAngle_niK_background, solidAngle_niK_net, "
     "solidAngle_thickness_nm, solidAngle_liveTime_s, solidAngle_probeCurrent_nA, "
     "solidAngle_voltage_kV, solidAngle_tilt_deg_0, solidAngle_tilt_deg_1, schema_version, "
     "inverseHoleCount_error, fioriPB_error, totalPB_error, inverseHoleCount_uncertainty, "
     "inverseHoleCount_niK_netUncertainty, inverseHoleCount_moK_netUncertainty, "
     "fioriPB_uncertainty, fioriPB_niK_netUncertainty, totalPB_uncertainty, "
     "totalPB_niK_netUncertainty, solidAngle_uncertainty_sr, solidAngle_niK_netUncertainty, "
     "energyResolution_fwhmMnKaFit_eV, energyResolution_fwhmMnKaFit_uncertainty_eV, "
     "energyResolution_lowCounts, calibration_offset_eV, calibration_gainError_ppm, "
     "lowEnergy_fwhmOKa_eV, lowEnergy_niLBlendFwhm_eV, lowEnergy_oKToNiKa_value, "
     "lowEnergy_oKToNiKa_uncertainty, lowEnergy_niLToNiKa_value, "
     "lowEnergy_niLToNiKa_uncertainty, detector_type, identity) SELECT id, recorded, file, "
     "name, spectrum_hash, inputs, analyses, acquired, NULLIF(microscope, ''), NULL, "
     "thickness_nm, energyResolution_error, solidAngle_error, "
     "energyResolution_peakHeight_counts, energyResolution_peakPosition_keV, "
     "energyResolution_sigma_eV, energyResolution_fwhmNiKa_eV, energyResolution_fwtmNiKa_eV, "
     "energyResolution_fwhmMnKa_eV, energyResolution_fwhmMnKaFano_eV, "
     "energyResolution_fwhmNiKaMeasured_eV, energyResolution_fwtmNiKaMeasured_eV, "
     "inverseHoleCount_value, inverseHoleCount_errors_0, inverseHoleCount_errors_1, "
     "inverseHoleCount_errors_2, inverseHoleCount_niK_gross, inverseHoleCount_niK_background, "
     "inverseHoleCount_niK_net, inverseHoleCount_moK_gross, inverseHoleCount_moK_background, "
     "inverseHoleCount_moK_net, fioriPB_value, fioriPB_errors_0, fioriPB_errors_1, "
     "fioriPB_errors_2, fioriPB_per10eV, fioriPB_niK_gross, fioriPB_niK_background, "
     "fioriPB_niK_net, totalPB_value, totalPB_errors_0, totalPB_errors_1, totalPB_errors_2, "
     "totalPB_niK_gross, totalPB_niK_background, totalPB_niK_net, solidAngle_value_sr, "
     "solidAngle_errors_sr_0, solidAngle_errors_sr_1, solidAngle_errors_sr_2, "
     "solidAngle_niK_gross, solidAngle_niK_background, solidAngle_niK_net, "
     "solidAngle_thickness_nm, solidAngle_liveTime_s, solidAngle_probeCurrent_nA, "
     "solidAngle_voltage_kV, solidAngle_tilt_deg_0, solidAngle_tilt_deg_1, schema_version, "
     "inverseHoleCount_error, fioriPB_error, totalPB_error, inverseHoleCount_uncertainty, "
     "inverseHoleCount_niK_netUncertainty, inverseHoleCount_moK_netUncertainty, "
     "fioriPB_uncertainty, fioriPB_niK_netUncertainty, totalPB_uncertainty, "
     "totalPB_niK_netUncertainty, solidAngle_uncertainty_sr, solidAngle_niK_netUncertainty, "
     "energyResolution_fwhmMnKaFit_eV, energyResolution_fwhmMnKaFit_uncertainty_eV, "
     "energyResolution_lowCounts, calibration_offset_eV, calibration_gainError_ppm, "
     "lowEnergy_fwhmOKa_eV, lowEnergy_niLBlendFwhm_eV, lowEnergy_oKToNiKa_value, "
     "lowEnergy_oKToNiKa_uncertainty, lowEnergy_niLToNiKa_value, "
     "lowEnergy_niLToNiKa_uncertainty, NULLIF(detector, ''), quellix_identity(spectrum_hash, "
     "inputs, acquired, NULL, NULLIF(microscope, '')) FROM evaluations; DROP TABLE evaluations; "
     "ALTER TABLE evaluations_v3 RENAME TO evaluations; CREATE INDEX evaluations_acquired ON "
     "evaluations (acquired); CREATE UNIQUE INDEX evaluations_identity ON evaluations "
     "(identity);"},
};
// Catches a migration added without raising kQcSchemaVersion, or the reverse. It compares the
// count alone: that the entries are numbered 1, 2, 3 in order has to be kept by hand.
static_assert(std::size(kMigrations) == kQcSchemaVersion, "one migration per schema version");

// SQL NULL becomes nullopt while an empty text stays a present, empty string. The identity depends
// on this difference, as a missing part is hashed as a fixed word.
std::optional<std::string> sqlText(sqlite3_value *v) {
  if (sqlite3_value_type(v) == SQLITE_NULL) return std::nullopt;
  // The text is asked for before its length: this call may convert the value to UTF-8, and
  // sqlite3_value_bytes then counts the bytes of that form.
  const unsigned char *t = sqlite3_value_text(v);
  return std::string(reinterpret_cast<const char *>(t),
                     static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

// quellix_identity(hash, inputs, acquired, detector, microscope), which the
// migration that added identities gives the rows before it.
void identityFunction(sqlite3_context *context, int, sqlite3_value **values) {
  // The hash and the inputs are NOT NULL columns, so their fallback to an empty string does not
  // arise for table rows. The other three keep their absence. The migration passes NULL as the
  // detector, so upgraded rows are identified as having none.
  const std::string identity =
      evaluationIdentity(sqlText(values[0]).value_or(""), sqlText(values[1]).value_or(""),
                         sqlText(values[2]), sqlText(values[3]), sqlText(values[4]));
  // SQLITE_TRANSIENT has SQLite copy the text at once, which is needed because the local string is
  // gone when this function returns.
  sqlite3_result_text(context, identity.c_str(), static_cast<int>(identity.size()),
                      SQLITE_TRANSIENT);
}

// A function belongs to one connection, so the file's, the in-memory copy's and the one
// schemaColumns() builds each need this call before migration 3 runs. The 5 is the number of
// arguments the SQL must pass; a call with another number fails to compile.
bool addIdentityFunction(sqlite3 *db) {
  return sqlite3_create_function(db, "quellix_identity", 5, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                 nullptr, identityFunction, nullptr, nullptr) == SQLITE_OK;
}

// Runs the migrations after `from` on `db`, within its transaction; the
// failing one's message, or nothing.
std::optional<std::string> runMigrations(sqlite3 *db, int from) {
  // From version 1, the first entry is skipped and 2 and 3 run; from 0 all run; from 3 none does
  // and only the version is written again.
  for (const Migration &m : kMigrations) {
    // The failure is returned rather than thrown, so that the caller can choose which connection's
    // error text goes with it. A failure of the third entry reads "cannot upgrade schema version 2
    // to 3".
    if (m.version > from && sqlite3_exec(db, m.sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      return m.version == 1 ? std::string("cannot create the evaluations table")
                            : "cannot upgrade schema version " + std::to_string(m.version - 1) +
                                  " to " + std::to_string(m.version);
  }
  const std::string version = "PRAGMA user_version = " + std::to_string(kQcSchemaVersion);
  if (sqlite3_exec(db, version.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::string("cannot set the schema version");
  return std::nullopt;
}

// Matches the type names exactly as the migrations spell them. A column declared with any other
// spelling would be taken for text.
SchemaColumn::Kind kindOf(const std::string &type) {
  if (type == "REAL") return SchemaColumn::Kind::Real;
  if (type == "INTEGER") return SchemaColumn::Kind::Integer;
  return SchemaColumn::Kind::Text;
}

// Judged before SQLite opens the path: a FIFO would block the open, a
// device would be written and get a journal beside it.
void refuseWhatIsNoFile(const std::string &path, OpenMode mode) {
  // This check also protects sqliteName(), which reads the first character of the path and needs
  // one to be there.
  if (path.empty()) throw HistoryError("the QC history's path is empty");
  struct stat s {};
  // stat follows symbolic links, so a link to a regular file is accepted and a link to a folder is
  // refused as a folder.
  if (stat(path.c_str(), &s) != 0) {
    // Only Append may go on without a file. In the other modes a missing file is an error, and in
    // every mode so is a path that cannot be examined, for instance for lack of permission on a
    // folder above it.
    if (errno == ENOENT && mode == OpenMode::Append) return;  // created
    throw HistoryError("cannot open the QC history " + path + ": " + std::strerror(errno));
  }
  if (S_ISREG(s.st_mode)) return;
  const char *kind = S_ISDIR(s.st_mode)                         ? "a folder"
                     : S_ISFIFO(s.st_mode)                      ? "a FIFO"
                     : S_ISCHR(s.st_mode) || S_ISBLK(s.st_mode) ? "a device"
                                                                : "something else";
  throw HistoryError("cannot use " + path + " as a QC history: it is " + kind +
                     ", not a regular file");
}

// SQLite would take a name beginning "file:" for a URI and ":memory:" for
// a database of its own: "./" keeps every relative name a path.
std::string sqliteName(const std::string &path) { return path.front() == '/' ? path : "./" + path; }

// One prepared statement, owned from construction to destruction. Parameters are numbered from 1
// in bind(), columns from 0 in the readers, as in SQLite. The readers are valid only after a
// step() that returned true.
class SqliteQuery : public Query {
 public:
  // The handle must be the connection that db itself holds, since db.fail() takes the reason from
  // its own. When preparing fails the destructor does not run, but SQLite has then left the
  // statement null, so nothing leaks.
  SqliteQuery(const Database &db, sqlite3 *handle, const std::string &sql) : db_(db) {
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK)
      db.fail("cannot prepare a statement");
  }
  // Finalizing a null statement does nothing. The result is not looked at: it would only repeat an
  // error that step() has already thrown.
  ~SqliteQuery() override { sqlite3_finalize(stmt_); }
  // A copy would finalize the same statement a second time.
  SqliteQuery(const SqliteQuery &) = delete;
  SqliteQuery &operator=(const SqliteQuery &) = delete;

  // Works only on a statement that is new or has been reset: SQLite refuses to bind to one that
  // has been stepped, and that is thrown here. A NaN is stored as NULL, so a figure that could not
  // be computed reads back as missing, and a value that is neither text nor a number is NULL too.
  void bind(int i, const Value &value) override {
    int rc = SQLITE_OK;
    if (const auto *text = std::get_if<std::string>(&value))
      rc = sqlite3_bind_text(stmt_, i, text->c_str(), static_cast<int>(text->size()),
                             SQLITE_TRANSIENT);
    else if (const auto *x = std::get_if<double>(&value))
      rc = std::isnan(*x) ? sqlite3_bind_null(stmt_, i) : sqlite3_bind_double(stmt_, i, *x);
    else if (const auto *n = std::get_if<long long>(&value))
      rc = sqlite3_bind_int64(stmt_, i, *n);
    else
      rc = sqlite3_bind_null(stmt_, i);
    if (rc != SQLITE_OK) db_.fail("cannot bind a value");
  }
  // True with a row to read, false at the end. Anything else throws, including a lock that
  // outlasted the busy timeout. A statement without results, such as an INSERT, is carried out by
  // the one call that returns false.
  bool step() override {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) db_.fail("cannot step a statement");
    return false;
  }
  // Ready to run again, the bindings cleared.
  void reset() {
    // Resetting alone keeps the old bindings, so they are cleared separately; a parameter left
    // unbound next time is then NULL rather than the previous row's value.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int columns() override { return sqlite3_column_count(stmt_); }
  std::string name(int i) override { return sqlite3_column_name(stmt_, i); }
  // Ask this before reading the column: SQLite leaves the reported type undefined once a reader
  // has converted the value.
  bool isNull(int i) const override { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  // NULL reads as 0.0 here and as 0 in integer(), so only isNull() tells a missing figure from a
  // true zero.
  double real(int i) const override { return sqlite3_column_double(stmt_, i); }
  long long integer(int i) const override { return sqlite3_column_int64(stmt_, i); }
  // By its length: a text may hold a NUL.
  std::string text(int i) const override {
    // As in sqlText(), the text comes before its byte count. NULL gives an empty string, the same
    // as an empty text.
    const unsigned char *t = sqlite3_column_text(stmt_, i);
    if (!t) return "";
    return std::string(reinterpret_cast<const char *>(t),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
  }

 private:
  // A reference, so a query must be destroyed before its database.
  const Database &db_;
  sqlite3_stmt *stmt_ = nullptr;
};

struct Closer {
  // sqlite3_close accepts null, but it refuses to close a connection that still has unfinalized
  // statements. Queries must therefore be gone before their handle is.
  void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
using Handle = std::unique_ptr<sqlite3, Closer>;

// A single connection to the file. A write goes beginWrite(), the schema check and migrate() where
// needed, insert(), then commit() or rollback(). Reading an older file goes through
// upgradeForReading(), after which the same methods work on the upgraded copy.
class SqliteDatabase : public Database {
 public:
  SqliteDatabase(const std::string &path, OpenMode mode) : path_(path) {
    // Has to come before the open, which in Append mode would create the file.
    refuseWhatIsNoFile(path, mode);
    const int flags = mode == OpenMode::Append   ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                      : mode == OpenMode::Update ? SQLITE_OPEN_READWRITE
                                                 : SQLITE_OPEN_READONLY;
    sqlite3 *db = nullptr;
    const int opened = sqlite3_open_v2(sqliteName(path).c_str(), &db, flags, nullptr);
    // SQLite usually hands back a connection even when opening fails. Giving it to db_ before the
    // check keeps it alive for the error text below and closes it when the exception leaves the
    // constructor.
    db_.reset(db);
    // A successful open does not prove that the file is a database: SQLite reads its contents only
    // when first needed, so a foreign format shows up at the first statement.
    if (opened != SQLITE_OK)
      throw HistoryError("cannot open the QC history " + path + ": " +
                         (db ? sqlite3_errmsg(db) : "out of memory"));
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Done in every mode, ahead of any migration. fail() can be used from here on, as db_ is set.
    if (!addIdentityFunction(db)) fail("cannot add the identity function");
  }

  const std::string &name() const override { return path_; }
  // Names the file by device and inode, so that two spellings of a path, or two links, give the
  // same text: inode 42 on device 5 is "file 5:42" whichever way it was reached. A file that
  // cannot be examined is named by its path, where the spelling does count.
  std::string place() const override {
    struct stat s {};
    if (stat(path_.c_str(), &s) != 0) return "file " + path_;
    return "file " + std::to_string(s.st_dev) + ":" + std::to_string(s.st_ino);
  }
  const char *table() const override { return "evaluations"; }
  // The placeholder carries no number, so SQLite numbers the parameters in the order they stand in
  // the statement, and values must be bound in that order.
  std::string parameter(int) const override { return "?"; }
  const char *lockingRead() const override { return ""; }  // the transaction holds the lock

  // The query keeps the raw connection and a reference to this object. It must not live on past
  // either, nor across upgradeForReading(), which replaces the connection.
  std::unique_ptr<Query> prepare(const std::string &sql) override {
    return std::make_unique<SqliteQuery>(*this, db_.get(), sql);
  }
  // The write lock first, so that the schema check, an upgrade and the
  // rows are one transaction: concurrent recorders wait their turn rather
  // than fail.
  void beginWrite() override { exec("BEGIN IMMEDIATE"); }
  void commit() override { exec("COMMIT"); }
  // The result is dropped: rolling back with no transaction open is an error to SQLite, and
  // reporting it during cleanup would hide the failure that led here.
  void rollback() noexcept override {
    sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }

  // SQLite gives 0 for a new file, but also for another program's database that never set the
  // number. othersObjects() can tell these apart, being empty only for the former.
  int schemaVersion() override {
    SqliteQuery version(*this, db_.get(), "PRAGMA user_version");
    return version.step() ? static_cast<int>(version.integer(0)) : 0;
  }
  // For a message about what a database holds; an empty string when it holds nothing. In the
  // ordering, the comparison is 0 for tables and 1 for the rest, which puts tables first.
  std::string othersObjects(int most) override {
    SqliteQuery tables(*this, db_.get(),
                       "SELECT type, name FROM sqlite_schema ORDER BY type <> 'table', name");
    std::string names;
    for (int n = 0; tables.step(); ++n) {
      // Tested only once a further row has been read, so the dots appear only when something is
      // left out. With a limit of 2, two tables give "table a, table b" and a third gives "table
      // a, table b, ...".
      if (n == most) return names + ", ...";
      names += (n ? ", " : "") + tables.text(0) + " " + tables.text(1);
    }
    return names;
  }
  // Call it between beginWrite() and commit(). Outside a transaction each statement would be
  // committed by itself, and a failure halfway would leave the file between two versions.
  void migrate(int from) override {
    if (const auto failed = runMigrations(db_.get(), from)) fail(*failed);
  }
  // Into memory, upgraded there: the file is opened for reading only.
  void upgradeForReading(int from) override {
    sqlite3 *memory = nullptr;
    const int opened = sqlite3_open(":memory:", &memory);
    // Owns the new connection before the check below, so that it is closed on every way out.
    Handle copy(memory);
    if (opened != SQLITE_OK || !addIdentityFunction(memory))
      fail("cannot open a database in memory");
    // The destination comes first, then the source; "main" is the name SQLite gives a connection's
    // own database.
    sqlite3_backup *backup = sqlite3_backup_init(memory, "main", db_.get(), "main");
    if (!backup) fail("cannot read the history into memory");
    sqlite3_backup_step(backup, -1);
    if (sqlite3_backup_finish(backup) != SQLITE_OK) fail("cannot read the history into memory");
    // From here the copy is the history read, and its reason the one told.
    const std::optional<std::string> failed = runMigrations(memory, from);
    // Closes the connection to the file, so queries prepared on it must be gone by now. What
    // others write to the file afterwards is not seen, while name() and place() still speak of the
    // file.
    db_ = std::move(copy);
    if (failed) fail(*failed);
  }

  // Each row holds its values in the order of the columns. There is one outcome per row, in order:
  // the new id, or nothing where the row was not added. An identity repeated within the rows is
  // added the first time only.
  std::vector<Inserted> insert(const std::vector<std::string> &columns,
                               const std::vector<std::vector<Value>> &rows, std::size_t) override {
    // OR IGNORE passes over a row that breaks the unique identity index and carries on with the
    // rest. It does the same for a NULL in a NOT NULL column, so those columns have to be filled
    // by the caller.
    std::string sql = std::string("INSERT OR IGNORE INTO ") + table() + " (";
    std::string values;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // Names and placeholders grow together, so that the nth placeholder belongs to the nth
      // column: three columns give "?, ?, ?".
      sql += (i ? ", " : "") + quoted(columns[i]);
      values += i ? ", ?" : "?";
    }
    // Prepared once and run again for each row, which spares parsing this long statement every
    // time.
    SqliteQuery insert(*this, db_.get(), sql + ") VALUES (" + values + ")");
    std::vector<Inserted> outcomes;
    outcomes.reserve(rows.size());
    for (const std::vector<Value> &row : rows) {
      for (std::size_t c = 0; c < row.size(); ++c) insert.bind(static_cast<int>(c) + 1, row[c]);
      insert.step();
      // The count has to be asked first. An ignored row leaves the last inserted id untouched, so
      // without the check it would be given the id of an earlier row. The id is the table's rowid
      // because the column is INTEGER PRIMARY KEY.
      outcomes.push_back(sqlite3_changes(db_.get()) > 0
                             ? Inserted(sqlite3_last_insert_rowid(db_.get()))
                             : std::nullopt);
      // Without this, the first bind for the next row would fail.
      insert.reset();
    }
    return outcomes;
  }
  // One entry per identity, in the order asked, empty where no row has it. The unique index allows
  // one row at most, so a single step is enough; retired rows are found as well.
  std::vector<std::optional<long long>> idsOf(const std::vector<std::string> &identities) override {
    SqliteQuery select(*this, db_.get(),
                       std::string("SELECT id FROM ") + table() + " WHERE identity = ?");
    std::vector<std::optional<long long>> ids;
    for (const std::string &identity : identities) {
      select.bind(1, identity);
      // The id is read out before the reset, which ends the access to the row.
      ids.push_back(select.step() ? std::optional<long long>(select.integer(0)) : std::nullopt);
      select.reset();
    }
    return ids;
  }

  // SQLite keeps only the latest error of a connection, so this must be called straight after the
  // failing call, before another one on the same connection replaces the reason.
  [[noreturn]] void fail(const std::string &what) const override {
    throw HistoryError("QC history " + path_ + ": " + what + ": " + sqlite3_errmsg(db_.get()));
  }

 private:
  void exec(const std::string &sql) {
    // The statement itself serves as the description, as in "QC history qc.db: BEGIN IMMEDIATE:
    // database is locked".
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
  }

  // As the caller gave it, without the "./" that sqliteName() may put in front for SQLite.
  std::string path_;
  Handle db_;  // closed also when the constructor throws
};

}  // namespace

// Derives the column list from the migrations themselves, by running them on an empty database in
// memory and noting after each one which columns are new. A new migration is thus picked up
// without a second list to maintain.
const std::vector<SchemaColumn> &schemaColumns() {
  // Built at the first call and shared afterwards; C++ makes concurrent first calls wait for the
  // one building it. If building throws, the next call tries again.
  static const std::vector<SchemaColumn> columns = [] {
    std::vector<SchemaColumn> all;
    sqlite3 *memory = nullptr;
    bool built = sqlite3_open(":memory:", &memory) == SQLITE_OK && addIdentityFunction(memory);
    Handle db(memory);
    for (const Migration &m : kMigrations) {
      // Once a step has failed, built stays false and the later steps are skipped, leaving one
      // check after the loop.
      built = built && sqlite3_exec(memory, m.sql, nullptr, nullptr, nullptr) == SQLITE_OK;
      sqlite3_stmt *info = nullptr;
      built = built &&
              sqlite3_prepare_v2(memory, "SELECT name, type FROM pragma_table_info('evaluations')",
                                 -1, &info, nullptr) == SQLITE_OK;
      while (built && sqlite3_step(info) == SQLITE_ROW) {
        // Copied into strings at once, as SQLite's pointers last only until the next step.
        const std::string name = reinterpret_cast<const char *>(sqlite3_column_text(info, 0));
        const std::string type = reinterpret_cast<const char *>(sqlite3_column_text(info, 1));
        bool known = name == "id";
        // A column keeps the version it was first seen in, though migration 3 builds the whole
        // table anew: detector stays at 1 and schema_version at 2, while identity gets 3. The id
        // is left out altogether.
        for (const SchemaColumn &c : all) known = known || c.name == name;
        if (!known) all.push_back({name, m.version, kindOf(type)});
      }
      // Must happen before the next turn: a statement still open on the table could block a
      // migration that drops it. It is harmless when info is still null.
      sqlite3_finalize(info);
    }
    // Not a HistoryError, so a handler for that type alone does not catch it.
    if (!built) throw std::runtime_error("cannot build the QC history's schema in memory");
    return all;
  }();
  return columns;
}

// The only way in from other sources, as the class is local to this one. Failures to open come out
// as the constructor's HistoryError.
std::unique_ptr<Database> openSqliteDatabase(const std::string &path, OpenMode mode) {
  return std::make_unique<SqliteDatabase>(path, mode);
}

}  // namespace quellix::history
