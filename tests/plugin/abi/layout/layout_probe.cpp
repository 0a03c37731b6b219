// The classes whose binary layout the host and the plug-in must agree on,
// named by the one function this library exports. Built with debug
// information and with every class described in full (tests/plugin/abi/CMakeLists.txt),
// it is what abidw reads: the sizes, bases and member offsets of the host's
// device classes as the plug-in was compiled against them, the order of their
// virtual operations, and the record.
#include "framework/provider.h"
#include "framework/qrx_spdevice.h"
#include "ups_megatec/megatec_record.h"

extern "C" __attribute__((visibility("default"))) void vorla_abi_layout(
    VDeviceInterface*, QRXVDevice*, QRXSPDevice*, QRXVDevice::BAOSetting*, rule_value*, ttime*,
    VORLA_UPS_MEGATEC_Data_t*, Provider*, QRXSPDeviceProvider*) {}
