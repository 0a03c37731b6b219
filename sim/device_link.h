// A stable name for the pseudo-terminal, so a host can be pointed at one path
// while simulators come and go behind it.
#pragma once

#include <string>

// Makes link a symbolic link to target, replacing an existing symbolic link
// in one step (a new link under a temporary name, renamed over the old one),
// so a host never finds the name missing. Refuses to replace anything that is
// not a symbolic link. False, with a reason in error, on failure.
bool PointLink(const std::string& link, const std::string& target, std::string& error);

// Removes link if it still points at target: another simulator may have taken
// the name over since.
void RemoveLinkIfOurs(const std::string& link, const std::string& target);
