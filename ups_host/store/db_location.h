// Where ups-host keeps its history and cache when no --db is given: one
// place for the main command and the history command alike.
#pragma once

#include <string>

namespace ups_host {

// $XDG_STATE_HOME/ups-host/history.db, else ~/.local/state/ups-host/history.db
// (home from $HOME, else the password database); empty when neither is known.
std::string DefaultDbPath();

// Creates the folders above `db_path` (mode 0700 where new). Throws
// UsageError naming the folder and the cause.
void CreateDbFolder(const std::string& db_path);

}  // namespace ups_host
