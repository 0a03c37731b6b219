/*
 * Finds, inspects and loads a driver plug-in. ReadPluginIdent scans the file's bytes and runs none
 * of its code, whereas LoadedPlugin opens the library and looks up get_providers once.
 * FirstSerialProvider and CreateDevice then call that function for a new provider list each time.
 * Failures surface as PluginError.
 */
#include "host/plugin_loader.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "framework/qrx_spdevice.h"

std::string PluginPathFromEnvironment(const char* built_path) {
  const char* path = std::getenv("VORLA_PLUGIN");
  return path != nullptr && *path != '\0' ? path : built_path;
}

std::string ReadPluginIdent(const std::string& path) {
  static const std::string kMarker = "@(#)vorla_ups_megatec ";
  // An ident is one short line; more is not an ident of ours.
  constexpr std::size_t kLongest = 200;

  std::ifstream in(path, std::ios::binary);
  if (!in) throw PluginError(path + ": " + std::strerror(errno));
  // Read in blocks, keeping the last marker's length (and an ident's) of each
  // block for the next, so that a marker across two blocks is still found.
  constexpr std::size_t kBlock = 1 << 16;
  // 22 bytes of marker and 200 of ident make 222.
  const std::size_t keep = kMarker.size() + kLongest;
  std::string window;
  std::vector<char> block(kBlock);
  for (;;) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    // An empty file reaches its end and counts as having no ident; reading nothing without
    // reaching the end, as with a directory, is an error.
    if (got == 0 && !in.eof()) throw PluginError(path + ": not a readable file");
    window.append(block.data(), got);
    const bool last = got < block.size();
    for (std::size_t at = window.find(kMarker); at != std::string::npos;
         at = window.find(kMarker, at + 1)) {
      const std::size_t begin = at + 4;  // the name is part of the ident
      std::size_t end = begin;
      while (end < window.size() && end - begin <= kLongest &&
             static_cast<unsigned char>(window[end]) >= 0x20 &&
             static_cast<unsigned char>(window[end]) < 0x7F) {
        ++end;
      }
      const bool terminated = end < window.size() && window[end] == '\0';
      if (terminated && end - begin <= kLongest) return window.substr(begin, end - begin);
      // The marker is found again after the next read: it starts at most 4 + 201 = 205 bytes
      // before the window's end, within the 222 kept.
      if (!terminated && end == window.size() && !last) break;  // may go on in the next block
    }
    if (last) return std::string();
    if (window.size() > keep) window.erase(0, window.size() - keep);
  }
}

LoadedPlugin::LoadedPlugin(const std::string& path) {
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a later call.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    throw PluginError(why != nullptr ? why : ("cannot load " + path));
  }
  // Clears any older error, so that the text read after dlsym belongs to dlsym.
  dlerror();
  void* symbol = dlsym(handle_, "get_providers");
  if (symbol == nullptr) {
    const char* why = dlerror();
    std::string message = why != nullptr ? why : (path + ": get_providers not found");
    // The message is copied first, as dlclose may overwrite the loader's text. The library is
    // closed by hand because a constructor that throws never gets its destructor run.
    dlclose(handle_);
    handle_ = nullptr;
    throw PluginError(message);
  }
  get_providers_ = reinterpret_cast<GetProvidersFn>(symbol);
}

// Deleting a provider or device runs plug-in code, so they must all be gone by now.
LoadedPlugin::~LoadedPlugin() {
  if (handle_ != nullptr) dlclose(handle_);
}

std::shared_ptr<QRXSPDeviceProvider> LoadedPlugin::FirstSerialProvider(
    std::vector<std::shared_ptr<Provider>>& keep) const {
  // Replaces whatever the caller had in keep, even when the search then fails.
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
