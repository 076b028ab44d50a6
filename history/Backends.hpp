// The two homes of a QC history, each opened by its own file.
#pragma once

#include <memory>
#include <string>

#include "history/Database.hpp"

namespace quellix::history {

std::unique_ptr<Database> openSqliteDatabase(const std::string &path, OpenMode mode);

// Throws HistoryError where this quellix was built without PostgreSQL.
std::unique_ptr<Database> openPostgresDatabase(const std::string &address, OpenMode mode);

// A server's address as messages show it, without a password.
std::string serverName(const std::string &address);

// The SQL that makes an empty server history of schema `version`, as the
// migrations up to it leave one: for the tests of the upgrade. Empty in a
// build without PostgreSQL.
std::string serverHistorySql(int version);

}  // namespace quellix::history
