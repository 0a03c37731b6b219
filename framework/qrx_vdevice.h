// The host's virtual-device base class. Its out-of-line operations live in
// the host executable; a plug-in resolves them from there when it is loaded.
#pragma once

#include <json/value.h>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/host_types.h"
#include "framework/vdevice_interface.h"

// Abstract: LoadFromCache is left pure for the driver. The virtual destructor is introduced here,
// not in VDeviceInterface, so deletion has to go through this type or one derived from it.
// shared_from_this works only while a std::shared_ptr owns the device; the receive check holds its
// device by unique_ptr, which does not provide that.
class QRXVDevice : public VDeviceInterface, public std::enable_shared_from_this<QRXVDevice> {
 public:
  struct BAOSetting {
    float dead_band = 0.0f;
    float last_reported = 0.0f;
    std::int32_t flags = 0;
  };
  // Incomplete here, which boost::shared_ptr allows because it captures the deleter when the
  // pointer is made; alerts_ can be destroyed without the definition.
  struct pi_alert_;

  virtual ~QRXVDevice() {}

  int DeviceIoControl(int code, const void* in, int in_size, void* out, int out_size,
                      int& returned) override;

  virtual void Reset();
  virtual bool InitV(QRXVDevice* parent, unsigned int data_id, const Json::Value& setting);
  virtual bool Init(std::weak_ptr<QRXController> controller, unsigned int data_id,
                    const Json::Value& setting);
  virtual bool InitSetting(const Json::Value& setting);
  virtual bool IsSupportDevice(const std::string& device_type) const;
  // A device without children keeps this default, so a caller must test the returned pointer for
  // null.
  virtual std::shared_ptr<QRXVDevice> GetChildVDevice(unsigned int /*data_id*/) {
    return std::shared_ptr<QRXVDevice>();
  }
  virtual std::vector<std::shared_ptr<QRXVDevice>> GetAllChildVDevices() {
    return std::vector<std::shared_ptr<QRXVDevice>>();
  }
  virtual int SendSP(int type_code, const unsigned char* data, unsigned int length, bool urgent);
  virtual int SendDelayData(int delay_ms);
  virtual int SendDoData(int channel, char value);
  virtual int ReadDi(int channel);
  virtual float ReadAi(int channel);
  virtual float Get_SP_Value(unsigned int var_id, const std::string& name);

  // Threshold and history services of the host (not part of the dispatch table).
  bool CheckAOReport(const std::string& name, float value);
  bool CheckThreshold(const std::string& name, const std::string& unit, const float& value,
                      int source);
  bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
  bool SaveDeviceHistory(const unsigned char* data, unsigned int length);

  // The stand-in host routes every operation above to this object.
  void SetHostBackend(HostBackend* backend);
  HostBackend* host_backend() const { return host_backend_; }

  std::map<std::string, BAOSetting> bao_settings_;
  std::int16_t round_state_ = 0;
  // Starts as not_a_date_time, which get_ttime turns into seven zero bytes. The receive check
  // expects bytes 33..39 of a finished round's record to equal the ttime of this value.
  boost::posix_time::ptime last_update_;
  // Not owned: null until a backend is set, and the destructor leaves it alone, so the backend
  // must outlive its use by the device.
  HostBackend* host_backend_ = nullptr;
  std::uint32_t poll_count_ = 0;
  bool data_ready_ = false;
  std::vector<rule_value> rule_values_;
  std::vector<boost::shared_ptr<pi_alert_>> alerts_;
  boost::mutex alert_mutex_;
  std::map<std::string, bool> alarm_states_;
  // Weak, so the device does not keep the controller alive; lock() gives an empty pointer once it
  // is gone.
  std::weak_ptr<QRXController> controller_;
  std::uint32_t parent_data_id_ = 0;
  bool report_flag_ = false;
  bool enabled_ = true;
  std::map<std::string, float> reported_values_;
  std::vector<std::string> ao_names_;
  std::map<std::string, float> ao_values_;
  std::vector<std::string> di_names_;
  std::vector<std::string> do_names_;
  std::vector<std::string> ai_names_;
  std::map<std::string, int> threshold_levels_;
  std::map<std::string, float> threshold_values_;
};
