// The plug-in's only exported name. Everything else the host reaches through
// the provider it returns and the devices that provider makes.
#include <memory>
#include <utility>
#include <vector>

#include "plugin/megatec_provider.h"
#include "ups_megatec/megatec_device.h"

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
