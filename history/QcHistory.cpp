#include "history/QcHistory.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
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
static_assert(std::size(kMigrations) == kQcSchemaVersion, "one migration per schema version");

// The newest table's columns (id left out) in order, and the version that
// added each, as the migrations leave an empty database.
struct SchemaColumns {
  std::vector<std::string> names;
  std::map<std::string, int> since;
};

bool addIdentityFunction(sqlite3 *db);

const SchemaColumns &schemaColumns() {
  static const SchemaColumns columns = [] {
    SchemaColumns c;
    sqlite3 *memory = nullptr;
    bool built = sqlite3_open(":memory:", &memory) == SQLITE_OK && addIdentityFunction(memory);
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

std::optional<std::string> sqlText(sqlite3_value *v) {
  if (sqlite3_value_type(v) == SQLITE_NULL) return std::nullopt;
  const unsigned char *t = sqlite3_value_text(v);
  return std::string(reinterpret_cast<const char *>(t),
                     static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

// quellix_identity(hash, inputs, acquired, detector, microscope), which the
// migration that added identities gives the rows before it.
void identityFunction(sqlite3_context *context, int, sqlite3_value **values) {
  const std::string identity =
      evaluationIdentity(sqlText(values[0]).value_or(""), sqlText(values[1]).value_or(""),
                         sqlText(values[2]), sqlText(values[3]), sqlText(values[4]));
  sqlite3_result_text(context, identity.c_str(), static_cast<int>(identity.size()),
                      SQLITE_TRANSIENT);
}

bool addIdentityFunction(sqlite3 *db) {
  return sqlite3_create_function(db, "quellix_identity", 5, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                 nullptr, identityFunction, nullptr, nullptr) == SQLITE_OK;
}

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
  void bindInteger(int i, long long x) { check(sqlite3_bind_int64(stmt_, i, x)); }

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
  const int flags = mode == Mode::Append   ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                    : mode == Mode::Update ? SQLITE_OPEN_READWRITE
                                           : SQLITE_OPEN_READONLY;
  sqlite3 *db = nullptr;
  const int opened = sqlite3_open_v2(sqliteName(path).c_str(), &db, flags, nullptr);
  db_.reset(db);
  if (opened != SQLITE_OK)
    throw HistoryError("cannot open the QC history " + path + ": " +
                       (db ? sqlite3_errmsg(db) : "out of memory"));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (!addIdentityFunction(db)) fail("cannot add the identity function");
  if (mode != Mode::Append) {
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

std::vector<Appended> QcHistory::append(const std::vector<records::FileResults> &evaluations,
                                        const RecordingFacts &recording) {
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
    Statement existing(*this, std::string("SELECT id FROM ") + kTable + " WHERE identity = ?");
    const std::string recorded = utcNow();
    std::vector<Appended> outcomes;
    for (const records::FileResults &r : evaluations) {
      const records::Json object = records::resultsJson(r);
      const std::optional<std::string> microscope =
          recording.microscope ? recording.microscope : unlessEmpty(r.facts.microscope);
      const std::string identity = evaluationIdentity(
          r.facts.hash, r.facts.inputs, r.facts.acquired, recording.detector, microscope);
      const std::map<std::string, std::optional<std::string>> facts = {
          {"recorded", recorded},
          {"file", r.file},
          {"name", r.facts.name},
          {"spectrum_hash", r.facts.hash},
          {"inputs", r.facts.inputs},
          {"analyses", analysesOf(r.selection)},
          {"acquired", r.facts.acquired},
          {"microscope", microscope},
          {"detector", recording.detector},
          {"detector_type", unlessEmpty(r.facts.detector)},
          {"operator", recording.operator_},
          {"note", recording.note},
          {"identity", identity},
          {"retired", std::nullopt},
          {"retired_reason", std::nullopt}};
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
      Appended outcome;
      outcome.added = sqlite3_changes(db_.get()) > 0;
      if (outcome.added) {
        outcome.id = sqlite3_last_insert_rowid(db_.get());
      } else {
        existing.bind(1, identity);
        if (!existing.step()) fail("an evaluation was neither added nor there");
        outcome.id = existing.integer(0);
        existing.reset();
      }
      insert.reset();
      outcomes.push_back(outcome);
    }
    exec("COMMIT");
    return outcomes;
  } catch (...) {
    sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void QcHistory::checkWritable() {
  const int version = schemaVersion();
  if (version > kQcSchemaVersion)
    throw HistoryError(path_ + " is a QC history of schema version " + std::to_string(version) +
                       "; this quellix writes versions up to " + std::to_string(kQcSchemaVersion));
  if (version == 0) refuseOthersDatabase();
}

void QcHistory::retire(long long id, const std::string &reason) {
  exec("BEGIN IMMEDIATE");
  try {
    const int version = schemaVersion();
    if (version == 0) throw HistoryError(path_ + " is not a QC history: it holds no evaluations");
    if (version > kQcSchemaVersion)
      throw HistoryError(path_ + " is a QC history of schema version " + std::to_string(version) +
                         "; this quellix writes versions up to " +
                         std::to_string(kQcSchemaVersion));
    if (version < kQcSchemaVersion) migrate(version);
    Statement row(*this, std::string("SELECT retired FROM ") + kTable + " WHERE id = ?");
    row.bindInteger(1, id);
    if (!row.step()) throw HistoryError(path_ + ": there is no evaluation " + std::to_string(id));
    if (!row.isNull(0))
      throw HistoryError(path_ + ": evaluation " + std::to_string(id) + " was retired already, " +
                         row.text(0));
    Statement mark(*this, std::string("UPDATE ") + kTable +
                              " SET retired = ?, retired_reason = ? WHERE id = ?");
    mark.bind(1, utcNow());
    mark.bind(2, reason);
    mark.bindInteger(3, id);
    mark.step();
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

namespace {

// Versions before the third held the tag's kind of detector in the
// detector column, and nothing was retired.
const char *detectorColumn(int version) { return version >= 3 ? "detector" : "NULL"; }

// The WHERE clause that `filter` makes, and its parameters in order.
std::string whereClause(const RowFilter &filter, int version,
                        std::vector<std::string> &parameters) {
  const char *detector = detectorColumn(version);
  std::vector<std::string> conditions;
  if (filter.since) {
    conditions.push_back("acquired >= ?");
    parameters.push_back(*filter.since);
  }
  if (filter.detector) {
    conditions.push_back(std::string("(") + detector + " = ?" +
                         (*filter.detector == kUnnamedDetector
                              ? std::string(" OR ") + detector + " IS NULL)"
                              : ")"));
    parameters.push_back(*filter.detector);
  }
  if (filter.microscope) {
    conditions.push_back("microscope = ?");
    parameters.push_back(*filter.microscope);
  }
  if (filter.retired == RowFilter::Retired::Left && version >= 3)
    conditions.push_back("retired IS NULL");
  std::string sql;
  for (std::size_t i = 0; i < conditions.size(); ++i)
    sql += (i ? " AND " : " WHERE ") + conditions[i];
  return sql;
}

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
  const int version = schemaVersion();
  std::vector<std::string> parameters;
  std::string sql = std::string("SELECT acquired, recorded, id, ") + detectorColumn(version) +
                    (version >= 3 ? ", retired" : ", NULL") + " FROM " + kTable +
                    whereClause(filter, version, parameters);
  sql += " ORDER BY acquired IS NULL, acquired, id";
  Statement select(*this, sql);
  for (std::size_t i = 0; i < parameters.size(); ++i)
    select.bind(static_cast<int>(i) + 1, parameters[i]);
  std::vector<Recording> recordings;
  while (select.step()) {
    Recording r;
    if (!select.isNull(0)) r.acquired = select.text(0);
    r.recorded = select.text(1);
    r.id = select.integer(2);
    if (!select.isNull(3)) r.detector = select.text(3);
    r.retired = !select.isNull(4);
    recordings.push_back(std::move(r));
  }
  return recordings;
}

void QcHistory::forEachRow(const RowFilter &filter, const RowVisitor &visit) {
  const int version = schemaVersion();
  std::vector<std::string> parameters;
  std::string sql =
      std::string("SELECT * FROM ") + kTable + whereClause(filter, version, parameters);
  sql += " ORDER BY acquired IS NULL, acquired, id";
  Statement select(*this, sql);
  for (std::size_t i = 0; i < parameters.size(); ++i)
    select.bind(static_cast<int>(i) + 1, parameters[i]);
  std::map<std::string, int> at;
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
    if (o["detector"].is_string()) r.detector = o["detector"].get<std::string>();
    r.retired = o["retired"].is_object();
    visit(std::move(o), r);
  }
}

}  // namespace quellix::history
