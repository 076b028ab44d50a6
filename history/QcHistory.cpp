#include "history/QcHistory.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <map>
#include <stdexcept>

#include "history/Backends.hpp"

namespace quellix::history {

namespace {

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

// FNV-1a, 64 bits, over framed parts: enough to tell evaluations apart.
class IdentityHash {
 public:
  void part(const std::optional<std::string> &text) {
    // A missing part is a fixed word, framed apart from any text.
    const std::string framed = text ? "=" + *text : std::string("unset");
    const std::string length = std::to_string(framed.size()) + ":";
    add(length);
    add(framed);
  }
  std::string hex() const {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash_));
    return text;
  }

 private:
  void add(const std::string &bytes) {
    for (const char c : bytes) {
      hash_ ^= static_cast<unsigned char>(c);
      hash_ *= 1099511628211ull;
    }
  }
  unsigned long long hash_ = 14695981039346656037ull;
};

std::optional<std::string> unlessEmpty(const std::string &text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

}  // namespace

std::optional<std::string> parseDate(const std::string &text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  char tail = 0;
  const auto digitsAt = [&](std::initializer_list<std::size_t> at) {
    for (const std::size_t i : at)
      if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    return true;
  };
  const bool day = text.size() == 10 && digitsAt({0, 1, 2, 3, 5, 6, 8, 9}) && text[4] == '-' &&
                   text[7] == '-' &&
                   std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &tail) == 3;
  const bool time =
      text.size() == 19 && digitsAt({0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) &&
      text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':' && text[16] == ':' &&
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &tail) ==
          6;
  if (!day && !time) return std::nullopt;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int monthDays[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > monthDays[mo - 1] || h > 23 || mi > 59 || sec > 59)
    return std::nullopt;
  return text;
}

std::string evaluationIdentity(const std::string &spectrumHash, const std::string &inputs,
                               const std::optional<std::string> &acquired,
                               const std::optional<std::string> &detector,
                               const std::optional<std::string> &microscope) {
  IdentityHash hash;
  for (const std::optional<std::string> &part :
       {std::optional<std::string>(spectrumHash), std::optional<std::string>(inputs), acquired,
        detector, microscope})
    hash.part(part);
  return hash.hex();
}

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

std::vector<std::size_t> latestPerDetector(const std::vector<Recording> &recordings) {
  std::map<std::optional<std::string>, std::vector<std::size_t>> byDetector;
  for (std::size_t i = 0; i < recordings.size(); ++i)
    byDetector[recordings[i].detector].push_back(i);
  std::vector<std::size_t> latest;
  for (const auto &[detector, indices] : byDetector) {
    std::vector<Recording> own;
    for (const std::size_t i : indices) own.push_back(recordings[i]);
    if (const std::optional<std::size_t> at = latestEvaluation(own)) latest.push_back(indices[*at]);
  }
  return latest;
}

std::string quoted(const std::string &column) { return '"' + column + '"'; }

bool isServerAddress(const std::string &address) {
  for (const char *scheme : {"postgresql://", "postgres://"})
    if (address.compare(0, std::strlen(scheme), scheme) == 0) return true;
  return false;
}

std::unique_ptr<Database> openDatabase(const std::string &address, OpenMode mode) {
  return isServerAddress(address) ? openPostgresDatabase(address, mode)
                                  : openSqliteDatabase(address, mode);
}

std::string historyName(const std::string &address) {
  return isServerAddress(address) ? serverName(address) : address;
}

QcHistory::QcHistory(const std::string &address, Mode mode) : db_(openDatabase(address, mode)) {
  if (mode != Mode::Append) {
    const int version = db_->schemaVersion();
    if (version == 0)
      throw HistoryError(name() + " is not a QC history: it holds no " + db_->table() + " table");
    // Older versions are read as they are; the next write upgrades them.
    if (version > kQcSchemaVersion)
      throw HistoryError(name() + " is a QC history of schema version " + std::to_string(version) +
                         "; this quellix reads versions up to " + std::to_string(kQcSchemaVersion));
  }
}

QcHistory::~QcHistory() = default;

const std::string &QcHistory::name() const { return db_->name(); }

std::vector<std::string> QcHistory::columnNames() {
  std::vector<std::string> names;
  for (const SchemaColumn &c : schemaColumns()) names.push_back(c.name);
  return names;
}

// A database of no schema version that holds anything is another
// program's: our table is not added to it.
void QcHistory::refuseOthersDatabase() {
  const std::string names = db_->othersObjects(3);
  // Read apart from the version, the tables may be those of a history
  // another recorder has just made: its tables and version land at once.
  if (!names.empty() && db_->schemaVersion() == 0)
    throw HistoryError(name() + " is not a QC history: it holds no " + db_->table() +
                       " table but " + names + "; nothing was recorded");
}

// The schema as a writer finds it, upgraded when older; within the write
// transaction.
void QcHistory::prepareToWrite(bool create) {
  const int version = db_->schemaVersion();
  if (version > kQcSchemaVersion)
    throw HistoryError(name() + " is a QC history of schema version " + std::to_string(version) +
                       "; this quellix writes versions up to " + std::to_string(kQcSchemaVersion));
  if (version == 0 && !create)
    throw HistoryError(name() + " is not a QC history: it holds no evaluations");
  if (version == 0) refuseOthersDatabase();
  if (version < kQcSchemaVersion) db_->migrate(version);
}

namespace {

// The values of one new row, in the order of the newest schema's columns.
std::vector<Value> rowValues(const records::FileResults &r, const RecordingFacts &recording,
                             const std::string &recorded, const std::string &identity,
                             const std::optional<std::string> &microscope) {
  static const std::map<std::string, const records::Figure *> figures = [] {
    std::map<std::string, const records::Figure *> byColumn;
    for (const records::Figure &f : records::allFigures()) byColumn[f.column] = &f;
    return byColumn;
  }();
  const auto text = [](const std::optional<std::string> &t) { return t ? Value(*t) : Value(); };
  const records::Json object = records::resultsJson(r);
  const std::map<std::string, Value> facts = {
      {"recorded", recorded},
      {"file", r.file},
      {"name", r.facts.name},
      {"spectrum_hash", r.facts.hash},
      {"inputs", r.facts.inputs},
      {"analyses", analysesOf(r.selection)},
      {"acquired", text(r.facts.acquired)},
      {"microscope", text(microscope)},
      {"detector", text(recording.detector)},
      {"detector_type", text(unlessEmpty(r.facts.detector))},
      {"operator", text(recording.operator_)},
      {"note", text(recording.note)},
      {"identity", identity},
      {"retired", Value()},
      {"retired_reason", Value()},
      {"schema_version", static_cast<long long>(kQcSchemaVersion)}};
  std::vector<Value> values;
  for (const SchemaColumn &column : schemaColumns()) {
    const std::string &name = column.name;
    if (const auto fact = facts.find(name); fact != facts.end()) {
      values.push_back(fact->second);
    } else if (name == "thickness_nm") {
      values.push_back(r.thickness ? Value(*r.thickness) : Value());
    } else if (const auto figure = figures.find(name); figure != figures.end()) {
      const std::optional<double> x = records::figureIn(object, *figure->second);
      values.push_back(x ? Value(*x) : Value());
    } else {
      // An analysis's error column, or one this quellix fills no more.
      const std::string analysis = name.substr(0, name.rfind("_error"));
      const auto it = object.find(analysis);
      values.push_back(it != object.end() && it->is_object() && it->contains("error")
                           ? Value((*it)["error"].get<std::string>())
                           : Value());
    }
  }
  return values;
}

std::size_t identityColumn() {
  const std::vector<SchemaColumn> &columns = schemaColumns();
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == "identity") return i;
  throw std::logic_error("the schema has no identity column");
}

}  // namespace

std::vector<Appended> QcHistory::writeRows(const std::vector<std::vector<Value>> &rows) {
  const std::size_t at = identityColumn();
  const std::vector<Inserted> inserted = db_->insert(columnNames(), rows, at);
  std::vector<Appended> outcomes(rows.size());
  std::vector<std::string> present;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    outcomes[i].added = inserted[i].has_value();
    if (inserted[i])
      outcomes[i].id = *inserted[i];
    else
      present.push_back(std::get<std::string>(rows[i][at]));
  }
  if (present.empty()) return outcomes;
  const std::vector<std::optional<long long>> ids = db_->idsOf(present);
  std::size_t next = 0;
  for (Appended &outcome : outcomes) {
    if (outcome.added) continue;
    if (!ids[next]) db_->fail("an evaluation was neither added nor there");
    outcome.id = *ids[next++];
  }
  return outcomes;
}

std::vector<Appended> QcHistory::append(const std::vector<records::FileResults> &evaluations,
                                        const RecordingFacts &recording) {
  db_->beginWrite();
  try {
    prepareToWrite(true);
    const std::string recorded = utcNow();
    std::vector<std::vector<Value>> rows;
    rows.reserve(evaluations.size());
    for (const records::FileResults &r : evaluations) {
      const std::optional<std::string> microscope =
          recording.microscope ? recording.microscope : unlessEmpty(r.facts.microscope);
      const std::string identity = evaluationIdentity(
          r.facts.hash, r.facts.inputs, r.facts.acquired, recording.detector, microscope);
      rows.push_back(rowValues(r, recording, recorded, identity, microscope));
    }
    std::vector<Appended> outcomes = writeRows(rows);
    db_->commit();
    return outcomes;
  } catch (...) {
    db_->rollback();
    throw;
  }
}

void QcHistory::checkWritable() {
  const int version = db_->schemaVersion();
  if (version > kQcSchemaVersion)
    throw HistoryError(name() + " is a QC history of schema version " + std::to_string(version) +
                       "; this quellix writes versions up to " + std::to_string(kQcSchemaVersion));
  if (version == 0) refuseOthersDatabase();
}

void QcHistory::retire(long long id, const std::string &reason) {
  db_->beginWrite();
  try {
    prepareToWrite(false);
    const std::unique_ptr<Query> row =
        db_->prepare(std::string("SELECT retired FROM ") + db_->table() +
                     " WHERE id = " + db_->parameter(1) + db_->lockingRead());
    row->bind(1, id);
    if (!row->step()) throw HistoryError(name() + ": there is no evaluation " + std::to_string(id));
    if (!row->isNull(0))
      throw HistoryError(name() + ": evaluation " + std::to_string(id) + " was retired already, " +
                         row->text(0));
    const std::unique_ptr<Query> mark = db_->prepare(
        std::string("UPDATE ") + db_->table() + " SET retired = " + db_->parameter(1) +
        ", retired_reason = " + db_->parameter(2) + " WHERE id = " + db_->parameter(3));
    mark->bind(1, utcNow());
    mark->bind(2, reason);
    mark->bind(3, id);
    mark->step();
    db_->commit();
  } catch (...) {
    db_->rollback();
    throw;
  }
}

bool sameDatabase(const QcHistory &a, const QcHistory &b) {
  return a.db_->place() == b.db_->place();
}

CopyOutcome QcHistory::copyTo(QcHistory &destination) {
  if (sameDatabase(*this, destination))
    throw HistoryError("cannot copy the QC history " + name() + " onto itself");
  const int version = db_->schemaVersion();
  if (version < kQcSchemaVersion) db_->upgradeForReading(version);
  const std::vector<SchemaColumn> &columns = schemaColumns();
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + quoted(columns[i].name);
  sql += std::string(" FROM ") + db_->table() + " ORDER BY id";
  const std::unique_ptr<Query> select = db_->prepare(sql);
  CopyOutcome outcome;
  Database &to = *destination.db_;
  to.beginWrite();
  try {
    destination.prepareToWrite(true);
    // In batches: a history of any length is copied in bounded memory.
    constexpr std::size_t kBatch = 500;
    std::vector<std::vector<Value>> rows;
    const auto flush = [&] {
      for (const Appended &a : destination.writeRows(rows))
        ++(a.added ? outcome.added : outcome.present);
      rows.clear();
    };
    while (select->step()) {
      std::vector<Value> &row = rows.emplace_back();
      row.reserve(columns.size());
      for (std::size_t c = 0; c < columns.size(); ++c) {
        const int i = static_cast<int>(c);
        if (select->isNull(i))
          row.emplace_back();
        else if (columns[c].kind == SchemaColumn::Kind::Real)
          row.emplace_back(select->real(i));
        else if (columns[c].kind == SchemaColumn::Kind::Integer)
          row.emplace_back(select->integer(i));
        else
          row.emplace_back(select->text(i));
      }
      if (rows.size() == kBatch) flush();
    }
    if (!rows.empty()) flush();
    to.commit();
  } catch (...) {
    to.rollback();
    throw;
  }
  return outcome;
}

namespace {

// Versions before the third held the tag's kind of detector in the
// detector column, and nothing was retired.
const char *detectorColumn(int version) { return version >= 3 ? "detector" : "NULL"; }

// The WHERE clause that `filter` makes, and its parameters in order.
std::string whereClause(const Database &db, const RowFilter &filter, int version,
                        std::vector<std::string> &parameters) {
  const char *detector = detectorColumn(version);
  const auto next = [&](const std::string &value) {
    parameters.push_back(value);
    return db.parameter(static_cast<int>(parameters.size()));
  };
  std::vector<std::string> conditions;
  if (filter.since) conditions.push_back("acquired >= " + next(*filter.since));
  if (filter.detector) {
    conditions.push_back(std::string("(") + detector + " = " + next(*filter.detector) +
                         (*filter.detector == kUnnamedDetector
                              ? std::string(" OR ") + detector + " IS NULL)"
                              : ")"));
  }
  if (filter.microscope) conditions.push_back("microscope = " + next(*filter.microscope));
  if (filter.retired == RowFilter::Retired::Left && version >= 3)
    conditions.push_back("retired IS NULL");
  std::string sql;
  for (std::size_t i = 0; i < conditions.size(); ++i)
    sql += (i ? " AND " : " WHERE ") + conditions[i];
  return sql;
}

// Rows without an acquisition time last, then in the order recorded.
constexpr const char *kRowOrder = " ORDER BY acquired IS NULL, acquired, id";

}  // namespace

std::vector<records::Json> QcHistory::rows(const RowFilter &filter,
                                           std::vector<Recording> *recordings) {
  std::vector<records::Json> rows;
  forEachRow(filter, [&](records::Json &&row, const Recording &r) {
    if (recordings) recordings->push_back(r);
    rows.push_back(std::move(row));
  });
  return rows;
}

std::vector<Recording> QcHistory::recordings(const RowFilter &filter) {
  const int version = db_->schemaVersion();
  std::vector<std::string> parameters;
  std::string sql = std::string("SELECT acquired, recorded, id, ") + detectorColumn(version) +
                    (version >= 3 ? ", retired" : ", NULL") + " FROM " + db_->table() +
                    whereClause(*db_, filter, version, parameters) + kRowOrder;
  const std::unique_ptr<Query> select = db_->prepare(sql);
  for (std::size_t i = 0; i < parameters.size(); ++i)
    select->bind(static_cast<int>(i) + 1, parameters[i]);
  std::vector<Recording> recordings;
  while (select->step()) {
    Recording r;
    if (!select->isNull(0)) r.acquired = select->text(0);
    r.recorded = select->text(1);
    r.id = select->integer(2);
    if (!select->isNull(3)) r.detector = select->text(3);
    r.retired = !select->isNull(4);
    recordings.push_back(std::move(r));
  }
  return recordings;
}

void QcHistory::forEachRow(const RowFilter &filter, const RowVisitor &visit) {
  const int version = db_->schemaVersion();
  std::vector<std::string> parameters;
  const std::string sql = std::string("SELECT * FROM ") + db_->table() +
                          whereClause(*db_, filter, version, parameters) + kRowOrder;
  const std::unique_ptr<Query> query = db_->prepare(sql);
  Query &select = *query;
  for (std::size_t i = 0; i < parameters.size(); ++i)
    select.bind(static_cast<int>(i) + 1, parameters[i]);
  std::map<std::string, int> at;
  for (int c = 0; c < select.columns(); ++c) at[select.name(c)] = c;
  std::map<std::string, int> since;
  for (const SchemaColumn &c : schemaColumns()) since[c.name] = c.since;

  for (int c = 0; c < select.columns(); ++c) at[select.name(c)] = c;
  const auto text = [&](const char *column) {
    const auto it = at.find(column);
    return it == at.end() || select.isNull(it->second) ? records::Json(nullptr)
                                                       : records::Json(select.text(it->second));
  };
  // Versions before the third wrote an absent tag as an empty text.
  const auto named = [&](const char *column) {
    records::Json t = text(column);
    return t.is_string() && t.get<std::string>().empty() ? records::Json(nullptr) : t;
  };
  while (select.step()) {
    records::Json o;
    o["id"] = select.integer(at["id"]);
    o["identity"] = text("identity");
    for (const char *column : {"file", "name", "acquired", "recorded"}) o[column] = text(column);
    o["detector"] = version >= 3 ? text("detector") : records::Json(nullptr);
    o["detectorType"] = named(version >= 3 ? "detector_type" : "detector");
    o["microscope"] = named("microscope");
    for (const char *column : {"operator", "note"}) o[column] = text(column);
    o["retired"] = text("retired").is_string()
                       ? records::Json{{"at", text("retired")}, {"reason", text("retired_reason")}}
                       : records::Json(nullptr);
    const auto thickness = at.find("thickness_nm");
    o["thickness_nm"] = thickness == at.end() || select.isNull(thickness->second)
                            ? records::Json(nullptr)
                            : records::Json(select.real(thickness->second));
    const std::string analyses = text("analyses").is_string() ? select.text(at["analyses"]) : "";
    // A column an older version lacks, or one added after the row was
    // written, is no figure of the row.
    const auto rowVersion = at.find("schema_version");
    const int written = rowVersion == at.end() || select.isNull(rowVersion->second)
                            ? 1
                            : static_cast<int>(select.integer(rowVersion->second));
    const auto columnOf = [&](const records::Figure &f) {
      const auto column = at.find(f.column);
      const auto added = since.find(f.column);
      if (added != since.end() && added->second > written) return at.end();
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
    if (o["detector"].is_string()) r.detector = o["detector"].get<std::string>();
    r.retired = o["retired"].is_object();
    visit(std::move(o), r);
  }
}

}  // namespace quellix::history