#pragma once

#include "framework/provider.h"

class VORLA_UPS_MEGATECProvider : public QRXSPDeviceProvider {
 public:
  ~VORLA_UPS_MEGATECProvider() override {}
  QRXSPDevice* create() const override;
};
