// Provider interfaces through which the host discovers a plug-in's devices.
#pragma once

#include <memory>
#include <vector>

class QRXSPDevice;

class Provider {
 public:
  virtual ~Provider() {}
};

class QRXSPDeviceProvider : public Provider {
 public:
  ~QRXSPDeviceProvider() override {}
  // The caller owns the new device and deletes it through a QRXVDevice pointer.
  virtual QRXSPDevice* create() const = 0;
};

// The one name a plug-in exports.
using GetProvidersFn = std::vector<std::shared_ptr<Provider>> (*)();
