#include "history/QcHistory.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <stdexcept>

namespace quellix::history {

namespace {

constexpr int kBusyTimeoutMs = 60000;  // other recorders hold the lock briefly
constexpr const char *kTable = "evaluations";

// Each change to the schema appends one migration, numbered one above the
// newest; a file at version k has had the first k run, in order. A
// migration is never edited once released, and its number never reused.
struct Migration {
  int version;
  const char *sql;
};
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
};
static_assert(std::size(kMigrations) == kQcSchemaVersion, "one migration per schema version");

// The newest table's columns (id left out) in order, and the version that
// added each, as the migrations leave an empty database.
struct SchemaColumns {
  std::vector<std::string> names;
  std::map<std::string, int> since;
};

const SchemaColumns &schemaColumns() {
  static const SchemaColumns columns = [] {
    SchemaColumns c;
    sqlite3 *memory = nullptr;
    bool built = sqlite3_open(":memory:", &memory) == SQLITE_OK;
    for (const Migration &m : kMigrations) {
      built = built && sqlite3_exec(memory, m.sql, nullptr, nullptr, nullptr) == SQLITE_OK;
      sqlite3_stmt *info = nullptr;
      built =
          built && sqlite3_prepare_v2(memory, "SELECT name FROM pragma_table_info('evaluations')",
                                      -1, &info, nullptr) == SQLITE_OK;
      while (built && sqlite3_step(info) == SQLITE_ROW) {
        const std::string name = reinterpret_cast<const char *>(sqlite3_column_text(info, 0));
        if (name != "id" && c.since.emplace(name, m.version).second) c.names.push_back(name);
      }
      sqlite3_finalize(info);
    }
    sqlite3_close(memory);
    if (!built) throw std::runtime_error("cannot build the QC history's schema in memory");
    return c;
  }();
  return columns;
}

// The analyses that can report a case keep its message in an error column.
const char *const kCaseAnalyses[] = {"energyResolution", "inverseHoleCount", "fioriPB", "totalPB",
                                     "solidAngle"};

struct AnalysisKey {
  char letter;
  const char *name;
};
constexpr AnalysisKey kAnalyses[] = {{'R', "energyResolution"},
                                     {'H', "inverseHoleCount"},
                                     {'F', "fioriPB"},
                                     {'T', "totalPB"},
                                     {'S', "solidAngle"}};

// Analyses outside the selection, whose figures are data only.
const char *const kDataAnalyses[] = {"calibration", "lowEnergy"};

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string analysesOf(const niox::Selection &s) {
  std::string letters;
  const bool on[] = {s.energyResolution, s.inverseHoleCount, s.fioriPB, s.totalPB, s.solidAngle};
  for (std::size_t i = 0; i < 5; ++i) {
    if (on[i]) letters += kAnalyses[i].letter;
  }
  return letters;
}

bool startsWith(const std::string &text, const char *prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Judged before SQLite opens the path: a FIFO would block the open, a
// device would be written and get a journal beside it.
void refuseWhatIsNoFile(const std::string &path, QcHistory::Mode mode) {
  if (startsWith(path, "postgresql://") || startsWith(path, "postgres://"))
    throw HistoryError(path +
                       ": a QC history on a database server is not supported yet; give the path "
                       "of an SQLite file");
  if (path.empty()) throw HistoryError("the QC history's path is empty");
  struct stat s {};
  if (stat(path.c_str(), &s) != 0) {
    if (errno == ENOENT && mode == QcHistory::Mode::Append) return;  // created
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

}  // namespace

std::optional<std::size_t> latestEvaluation(const std::vector<Recording> &recordings) {
  const auto recordedBefore = [&](std::size_t a, std::size_t b) {
    const Recording &x = recordings[a], &y = recordings[b];
    return x.recorded != y.recorded ? x.recorded < y.recorded : x.id < y.id;
  };
  std::optional<std::size_t> dated, undated;
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    const std::optional<std::string> &acquired = recordings[i].acquired;
    std::optional<std::size_t> &latest = acquired ? dated : undated;
    if (!latest) {
      latest = i;
      continue;
    }
    const std::optional<std::string> &best = recordings[*latest].acquired;
    const bool later =
        acquired && *acquired != *best ? *acquired > *best : recordedBefore(*latest, i);
    if (later) latest = i;
  }
  if (dated && undated && recordedBefore(*dated, *undated)) return undated;
  return dated ? dated : undated;
}

void QcHistory::Closer::operator()(sqlite3 *db) const { sqlite3_close(db); }

// A prepared statement, finalized once.
class QcHistory::Statement {
 public:
  Statement(const QcHistory &db, const std::string &sql) : db_(db) {
    if (sqlite3_prepare_v2(db.db_.get(), sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK)
      db.fail("cannot prepare a statement");
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;

  void bind(int i, const std::string &text) {
    check(
        sqlite3_bind_text(stmt_, i, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  }
  void bind(int i, const std::optional<std::string> &text) {
    if (text)
      bind(i, *text);
    else
      bindNull(i);
  }
  void bind(int i, std::optional<double> x) {
    // SQLite keeps no NaN: a figure that is not a number reads back as null.
    check(x && !std::isnan(*x) ? sqlite3_bind_double(stmt_, i, *x) : sqlite3_bind_null(stmt_, i));
  }
  void bindNull(int i) { check(sqlite3_bind_null(stmt_, i)); }

  // True while there is a row.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) db_.fail("cannot step a statement");
    return false;
  }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int columns() const { return sqlite3_column_count(stmt_); }
  std::string name(int i) const { return sqlite3_column_name(stmt_, i); }
  bool isNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  double real(int i) const { return sqlite3_column_double(stmt_, i); }
  long long integer(int i) const { return sqlite3_column_int64(stmt_, i); }
  // By its length: a text may hold a NUL.
  std::string text(int i) const {
    const unsigned char *t = sqlite3_column_text(stmt_, i);
    if (!t) return "";
    return std::string(reinterpret_cast<const char *>(t),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) db_.fail("cannot bind a value");
  }
  const QcHistory &db_;
  sqlite3_stmt *stmt_ = nullptr;
};

QcHistory::QcHistory(const std::string &path, Mode mode) : path_(path) {
  refuseWhatIsNoFile(path, mode);
  const int flags =
      mode == Mode::Append ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  sqlite3 *db = nullptr;
  const int opened = sqlite3_open_v2(sqliteName(path).c_str(), &db, flags, nullptr);
  db_.reset(db);
  if (opened != SQLITE_OK)
    throw HistoryError("cannot open the QC history " + path + ": " +
                       (db ? sqlite3_errmsg(db) : "out of memory"));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (mode == Mode::Read) {
    const int version = schemaVersion();
    if (version == 0)
      throw HistoryError(path + " is not a QC history: it holds no evaluations table");
    // Older versions are read as they are; the next write upgrades them.
    if (version > kQcSchemaVersion)
      throw HistoryError(path + " is a QC history of schema version " + std::to_string(version) +
                         "; this quellix reads versions up to " + std::to_string(kQcSchemaVersion));
  }
}

QcHistory::~QcHistory() = default;

void QcHistory::fail(const std::string &what) const {
  throw HistoryError("QC history " + path_ + ": " + what + ": " + sqlite3_errmsg(db_.get()));
}

void QcHistory::exec(const char *sql) {
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
}

int QcHistory::schemaVersion() {
  Statement version(*this, "PRAGMA user_version");
  return version.step() ? static_cast<int>(version.integer(0)) : 0;
}

// A database of no schema version that holds anything is another
// program's: our table is not added to it.
void QcHistory::refuseOthersDatabase() {
  Statement tables(*this, "SELECT type, name FROM sqlite_schema ORDER BY type <> 'table', name");
  std::string names;
  for (int n = 0; tables.step(); ++n) {
    if (n == 3) {
      names += ", ...";
      break;
    }
    names += (n ? ", " : "") + tables.text(0) + " " + tables.text(1);
  }
  if (!names.empty())
    throw HistoryError(path_ + " is not a QC history: it holds no evaluations table but " + names +
                       "; nothing was recorded");
}

std::vector<std::string> QcHistory::columnNames() { return schemaColumns().names; }

void QcHistory::migrate(int from) {
  for (const Migration &m : kMigrations) {
    if (m.version > from && sqlite3_exec(db_.get(), m.sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      fail(m.version == 1 ? std::string("cannot create the evaluations table")
                          : "cannot upgrade schema version " + std::to_string(m.version - 1) +
                                " to " + std::to_string(m.version));
  }
  exec(("PRAGMA user_version = " + std::to_string(kQcSchemaVersion)).c_str());
}

int QcHistory::append(const std::vector<records::FileResults> &evaluations) {
  // The write lock first, so that the schema check, an upgrade and the rows
  // are one transaction: concurrent recorders wait their turn rather than
  // fail, and a failed upgrade leaves the file as it was.
  exec("BEGIN IMMEDIATE");
  try {
    const int version = schemaVersion();
    if (version > kQcSchemaVersion)
      throw HistoryError(path_ + " is a QC history of schema version " + std::to_string(version) +
                         "; this quellix writes versions up to " +
                         std::to_string(kQcSchemaVersion));
    if (version == 0) refuseOthersDatabase();
    if (version < kQcSchemaVersion) migrate(version);
    const std::vector<std::string> names = columnNames();
    std::map<std::string, const records::Figure *> figures;
    for (const records::Figure &f : records::allFigures()) figures[f.column] = &f;
    std::string sql = std::string("INSERT OR IGNORE INTO ") + kTable + " (";
    std::string values;
    for (std::size_t i = 0; i < names.size(); ++i) {
      sql += (i ? ", " : "") + names[i];
      values += i ? ", ?" : "?";
    }
    sql += ") VALUES (" + values + ")";
    Statement insert(*this, sql);
    const std::string recorded = utcNow();
    int added = 0;
    for (const records::FileResults &r : evaluations) {
      const records::Json object = records::resultsJson(r);
      const std::map<std::string, std::optional<std::string>> facts = {
          {"recorded", recorded},         {"file", r.file},
          {"name", r.facts.name},         {"spectrum_hash", r.facts.hash},
          {"inputs", r.facts.inputs},     {"analyses", analysesOf(r.selection)},
          {"acquired", r.facts.acquired}, {"microscope", r.facts.microscope},
          {"detector", r.facts.detector}};
      for (std::size_t c = 0; c < names.size(); ++c) {
        const int i = static_cast<int>(c) + 1;
        const std::string &name = names[c];
        if (const auto fact = facts.find(name); fact != facts.end()) {
          insert.bind(i, fact->second);
        } else if (name == "thickness_nm") {
          insert.bind(i, r.thickness);
        } else if (name == "schema_version") {
          insert.bind(i, std::optional<double>(kQcSchemaVersion));
        } else if (const auto figure = figures.find(name); figure != figures.end()) {
          insert.bind(i, records::figureIn(object, *figure->second));
        } else {
          // An analysis's error column, or one this quellix fills no more.
          const std::string analysis = name.substr(0, name.rfind("_error"));
          const auto it = object.find(analysis);
          if (it != object.end() && it->is_object() && it->contains("error"))
            insert.bind(i, (*it)["error"].get<std::string>());
          else
            insert.bindNull(i);
        }
      }
      insert.step();
      added += sqlite3_changes(db_.get());
      insert.reset();
    }
    exec("COMMIT");
    return added;
  } catch (...) {
    sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::vector<records::Json> QcHistory::rows(const std::optional<std::string> &since,
                                           std::vector<Recording> *recordings) {
  std::vector<records::Json> rows;
  forEachRow(since, [&](records::Json &&row, const Recording &r) {
    if (recordings) recordings->push_back(r);
    rows.push_back(std::move(row));
  });
  return rows;
}

std::vector<Recording> QcHistory::recordings(const std::optional<std::string> &since) {
  std::string sql = std::string("SELECT acquired, recorded, id FROM ") + kTable;
  if (since) sql += " WHERE acquired >= ?";
  sql += " ORDER BY acquired IS NULL, acquired, id";
  Statement select(*this, sql);
  if (since) select.bind(1, *since);
  std::vector<Recording> recordings;
  while (select.step()) {
    Recording r;
    if (!select.isNull(0)) r.acquired = select.text(0);
    r.recorded = select.text(1);
    r.id = select.integer(2);
    recordings.push_back(std::move(r));
  }
  return recordings;
}

void QcHistory::forEachRow(const std::optional<std::string> &since, const RowVisitor &visit) {
  std::string sql = std::string("SELECT * FROM ") + kTable;
  if (since) sql += " WHERE acquired >= ?";
  sql += " ORDER BY acquired IS NULL, acquired, id";
  Statement select(*this, sql);
  if (since) select.bind(1, *since);
  std::map<std::string, int> at;
  for (int c = 0; c < select.columns(); ++c) at[select.name(c)] = c;
  const auto text = [&](const char *column) {
    const auto it = at.find(column);
    return it == at.end() || select.isNull(it->second) ? records::Json(nullptr)
                                                       : records::Json(select.text(it->second));
  };
  while (select.step()) {
    records::Json o;
    for (const char *column : {"file", "name", "acquired", "recorded", "microscope", "detector"})
      o[column] = text(column);
    const auto thickness = at.find("thickness_nm");
    o["thickness_nm"] = thickness == at.end() || select.isNull(thickness->second)
                            ? records::Json(nullptr)
                            : records::Json(select.real(thickness->second));
    const std::string analyses = text("analyses").is_string() ? select.text(at["analyses"]) : "";
    // A column an older version lacks, or one added after the row was
    // written, is no figure of the row.
    const auto version = at.find("schema_version");
    const int written = version == at.end() || select.isNull(version->second)
                            ? 1
                            : static_cast<int>(select.integer(version->second));
    const auto columnOf = [&](const records::Figure &f) {
      const auto column = at.find(f.column);
      const auto added = schemaColumns().since.find(f.column);
      if (added != schemaColumns().since.end() && added->second > written) return at.end();
      return column;
    };
    for (const AnalysisKey &a : kAnalyses) {
      if (analyses.find(a.letter) == std::string::npos) continue;
      const records::Json error = text((std::string(a.name) + "_error").c_str());
      if (error.is_string()) {
        o[a.name] = records::Json{{"error", error}};
        continue;
      }
      // A null was a NaN, or for a figure that may be left out, nothing.
      for (const records::Figure &f : records::allFigures()) {
        if (f.analysis != a.name) continue;
        const auto column = columnOf(f);
        if (column == at.end()) continue;
        const bool null = select.isNull(column->second);
        if (null && f.kind != records::FigureKind::Number) continue;
        records::setFigure(o, f, null ? std::nan("") : select.real(column->second));
      }
    }
    // The data-only analyses are not among the selected ones: they are
    // there when they left a figure.
    for (const char *analysis : kDataAnalyses) {
      for (const records::Figure &f : records::allFigures()) {
        const auto column = columnOf(f);
        if (f.analysis != analysis || column == at.end() || select.isNull(column->second)) continue;
        records::setFigure(o, f, select.real(column->second));
      }
    }
    Recording r;
    if (o["acquired"].is_string()) r.acquired = o["acquired"].get<std::string>();
    r.recorded = o["recorded"].is_string() ? o["recorded"].get<std::string>() : "";
    r.id = select.integer(at["id"]);
    visit(std::move(o), r);
  }
}

}  // namespace quellix::history
