#pragma once

#include "framework/provider.h"
#include "ups_megatec/megatec_device.h"

class VORLA_UPS_MEGATECProvider : public QRXSPDeviceProvider {
 public:
  ~VORLA_UPS_MEGATECProvider() override {}
  // The derived pointer: covariant with whichever device base the
  // framework's create() returns.
  VORLA_UPS_MEGATEC* create() const override;
};
