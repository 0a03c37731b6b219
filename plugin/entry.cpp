// The plug-in's only exported name. Everything else the host reaches through
// the provider it returns and the devices that provider makes.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "plugin/megatec_provider.h"
#include "ups_megatec/megatec_device.h"
#include "vorla_ident.h"

namespace {

// Which build this is, readable from the file alone: `strings` shows it, and
// ups-host --version finds it after the marker "@(#)" and the library's name.
// It is an ELF note (owner "vorla", type 1) in the allocated section that also
// holds the layout facts (layout_note.cpp), so no strip removes it.
constexpr char kIdent[] = "@(#)" VORLA_IDENT;

struct IdentNote {
  std::uint32_t name_size;
  std::uint32_t desc_size;
  std::uint32_t type;
  char name[8];
  char desc[(sizeof kIdent + 3) / 4 * 4];
};

__attribute__((section(".note.vorla"), used, aligned(4)))
const IdentNote kIdentNote = {6, sizeof kIdent, 1, "vorla", "@(#)" VORLA_IDENT};

}  // namespace

VORLA_UPS_MEGATEC* VORLA_UPS_MEGATECProvider::create() const { return new VORLA_UPS_MEGATEC(); }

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
