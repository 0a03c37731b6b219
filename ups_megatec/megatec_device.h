// A UPS that speaks the Megatec serial protocol, polled with the "Q1" status
// inquiry at 2400 bit/s.
#pragma once

#include <string>

#include "framework/qrx_spdevice.h"
#include "unidata/uni_data_device.h"
#include "ups_megatec/megatec_record.h"

constexpr int kStatusPollCode = 10;
constexpr unsigned int kRxBufferLimit = 4096;
// Measured on the declared member, not on a constant of one framework's
// headers: another host's headers may size the buffer differently.
static_assert(kRxBufferLimit <= sizeof(QRXSPDevice::rx_buffer_), "receive buffer too small");

class VORLA_UPS_MEGATEC
    : public UniDataDevice<VORLA_UPS_MEGATEC_Data_t, QRXSPDevice, kRecordTypeCode> {
 public:
  VORLA_UPS_MEGATEC();
  ~VORLA_UPS_MEGATEC() override;

  // Never returns: the record is only published whole, so every query names
  // the reason no single value is available.
  float Get_Value(unsigned int var_id, const std::string& name) const override;

  int RefreshStatus() override;
  int process(unsigned char* data, unsigned int length) override;
  void RunCheckThreshold() override;

  unsigned char status_command_[3];
};
