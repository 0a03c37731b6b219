#include "host/plugin_loader.h"

#include <dlfcn.h>

#include <cstdlib>

#include "framework/qrx_spdevice.h"

std::string PluginPathFromEnvironment(const char* built_path) {
  const char* path = std::getenv("VORLA_PLUGIN");
  return path != nullptr && *path != '\0' ? path : built_path;
}

LoadedPlugin::LoadedPlugin(const std::string& path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    throw PluginError(why != nullptr ? why : ("cannot load " + path));
  }
  dlerror();
  void* symbol = dlsym(handle_, "get_providers");
  if (symbol == nullptr) {
    const char* why = dlerror();
    std::string message = why != nullptr ? why : (path + ": get_providers not found");
    dlclose(handle_);
    handle_ = nullptr;
    throw PluginError(message);
  }
  get_providers_ = reinterpret_cast<GetProvidersFn>(symbol);
}

LoadedPlugin::~LoadedPlugin() {
  if (handle_ != nullptr) dlclose(handle_);
}

std::shared_ptr<QRXSPDeviceProvider> LoadedPlugin::FirstSerialProvider(
    std::vector<std::shared_ptr<Provider>>& keep) const {
  keep = get_providers_();
  for (const auto& provider : keep) {
    if (auto serial = std::dynamic_pointer_cast<QRXSPDeviceProvider>(provider)) return serial;
  }
  throw PluginError("plug-in offers no serial-port device provider");
}

std::unique_ptr<QRXVDevice> LoadedPlugin::CreateDevice() const {
  std::vector<std::shared_ptr<Provider>> providers;
  return std::unique_ptr<QRXVDevice>(FirstSerialProvider(providers)->create());
}
