/*
 * Works out from the file system and the process's groups why a serial port path may not open, and
 * words it for the user. PortHint runs the chain: SystemPortEnvironment supplies the permission,
 * group and user lookups as callables, GatherPortFacts calls them to fill a PortFacts, and
 * FormatPortHint turns those facts into text without asking the system again. An empty text means
 * there is nothing useful to add.
 */
#include "ups_host/line/port_hints.h"

#include <dirent.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ups_host/output/output.h"

namespace ups_host {
namespace {

// More names than this do not help on one line.
constexpr std::size_t kMostNamesShown = 6;

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Pairs each name in `dir` with its raw link target. `exists` is false when the directory cannot
// be opened, which lets Missing tell that from an empty one.
std::vector<std::pair<std::string, std::string>> ListLinks(const std::string& dir, bool& exists) {
  std::vector<std::pair<std::string, std::string>> links;
  DIR* handle = ::opendir(dir.c_str());
  exists = handle != nullptr;
  if (handle == nullptr) return links;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    char target[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length. An
    // entry that is not a link gives -1 and is kept with an empty target.
    const ssize_t n = ::readlink((dir + "/" + name).c_str(), target, sizeof target - 1);
    links.emplace_back(name, n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "");
  }
  ::closedir(handle);
  // readdir promises no order; sorting keeps the names shown the same from run to run.
  std::sort(links.begin(), links.end());
  return links;
}

std::string Missing(const PortFacts& facts) {
  if (!facts.by_id_exists) {
    return "there is no /dev/serial/by-id/ either, so no USB serial adapter is known to the "
           "system (check the cable and dmesg)";
  }
  if (facts.by_id.empty()) {
    return "/dev/serial/by-id/ is empty, so no USB serial adapter is known to the system (check "
           "the cable and dmesg)";
  }
  std::string text = "the adapters plugged in are, under /dev/serial/by-id/:";
  for (std::size_t i = 0; i < facts.by_id.size() && i < kMostNamesShown; ++i) {
    const auto& [name, target] = facts.by_id[i];
    // Names under /dev come from device descriptors: any odd byte is shown escaped.
    text += (i == 0 ? " " : ", ") + EscapeBytes(name);
    if (!target.empty()) text += " (" + EscapeBytes(BaseName(target)) + ")";
  }
  // With 8 adapters the loop shows 6 and this adds "and 2 more".
  if (facts.by_id.size() > kMostNamesShown) {
    text += " and " + std::to_string(facts.by_id.size() - kMostNamesShown) + " more";
  }
  return text + "; those names stay the same when the adapter is plugged in again";
}

// The order of the tests matters: each answer holds only once the earlier ones are ruled out.
std::string Denied(const PortFacts& facts) {
  // Joining the group would not help when the mode keeps the group out, so this comes before any
  // advice on membership.
  if (!facts.group_may_use) {
    return "only its owner " + facts.owner + " may open it, its group " + facts.group +
           " may not (run as " + facts.owner + ", or give the port a group with a udev rule)";
  }
  if (facts.in_group) return "";  // something other than plain permissions refuses it
  // A process takes its supplementary groups from its login, so a later change to the group
  // database does not reach it.
  if (facts.listed_in_group) {
    return "it belongs to group " + facts.group +
           ", which you were added to, but this login does not hold it yet (log in again, or "
           "run newgrp " +
           facts.group + ")";
  }
  return "it belongs to group " + facts.group + ", which you are not in (sudo usermod -aG " +
         facts.group + " $USER, then log in again)";
}

}  // namespace

PortEnvironment SystemPortEnvironment() {
  PortEnvironment env;
  env.may_open = [](const std::string& path) { return ::access(path.c_str(), R_OK | W_OK) == 0; };
  env.group = [](gid_t gid, std::string& name, std::vector<std::string>& members) {
    const group* entry = ::getgrgid(gid);
    if (entry == nullptr) return false;
    // Copied out because a later getgrgid call may overwrite the entry.
    name = entry->gr_name;
    members.clear();
    for (char** member = entry->gr_mem; member != nullptr && *member != nullptr; ++member) {
      members.emplace_back(*member);
    }
    return true;
  };
  env.user_name = [](uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry != nullptr ? std::string(entry->pw_name) : std::to_string(uid);
  };
  env.process_groups = [] {
    // getgroups may leave out the effective group, so it is put in first; a duplicate does no harm
    // to the lookup.
    std::vector<gid_t> groups(1, ::getegid());
    // A size of 0 only asks for the count.
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
      std::vector<gid_t> more(static_cast<std::size_t>(n));
      const int got = ::getgroups(n, more.data());
      if (got > 0) groups.insert(groups.end(), more.begin(), more.begin() + got);
    }
    return groups;
  };
  env.login = env.user_name(::getuid());
  return env;
}

PortFacts GatherPortFacts(const std::string& path, const PortEnvironment& env) {
  PortFacts facts;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Only these two errors mean the path is not there, a dangling link included. Others, such as
    // EACCES on a parent folder, leave the kind unknown and give no hint.
    if (errno != ENOENT && errno != ENOTDIR) {
      facts.kind = PortFacts::Kind::kUnknown;
      return facts;
    }
    facts.kind = PortFacts::Kind::kMissing;
    facts.by_id = ListLinks(env.by_id_dir, facts.by_id_exists);
    return facts;
  }
  if (S_ISDIR(st.st_mode)) {
    facts.kind = PortFacts::Kind::kDirectory;
  } else if (S_ISREG(st.st_mode)) {
    facts.kind = PortFacts::Kind::kRegularFile;
  } else if (!S_ISCHR(st.st_mode)) {
    facts.kind = PortFacts::Kind::kOther;
  } else {
    facts.kind = PortFacts::Kind::kCharDevice;
    // Without a may_open callable the port counts as not denied, and the group and owner facts
    // stay unfilled.
    facts.denied = env.may_open && !env.may_open(path);
    if (!facts.denied) return facts;
    std::vector<std::string> members;
    if (!env.group || !env.group(st.st_gid, facts.group, members)) {
      facts.group = std::to_string(st.st_gid);
    }
    facts.owner = env.user_name ? env.user_name(st.st_uid) : std::to_string(st.st_uid);
    // Both bits are needed: mode 0660 passes, 0640 does not.
    facts.group_may_use = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    if (env.process_groups) {
      const std::vector<gid_t> held = env.process_groups();
      facts.in_group = std::find(held.begin(), held.end(), st.st_gid) != held.end();
    }
    facts.listed_in_group = std::find(members.begin(), members.end(), env.login) != members.end();
  }
  return facts;
}

std::string FormatPortHint(const PortFacts& facts) {
  switch (facts.kind) {
    case PortFacts::Kind::kMissing:
      return Missing(facts);
    case PortFacts::Kind::kCharDevice:
      return facts.denied ? Denied(facts) : "";
    case PortFacts::Kind::kDirectory:
      return "it is a folder, not a terminal";
    case PortFacts::Kind::kRegularFile:
      return "it is a regular file, not a terminal";
    case PortFacts::Kind::kOther:
      return "it is not a terminal (a serial port is a character device such as /dev/ttyUSB0)";
    case PortFacts::Kind::kUnknown:
      return "";
  }
  return "";
}

std::string PortHint(const std::string& path) {
  const std::string hint = FormatPortHint(GatherPortFacts(path, SystemPortEnvironment()));
  // The separator lets the hint follow straight on another message; an empty hint adds nothing.
  return hint.empty() ? hint : "; " + hint;
}

}  // namespace ups_host
