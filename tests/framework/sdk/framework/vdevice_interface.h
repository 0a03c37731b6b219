// The device interface as another controller SDK declares it. It is the
// whole class inline, so it reads as the project's own: the dispatch table
// and the three members are what both sides rely on.
#ifndef SDK_VDEVICE_INTERFACE_H
#define SDK_VDEVICE_INTERFACE_H

#include <cstdint>
#include <stdexcept>
#include <string>

class VDeviceInterface {
 public:
  virtual float Get_Value(unsigned int, const std::string&) const {
    throw std::out_of_range("数据未就绪");
  }
  virtual int LoadFromCache(const std::string& image) {
    if (image.size() > static_cast<std::string::size_type>(INT32_MAX)) return 0;
    return LoadFromCache(reinterpret_cast<const unsigned char*>(image.data()),
                         static_cast<int>(image.size()));
  }
  virtual int LoadFromCache(const unsigned char* data, int length) = 0;
  virtual unsigned int DataId() const { return data_id_; }
  virtual const std::string& DeviceType() const { return device_type_; }
  virtual int DeviceIoControl(int, const void*, int, void*, int, int&) { return -2; }
  virtual void RoundDone() {}
  virtual bool UseControllerDb() { return use_controller_db_; }
  ~VDeviceInterface() = default;

  std::uint32_t data_id_ = 0;
  std::string device_type_;
  bool use_controller_db_ = false;
};

#endif
