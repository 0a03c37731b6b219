// One-line hints for a port that cannot be opened, for the three causes that
// cost a bench the most time: a user outside the port's group, a device name
// that moved or never existed (the stable names are under /dev/serial/by-id),
// and a path that is no terminal at all.
//
// Gathering the facts (stat, group database, the folder listing) is apart from
// wording them, so that both can be tested without a real adapter and without
// depending on who runs the tests.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace ups_host {

struct PortFacts {
  // kUnknown: the path could not be looked at (e.g. a folder on the way is
  // closed to this user); the system's reason says enough then.
  enum class Kind { kMissing, kCharDevice, kDirectory, kRegularFile, kOther, kUnknown };
  Kind kind = Kind::kMissing;

  // kCharDevice: this process may not open it for reading and writing.
  bool denied = false;
  std::string group;             // the owning group's name (its number when unnamed)
  bool group_may_use = false;    // the group has read and write permission
  bool in_group = false;         // this process holds the group now
  bool listed_in_group = false;  // the group database names the user (a new login would hold it)
  std::string owner;             // the owning user's name (its number when unnamed)

  // kMissing: the stable names and what they point to, sorted.
  bool by_id_exists = false;
  std::vector<std::pair<std::string, std::string>> by_id;  // name, link target
};

// Where the facts come from; the defaults read the running system.
struct PortEnvironment {
  std::string by_id_dir = "/dev/serial/by-id";
  // Whether this process may open the path for reading and writing.
  std::function<bool(const std::string& path)> may_open;
  // The name and member names of a group; false when there is no such group.
  std::function<bool(gid_t gid, std::string& name, std::vector<std::string>& members)> group;
  std::function<std::string(uid_t uid)> user_name;
  // The groups this process holds (effective and supplementary).
  std::function<std::vector<gid_t>()> process_groups;
  std::string login;  // the user's name, for the group database's member lists
};

PortEnvironment SystemPortEnvironment();

PortFacts GatherPortFacts(const std::string& path, const PortEnvironment& env);

// The hint for the facts, without a leading separator; empty when there is
// nothing to add to the system's own reason.
std::string FormatPortHint(const PortFacts& facts);

// Both at once, for the running system: what to append after
// "cannot open port PATH: <reason>", starting with "; ", or empty.
std::string PortHint(const std::string& path);

}  // namespace ups_host
