// The database a QC history lives in, seen by the history's rules: an
// SQLite file or a schema on a PostgreSQL server. Each holds the same
// table, brought to the same schema version by migrations of its own
// dialect; the history's rows, filters and outcomes are written once, over
// this interface.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quellix::history {

// A value of a column, bound or read: null, an integer, a real or a text.
using Value = std::variant<std::monostate, long long, double, std::string>;

// One statement and, once stepped, its rows.
class Query {
 public:
  virtual ~Query() = default;
  // Parameters count from 1, in the statement's order. A NaN is bound as
  // null: neither database keeps one as a number.
  virtual void bind(int i, const Value &value) = 0;
  // Runs the statement on the first call; true while there is a row.
  virtual bool step() = 0;
  virtual int columns() = 0;
  virtual std::string name(int i) = 0;
  virtual bool isNull(int i) const = 0;
  virtual double real(int i) const = 0;
  virtual long long integer(int i) const = 0;
  virtual std::string text(int i) const = 0;
};

// What the insert of one evaluation left: its new row, or nothing when a
// row of its identity was there already.
using Inserted = std::optional<long long>;

class Database {
 public:
  virtual ~Database() = default;

  // The history's name in messages and reports: the file's path, or the
  // server's address without its password.
  virtual const std::string &name() const = 0;
  // The same text for two handles on one database.
  virtual std::string place() const = 0;
  // The evaluations table's name in SQL, and the text of parameter i.
  virtual const char *table() const = 0;
  virtual std::string parameter(int i) const = 0;
  // " FOR UPDATE" where a row read before it is written must be locked.
  virtual const char *lockingRead() const = 0;

  virtual std::unique_ptr<Query> prepare(const std::string &sql) = 0;

  // A write transaction. Its first statement may wait for other writers,
  // never fails for them.
  virtual void beginWrite() = 0;
  virtual void commit() = 0;
  virtual void rollback() noexcept = 0;

  // 0 for a database that holds no history yet.
  virtual int schemaVersion() = 0;
  // What a database of no schema version holds beside us ("table x,
  // index y", at most `most` of them, then ", ..."): empty when nothing.
  virtual std::string othersObjects(int most) = 0;
  // Within a write transaction, before it writes anything (it may be begun
  // again): brings the schema from `from` to the newest, or throws leaving
  // it to the rollback. Concurrent writers of an older version wait for
  // each other here and migrate once.
  virtual void migrate(int from) = 0;
  // A history of an older version, seen as the newest for reading without
  // writing it: for a copy, which must read every column of the newest.
  virtual void upgradeForReading(int from) = 0;

  // Inserts rows of `columns` (values in that order), each unless a row of
  // the identity at `identityColumn` is there, in one statement or a few;
  // one outcome a row, in order.
  virtual std::vector<Inserted> insert(const std::vector<std::string> &columns,
                                       const std::vector<std::vector<Value>> &rows,
                                       std::size_t identityColumn) = 0;
  // The rows of these identities, where there is one: by identity.
  virtual std::vector<std::optional<long long>> idsOf(
      const std::vector<std::string> &identities) = 0;

  // Throws the HistoryError "QC history NAME: WHAT: the database's reason".
  [[noreturn]] virtual void fail(const std::string &what) const = 0;
};

// How a history is opened: read, appended to (a missing SQLite file is
// created) or updated (it must exist).
enum class OpenMode { Read, Append, Update };

// The database `address` names: a PostgreSQL connection URI
// ("postgresql://" or "postgres://", libpq's syntax) or the path of an
// SQLite file.
std::unique_ptr<Database> openDatabase(const std::string &address, OpenMode mode);

bool isServerAddress(const std::string &address);

// The columns of the newest schema but "id", in order, each with the
// version that added it and its kind (the type of its Value).
struct SchemaColumn {
  std::string name;
  int since = 0;
  enum class Kind { Text, Real, Integer } kind = Kind::Text;
};
const std::vector<SchemaColumn> &schemaColumns();

// A column's name, quoted: the server folds unquoted names to lower case.
std::string quoted(const std::string &column);

}  // namespace quellix::history
