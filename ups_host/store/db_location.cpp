/*
 * Chooses the default path of the history database and prepares the folder for a database path.
 * DefaultDbPath looks only at the environment and the password database and creates nothing.
 * CreateDbFolder does the creating, for whatever path it is given.
 */
#include "ups_host/store/db_location.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ups_host/output/usage_error.h"

namespace ups_host {

std::string DefaultDbPath() {
  // The XDG base directory rules: a relative $XDG_STATE_HOME is ignored.
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/ups-host/history.db";
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') {
    home = env;
  } else if (const passwd* pw = ::getpwuid(::getuid());
             pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    home = pw->pw_dir;
  } else {
    return std::string();
  }
  // "/home/me/" becomes "/home/me", while a home of "/" is kept.
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + "/.local/state/ups-host/history.db";
}

void CreateDbFolder(const std::string& db_path) {
  const auto slash = db_path.rfind('/');
  // A bare file name or a file directly under the root has no folder to create.
  if (slash == std::string::npos || slash == 0) return;
  const std::string folder = db_path.substr(0, slash);
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    // Stops at each path component: for "/a/b/h.db" it makes "/a", then "/a/b".
    if (at != folder.size() && folder[at] != '/') continue;
    const std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      throw UsageError("cannot create folder " + part +
                       " for the database: " + std::strerror(errno));
    }
  }
  // mkdir also gives EEXIST for a plain file, so the last part is checked to be a folder.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw UsageError("cannot use " + folder + " as the database's folder: not a folder");
  }
}

}  // namespace ups_host
