// A build without libpq: a server address is refused, naming why.
#include "history/Backends.hpp"
#include "history/HistoryError.hpp"

namespace quellix::history {

std::string serverName(const std::string &address) {
  return address.substr(0, address.find("://")) + "://...";
}

std::string serverHistorySql(int) { return ""; }

std::unique_ptr<Database> openPostgresDatabase(const std::string &address, OpenMode) {
  throw HistoryError(serverName(address) +
                     ": this quellix was built without PostgreSQL; give the path of an "
                     "SQLite file, or build with QUELLIX_POSTGRESQL on (libpq-dev)");
}

}  // namespace quellix::history
