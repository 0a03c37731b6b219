// The stand-in host routes every out-of-line device operation to a backend
// object, so a test can record calls and script results, and the host program
// can put a serial port and a database behind the same operations.
//
// The default implementation of each hook does what a quiet host would: it
// accepts, reports nothing due and stores nothing.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/host_types.h"

class QRXVDevice;
class QRXSPDevice;

class HostBackend {
 public:
  virtual ~HostBackend();

  // QRXVDevice services.
  virtual void Reset(QRXVDevice& device);
  virtual bool InitV(QRXVDevice& device, QRXVDevice* parent, unsigned int data_id,
                     const Json::Value& setting);
  virtual bool Init(QRXVDevice& device, unsigned int data_id, const Json::Value& setting);
  virtual bool InitSetting(QRXVDevice& device, const Json::Value& setting);
  virtual bool IsSupportDevice(const QRXVDevice& device, const std::string& device_type);
  virtual int DeviceIoControl(QRXVDevice& device, int code, const void* in, int in_size, void* out,
                              int out_size, int& returned);
  virtual int SendSP(QRXVDevice& device, int type_code, const unsigned char* data,
                     unsigned int length, bool urgent);
  virtual int SendDelayData(QRXVDevice& device, int delay_ms);
  virtual int SendDoData(QRXVDevice& device, int channel, char value);
  virtual int ReadDi(QRXVDevice& device, int channel);
  virtual float ReadAi(QRXVDevice& device, int channel);
  virtual float Get_SP_Value(QRXVDevice& device, unsigned int var_id, const std::string& name);
  virtual bool CheckAOReport(QRXVDevice& device, const std::string& name, float value);
  virtual bool CheckThreshold(QRXVDevice& device, const std::string& name, const std::string& unit,
                              const float& value, int source);
  virtual bool DoBatchCheckThreshold(QRXVDevice& device, const std::vector<rule_value>& rules);
  virtual bool SaveDeviceHistory(QRXVDevice& device, const unsigned char* data,
                                 unsigned int length);

  // QRXSPDevice services. RefreshStatus is where stale input on the line is
  // dropped before the next inquiry goes out.
  virtual int RefreshStatus(QRXSPDevice& device);
  virtual int SendData(QRXSPDevice& device, const unsigned char* data, unsigned int length);
  virtual int SendParityData(QRXSPDevice& device, const unsigned char* data, unsigned int length,
                             EnumParity parity);
  virtual bool IsProcessing(QRXSPDevice& device);
  virtual bool IsStalled(QRXSPDevice& device);
  virtual bool OpenPort(QRXSPDevice& device);
  virtual void ClosePort(QRXSPDevice& device);
  virtual int process(QRXSPDevice& device, unsigned char* data, unsigned int length);
};

// Routes the device's host operations to `backend` from now on (nullptr: the
// default one). Where the stand-in keeps that link is the host layer's own
// business, so callers go through this and never through a member.
void AttachHostBackend(QRXVDevice& device, HostBackend* backend);

// The backend every new device starts with; nullptr restores the quiet one.
void SetDefaultHostBackend(HostBackend* backend);
HostBackend& DefaultHostBackend();
