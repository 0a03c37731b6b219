// The device interface shared by the host and every driver plug-in. Its
// operations and their order form the dispatch table both sides rely on, so
// entries are never reordered, removed or inserted.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

class VDeviceInterface {
 public:
  virtual float Get_Value(unsigned int /*var_id*/, const std::string& /*name*/) const {
    throw std::out_of_range("数据未就绪");
  }

  // Narrowing a length past INT_MAX would wrap it into a small accepted one,
  // so such a string is refused outright.
  virtual int LoadFromCache(const std::string& image) {
    if (image.size() > static_cast<std::string::size_type>(INT32_MAX)) return 0;
    return LoadFromCache(reinterpret_cast<const unsigned char*>(image.data()),
                         static_cast<int>(image.size()));
  }

  virtual int LoadFromCache(const unsigned char* data, int length) = 0;

  virtual unsigned int DataId() const { return data_id_; }

  virtual const std::string& DeviceType() const { return device_type_; }

  virtual int DeviceIoControl(int /*code*/, const void* /*in*/, int /*in_size*/, void* /*out*/,
                              int /*out_size*/, int& /*returned*/) {
    return -2;
  }

  virtual void RoundDone() {}

  virtual bool UseControllerDb() { return use_controller_db_; }

  // Not virtual: devices are deleted through QRXVDevice pointers only.
  ~VDeviceInterface() = default;

  std::uint32_t data_id_ = 0;
  std::string device_type_;
  bool use_controller_db_ = false;
};
