// Loads a driver plug-in and keeps it loaded for as long as anything made by
// it may still run: providers and devices are code of the plug-in, so the
// library is closed only after the provider list is released.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/provider.h"

class QRXVDevice;

// The type of the plug-in's one exported function.
using GetProvidersFn = std::vector<std::shared_ptr<Provider>> (*)();

class PluginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The plug-in that the project's own test, fuzzing and measuring programs
// host: $VORLA_PLUGIN when it is set and not empty, else `built_path`.
std::string PluginPathFromEnvironment(const char* built_path);

// The version ident a plug-in file carries: the text after the marker
// "@(#)vorla_ups_megatec " up to its end, "vorla_ups_megatec 1.0.0 (4d999ca)".
// Read from the file, so it names what is on disk without loading it; empty
// when the file holds no ident. Throws PluginError when it cannot be read.
std::string ReadPluginIdent(const std::string& path);

class LoadedPlugin {
 public:
  // Throws PluginError with the loader's own message when the library cannot
  // be opened or has no get_providers.
  explicit LoadedPlugin(const std::string& path);
  ~LoadedPlugin();
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  GetProvidersFn get_providers() const { return get_providers_; }

  // The first provider of a fresh list that makes serial-port devices.
  // Throws PluginError when there is none.
  std::shared_ptr<QRXSPDeviceProvider> FirstSerialProvider(
      std::vector<std::shared_ptr<Provider>>& keep) const;

  // One new device through the first serial-port provider of a fresh list;
  // the caller owns it, and the list is released before this returns.
  std::unique_ptr<QRXVDevice> CreateDevice() const;

 private:
  void* handle_ = nullptr;
  GetProvidersFn get_providers_ = nullptr;
};
