// Provider interfaces of this SDK.
#ifndef SDK_PROVIDER_H
#define SDK_PROVIDER_H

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
  // Ownership of the new device passes to the caller, who must delete it when done.
  virtual QRXSPDevice* create() const = 0;
};

#endif
