// ups-host --version: which builds of the host and of its plug-in these are.
#pragma once

#include <string>

namespace ups_host {

// Prints this program's version and revision, then the ident of the plug-in
// at `plugin` (empty: the one beside the executable, the one a run loads).
// Returns the exit status: 0 when both were printed, 1 when the plug-in
// cannot be read or carries no ident (said on standard error).
int PrintVersions(const std::string& plugin);

}  // namespace ups_host
