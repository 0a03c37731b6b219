// A UPS that speaks the Megatec serial protocol, polled with the "Q1" status
// inquiry at 2400 bit/s.
#pragma once

#include <string>
#include <utility>

#include "framework/qrx_spdevice.h"
#include "unidata/uni_data_device.h"
#include "ups_megatec/megatec_record.h"

constexpr int kStatusPollCode = 10;
constexpr unsigned int kRxBufferLimit = 4096;

class VORLA_UPS_MEGATEC
    : public UniDataDevice<VORLA_UPS_MEGATEC_Data_t, QRXSPDevice, kRecordTypeCode> {
 public:
  // Result types as the framework's headers declare them: they leave them open.
  using ValueResult = decltype(std::declval<const QRXSPDevice&>().Get_Value(
      0u, std::declval<const std::string&>()));
  using RefreshResult = decltype(std::declval<QRXSPDevice&>().RefreshStatus());
  using ProcessResult =
      decltype(std::declval<QRXSPDevice&>().process(std::declval<unsigned char*>(), 0u));

  VORLA_UPS_MEGATEC();
  ~VORLA_UPS_MEGATEC() override;

  // Never returns: the record is only published whole, so every query names
  // the reason no single value is available.
  ValueResult Get_Value(unsigned int var_id, const std::string& name) const override;

  RefreshResult RefreshStatus() override;
  ProcessResult process(unsigned char* data, unsigned int length) override;
  void RunCheckThreshold() override;

  // Measured on the declared member, not on a constant of one framework's
  // headers: another host's headers may size the buffer differently. Named
  // from inside the class, where a protected member is reachable too.
  static_assert(kRxBufferLimit <= sizeof(rx_buffer_), "receive buffer too small");

  unsigned char status_command_[3];
};
