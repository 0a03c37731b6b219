// The host's serial-port device base class.
#pragma once

#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <cstdint>

#include "framework/qrx_vdevice.h"

// Still abstract, since LoadFromCache stays pure until a driver defines it. The virtuals below
// follow QRXVDevice's in the dispatch table, so a new one placed among them would shift the later
// entries.
class QRXSPDevice : public QRXVDevice {
 public:
  static constexpr unsigned int kRxBufferSize = 4096;

  QRXSPDevice();
  virtual ~QRXSPDevice() {}

  // Empties the receive buffer, then lets the host forget the exchange.
  void Reset() override;
  bool Init(std::weak_ptr<QRXController> controller, unsigned int data_id,
            const Json::Value& setting) override;

  virtual int RefreshStatus();
  virtual int process(unsigned char* data, unsigned int length);
  virtual bool IsProcessing();
  virtual bool IsStalled();
  virtual int SendData(const unsigned char* data, unsigned int length);
  virtual int SendParityData(const unsigned char* data, unsigned int length, EnumParity parity);
  virtual bool OpenPort();
  virtual void ClosePort();

  std::int32_t command_code_ = 0;
  unsigned char port_state_ = 0;
  // Not initialised here; only the first rx_length_ bytes count as held. With 3 bytes held, the
  // next belongs at index 3, and rx_length_ must stay within 0..kRxBufferSize.
  unsigned char rx_buffer_[kRxBufferSize];
  std::int32_t rx_length_ = 0;
  boost::mutex port_mutex_;
  std::uint32_t tx_count_ = 0;
  boost::shared_mutex state_mutex_;
  std::uint32_t rx_count_ = 0;
  std::int32_t baud_rate_ = 9600;
  std::int32_t stall_rounds_ = 0;
};
