// The virtual-device base class as this SDK declares it: the dispatch table
// and the members drivers use are the same as in the project's framework/,
// every member the host keeps to itself has another name, type and size, and
// there is nothing of the project's stand-in host in it.
#ifndef SDK_QRX_VDEVICE_H
#define SDK_QRX_VDEVICE_H

#include <json/value.h>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_types.h"
#include "vdevice_interface.h"

// Drivers derive from this class and also use its members directly, so a compiled plug-in depends
// on both the order of the virtual operations and the offset of each member it uses. The
// enable_shared_from_this base lets a device held by shared_ptr hand out further references to
// itself.
class QRXVDevice : public VDeviceInterface, public std::enable_shared_from_this<QRXVDevice> {
 public:
  struct BAOSetting {
    double band;
    std::uint8_t kind;
    std::uint64_t seen;
  };
  // Stays incomplete here. The vector of boost::shared_ptr below can still be destroyed, because
  // each pointer took its deleter when it was created.
  struct pi_alert_;

  // Being inline, it is compiled into the plug-in too, which then destroys the members at the
  // offsets it was built with.
  virtual ~QRXVDevice() {}

  int DeviceIoControl(int code, const void* in, int in_size, void* out, int out_size,
                      int& returned) override;

  virtual void Reset();
  virtual bool InitV(QRXVDevice* parent, unsigned int data_id, const Json::Value& setting);
  virtual bool Init(std::weak_ptr<QRXController> controller, unsigned int data_id,
                    const Json::Value& setting);
  virtual bool InitSetting(const Json::Value& setting);
  virtual bool IsSupportDevice(const std::string& device_type) const;
  // The default has no children: it ignores the id and returns an empty pointer, so callers must
  // test the result.
  virtual std::shared_ptr<QRXVDevice> GetChildVDevice(unsigned int) {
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

  // These four are not virtual: a driver reaches them by symbol, so a derived class cannot replace
  // them for its callers.
  bool CheckAOReport(const std::string& name, float value);
  bool CheckThreshold(const std::string& name, const std::string& unit, const float& value,
                      int source);
  bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
  bool SaveDeviceHistory(const unsigned char* data, unsigned int length);

  std::map<std::string, BAOSetting> sdk_bao_table_;
  std::int16_t round_state_ = 0;
  // Default construction makes this not_a_date_time, which get_ttime would turn into seven zero
  // bytes.
  boost::posix_time::ptime last_update_;
  std::uint8_t sdk_round_phase_ = 0;
  double sdk_round_seconds_ = 0.0;
  std::uint16_t sdk_round_serial_ = 0;
  bool data_ready_ = false;
  std::vector<rule_value> rule_values_;
  std::vector<boost::shared_ptr<pi_alert_>> sdk_alerts_;
  boost::mutex sdk_alert_lock_;
  std::map<std::string, bool> sdk_alarm_latch_;
  // Weak, so a device does not keep its controller alive; lock it and test the result before use.
  std::weak_ptr<QRXController> sdk_owner_;
  std::uint64_t sdk_parent_key_ = 0;
  char sdk_parent_tag_[3] = {};
  bool report_flag_ = false;
  std::int8_t sdk_report_mode_ = 0;
  std::uint32_t sdk_report_epoch_[3] = {};
  std::map<std::string, float> sdk_last_reported_;
  std::vector<std::string> ao_names_;
  std::map<std::string, float> ao_values_;
  std::vector<std::string> sdk_di_points_;
  std::vector<std::string> sdk_do_points_;
  std::vector<std::string> sdk_ai_points_;
  std::map<std::string, int> threshold_levels_;
  std::map<std::string, float> threshold_values_;
};

#endif
