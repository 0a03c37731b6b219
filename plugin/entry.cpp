// The plug-in's only exported name. Everything else the host reaches through
// the provider it returns and the devices that provider makes.
#include <memory>
#include <utility>
#include <vector>

#include "plugin/megatec_provider.h"
#include "ups_megatec/megatec_device.h"
#include "vorla_ident.h"

// Which build this is, readable from the file alone: `strings` shows it, and
// ups-host --version finds it after the marker "@(#)" and the library's name.
// It goes into the .comment section beside the compiler's ident: never
// loaded, kept by strip, no symbol. It sits in this file because the linker's
// section collection drops such sections from files it keeps nothing of.
asm(".ident \"@(#)" VORLA_IDENT "\"");

QRXSPDevice* VORLA_UPS_MEGATECProvider::create() const { return new VORLA_UPS_MEGATEC(); }

// C linkage for an undecorated name; the result is still a C++ value, so the
// host must be built against the same standard library.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers() {
  std::vector<std::shared_ptr<Provider>> providers;
  providers.push_back(std::shared_ptr<Provider>(std::make_shared<VORLA_UPS_MEGATECProvider>()));
  return providers;
}
