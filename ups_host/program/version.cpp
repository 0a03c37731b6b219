/*
 * Prints the host's compiled-in version, then the ident read from the plug-in's file, and turns a
 * plug-in failure into exit status 1 instead of letting the exception out.
 */
#include "ups_host/program/version.h"

#include <iostream>

#include "host/plugin_loader.h"
#include "ups_host/program/host_session.h"
#include "vorla_ident.h"

namespace ups_host {

int PrintVersions(const std::string& plugin) {
  // Printed before the plug-in is touched, so the host's own version appears even when the plug-in
  // fails.
  std::cout << "ups-host " VORLA_VERSION " (" VORLA_REVISION ")" << std::endl;
  const std::string path = plugin.empty() ? DefaultPluginPath() : plugin;
  try {
    const std::string ident = ReadPluginIdent(path);
    if (ident.empty()) {
      std::cerr << "ups-host: plug-in " << path << ": no version ident of vorla_ups_megatec in it"
                << std::endl;
      return 1;
    }
    std::cout << "plug-in " << path << ": " << ident << std::endl;
    return 0;
  } catch (const PluginError& e) {
    std::cerr << "ups-host: cannot read the plug-in " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace ups_host
