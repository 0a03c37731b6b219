// The serial-port device base class as this SDK declares it: a larger
// receive buffer and host fields of other sizes around the driver's members.
#ifndef SDK_QRX_SPDEVICE_H
#define SDK_QRX_SPDEVICE_H

#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <cstdint>

#include "qrx_vdevice.h"

class QRXSPDevice : public QRXVDevice {
 public:
  // Clears rx_buffer_ and points the device at the default backend, replacing any table entry left
  // under the same address.
  QRXSPDevice();
  virtual ~QRXSPDevice() {}

  // Sets rx_length_ to 0 but leaves the old bytes in rx_buffer_, so the length alone tells what is
  // valid.
  void Reset() override;
  bool Init(std::weak_ptr<QRXController> controller, unsigned int data_id,
            const Json::Value& setting) override;

  // Plug-ins call these operations by their position in the dispatch table, so inserting or
  // reordering one breaks those already compiled.
  virtual int RefreshStatus();
  virtual int process(unsigned char* data, unsigned int length);
  virtual bool IsProcessing();
  virtual bool IsStalled();
  virtual int SendData(const unsigned char* data, unsigned int length);
  virtual int SendParityData(const unsigned char* data, unsigned int length, EnumParity parity);
  virtual bool OpenPort();
  virtual void ClosePort();

  std::int32_t command_code_ = 0;
  std::int8_t sdk_line_state_ = 0;
  unsigned char rx_buffer_[8192];
  std::int32_t rx_length_ = 0;
  boost::mutex sdk_tx_lock_;
  std::uint64_t sdk_tx_bytes_ = 0;
  std::uint8_t sdk_tx_errors_ = 0;
  boost::shared_mutex sdk_rw_lock_;
  double sdk_last_rx_seconds_ = 0.0;
  std::uint16_t sdk_rx_frames_ = 0;
  std::int32_t baud_rate_ = 115200;
  char sdk_port_name_[17] = {};
  std::uint64_t sdk_char_timeout_ns_ = 0;
};

#endif
