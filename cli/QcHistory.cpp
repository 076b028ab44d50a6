#include "cli/QcHistory.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>

#include "cli/Tool.hpp"

namespace quellix::cli {

namespace {

constexpr int kBusyTimeoutMs = 60000;  // other recorders hold the lock briefly
constexpr const char *kTable = "evaluations";

// Columns before the figures; the analyses that can report a case keep
// its message in an error column.
const char *const kFactColumns[] = {"recorded", "file",        "name",     "spectrum_hash",
                                    "inputs",   "analyses",    "acquired", "microscope",
                                    "detector", "thickness_nm"};
const char *const kCaseAnalyses[] = {"energyResolution", "solidAngle"};

struct AnalysisKey {
  char letter;
  const char *name;
};
constexpr AnalysisKey kAnalyses[] = {{'R', "energyResolution"},
                                     {'H', "inverseHoleCount"},
                                     {'F', "fioriPB"},
                                     {'T', "totalPB"},
                                     {'S', "solidAngle"}};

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
    throw UsageError(path +
                     ": a QC history on a database server is not supported yet; give the path "
                     "of an SQLite file");
  if (path.empty()) throw UsageError("the QC history's path is empty");
  struct stat s {};
  if (stat(path.c_str(), &s) != 0) {
    if (errno == ENOENT && mode == QcHistory::Mode::Append) return;  // created
    throw UsageError("cannot open the QC history " + path + ": " + std::strerror(errno));
  }
  if (S_ISREG(s.st_mode)) return;
  const char *kind = S_ISDIR(s.st_mode)                         ? "a folder"
                     : S_ISFIFO(s.st_mode)                      ? "a FIFO"
                     : S_ISCHR(s.st_mode) || S_ISBLK(s.st_mode) ? "a device"
                                                                : "something else";
  throw UsageError("cannot use " + path + " as a QC history: it is " + kind +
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
    throw UsageError("cannot open the QC history " + path + ": " +
                     (db ? sqlite3_errmsg(db) : "out of memory"));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (mode == Mode::Read) {
    const int version = schemaVersion();
    if (version == 0)
      throw UsageError(path + " is not a QC history: it holds no evaluations table");
    if (version != kQcSchemaVersion)
      throw UsageError(path + " is a QC history of schema version " + std::to_string(version) +
                       "; this quellix reads version " + std::to_string(kQcSchemaVersion));
  }
}

QcHistory::~QcHistory() = default;

void QcHistory::fail(const std::string &what) const {
  throw UsageError("QC history " + path_ + ": " + what + ": " + sqlite3_errmsg(db_.get()));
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
    throw UsageError(path_ + " is not a QC history: it holds no evaluations table but " + names +
                     "; nothing was recorded");
}

std::vector<std::string> QcHistory::columnNames() {
  std::vector<std::string> names(std::begin(kFactColumns), std::end(kFactColumns));
  for (const char *analysis : kCaseAnalyses) names.push_back(std::string(analysis) + "_error");
  for (const standalone::Figure &f : standalone::allFigures()) names.push_back(f.column);
  return names;
}

void QcHistory::createSchema() {
  std::string sql = std::string("CREATE TABLE ") + kTable +
                    " (id INTEGER PRIMARY KEY, recorded TEXT NOT NULL, file TEXT NOT NULL, "
                    "name TEXT NOT NULL, spectrum_hash TEXT NOT NULL, inputs TEXT NOT NULL, "
                    "analyses TEXT NOT NULL, acquired TEXT, microscope TEXT, detector TEXT, "
                    "thickness_nm REAL";
  for (const char *analysis : kCaseAnalyses) sql += std::string(", ") + analysis + "_error TEXT";
  for (const standalone::Figure &f : standalone::allFigures()) sql += ", " + f.column + " REAL";
  sql +=
      ", UNIQUE (spectrum_hash, inputs)); CREATE INDEX evaluations_acquired ON evaluations "
      "(acquired); PRAGMA user_version = " +
      std::to_string(kQcSchemaVersion) + ";";
  exec(sql.c_str());
}

int QcHistory::append(const std::vector<standalone::FileResults> &evaluations) {
  // The write lock first, so that the schema check and the rows are one
  // transaction: concurrent recorders wait their turn rather than fail.
  exec("BEGIN IMMEDIATE");
  try {
    const int version = schemaVersion();
    if (version == 0) {
      refuseOthersDatabase();
      createSchema();
    } else if (version != kQcSchemaVersion) {
      throw UsageError(path_ + " is a QC history of schema version " + std::to_string(version) +
                       "; this quellix writes version " + std::to_string(kQcSchemaVersion));
    }
    const std::vector<std::string> names = columnNames();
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
    for (const standalone::FileResults &r : evaluations) {
      const standalone::Json object = standalone::resultsJson(r);
      int i = 1;
      insert.bind(i++, recorded);
      insert.bind(i++, r.file);
      insert.bind(i++, r.facts.name);
      insert.bind(i++, r.facts.hash);
      insert.bind(i++, r.facts.inputs);
      insert.bind(i++, analysesOf(r.selection));
      insert.bind(i++, r.facts.acquired);
      insert.bind(i++, r.facts.microscope);
      insert.bind(i++, r.facts.detector);
      insert.bind(i++, r.thickness);
      for (const char *analysis : kCaseAnalyses) {
        const auto it = object.find(analysis);
        if (it != object.end() && it->contains("error"))
          insert.bind(i++, (*it)["error"].get<std::string>());
        else
          insert.bindNull(i++);
      }
      for (const standalone::Figure &f : standalone::allFigures())
        insert.bind(i++, standalone::figureIn(object, f));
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

std::vector<standalone::Json> QcHistory::rows(const std::optional<std::string> &since,
                                              std::vector<Recording> *recordings) {
  std::string sql = std::string("SELECT * FROM ") + kTable;
  if (since) sql += " WHERE acquired >= ?";
  sql += " ORDER BY acquired IS NULL, acquired, id";
  Statement select(*this, sql);
  if (since) select.bind(1, *since);
  std::map<std::string, int> at;
  for (int c = 0; c < select.columns(); ++c) at[select.name(c)] = c;
  const auto text = [&](const char *column) {
    const auto it = at.find(column);
    return it == at.end() || select.isNull(it->second) ? standalone::Json(nullptr)
                                                       : standalone::Json(select.text(it->second));
  };
  std::vector<standalone::Json> rows;
  while (select.step()) {
    standalone::Json o;
    for (const char *column : {"file", "name", "acquired", "recorded", "microscope", "detector"})
      o[column] = text(column);
    const auto thickness = at.find("thickness_nm");
    o["thickness_nm"] = thickness == at.end() || select.isNull(thickness->second)
                            ? standalone::Json(nullptr)
                            : standalone::Json(select.real(thickness->second));
    const std::string analyses = text("analyses").is_string() ? select.text(at["analyses"]) : "";
    for (const AnalysisKey &a : kAnalyses) {
      if (analyses.find(a.letter) == std::string::npos) continue;
      const standalone::Json error = text((std::string(a.name) + "_error").c_str());
      if (error.is_string()) {
        o[a.name] = standalone::Json{{"error", error}};
        continue;
      }
      for (const standalone::Figure &f : standalone::allFigures()) {
        if (f.analysis != a.name) continue;
        const auto column = at.find(f.column);
        const bool missing = column == at.end() || select.isNull(column->second);
        standalone::setFigure(o, f, missing ? std::nan("") : select.real(column->second));
      }
    }
    if (recordings) {
      Recording r;
      if (o["acquired"].is_string()) r.acquired = o["acquired"].get<std::string>();
      r.recorded = o["recorded"].is_string() ? o["recorded"].get<std::string>() : "";
      r.id = select.integer(at["id"]);
      recordings->push_back(std::move(r));
    }
    rows.push_back(std::move(o));
  }
  return rows;
}

}  // namespace quellix::cli
