// The layout facts this plug-in was compiled with, carried in the .so itself.
//
// The plug-in's code reads and writes members of the host's base classes at
// fixed offsets, calls host operations through fixed slots of the dispatch
// table, and lets the host allocate objects of a size fixed here. Each of those
// numbers comes from the framework headers the plug-in was built against; a
// host built on other headers may disagree, and then the process corrupts its
// memory instead of failing to load. So the numbers are recorded here, at
// compile time, into an allocated note section (SHT_NOTE, SHF_ALLOC: kept by
// every strip), where scripts/layout-facts prints them and scripts/check-host
// compares them with the host's.
//
// The note (owner "vorla", type 2) holds a text of one fact a line,
//   class NAME size=N align=N
//   member CLASS::NAME offset=N size=N type=T
//   slot SIGNATURE mfp=I
// followed by the member-function pointers the slot lines number (mfp=I is
// the I-th). A pointer to a virtual member function is, in the Itanium C++
// ABI, the byte offset of its slot plus one (ARM, MIPS and AArch64: the
// offset, with the virtual bit in the adjustment); reading that back gives the slot index
// the compiler used. Offsets are from the start of the device object: every
// base of the chain is its derived class's primary base, at offset 0.
//
// The same file compiled alone against another header set (layout-facts
// headers) yields that header set's facts, to compare with the plug-in's.
#include <boost/date_time/posix_time/ptime.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/provider.h"
#include "framework/qrx_spdevice.h"
#include "framework/ttime.h"
#include "plugin/megatec_provider.h"
#include "ups_megatec/megatec_device.h"
#include "ups_megatec/megatec_record.h"

#pragma GCC diagnostic push
// offsetof on classes with virtual operations: defined by both compilers for
// single, non-virtual inheritance, which is all this hierarchy has.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace {

// A text built at compile time.
struct Text {
  char c[6144] = {};
  std::size_t n = 0;

  constexpr Text& Put(const char* s) {
    while (*s != '\0') c[n++] = *s++;
    return *this;
  }
  constexpr Text& Put(std::size_t v) {
    char digits[24] = {};
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (count != 0) c[n++] = digits[--count];
    return *this;
  }
};

// The type of a member as the facts name it: integers by signedness and
// width, the standard and Boost types the plug-in uses by name, anything
// else by its size alone ("other").
template <typename T, typename = void>
struct TypeName {
  static constexpr const char* kName = "other";
};
template <typename T>
struct TypeName<T, std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, bool>::value>> {
  static constexpr const char* Pick() {
    constexpr bool s = std::is_signed<T>::value;
    switch (sizeof(T)) {
      case 1:
        return s ? "int8" : "uint8";
      case 2:
        return s ? "int16" : "uint16";
      case 4:
        return s ? "int32" : "uint32";
      case 8:
        return s ? "int64" : "uint64";
      default:
        return "other";
    }
  }
  static constexpr const char* kName = Pick();
};
template <typename T>
struct TypeName<T, std::enable_if_t<std::is_floating_point<T>::value>> {
  static constexpr const char* kName = sizeof(T) == 4   ? "float32"
                                       : sizeof(T) == 8 ? "float64"
                                                        : "other";
};
template <>
struct TypeName<bool> {
  static constexpr const char* kName = "bool";
};
template <>
struct TypeName<std::string> {
  static constexpr const char* kName = "std::string";
};
template <>
struct TypeName<std::vector<std::string>> {
  static constexpr const char* kName = "std::vector<std::string>";
};
template <>
struct TypeName<std::vector<rule_value>> {
  static constexpr const char* kName = "std::vector<rule_value>";
};
template <>
struct TypeName<std::map<std::string, float>> {
  static constexpr const char* kName = "std::map<std::string,float>";
};
template <>
struct TypeName<std::map<std::string, int>> {
  static constexpr const char* kName = "std::map<std::string,int>";
};
template <>
struct TypeName<boost::posix_time::ptime> {
  static constexpr const char* kName = "boost::posix_time::ptime";
};
template <typename T, std::size_t N>
struct TypeName<T[N]> {
  static constexpr const char* kName = std::is_same<T, unsigned char>::value ? "uint8[]"
                                       : std::is_same<T, char>::value        ? "char[]"
                                                                             : "other[]";
};

// The raw LoadFromCache, whatever its result type.
template <typename C, typename R>
constexpr auto RawLoad(R (C::*p)(const unsigned char*, int)) {
  return p;
}

// The string LoadFromCache, whatever its result type.
template <typename C, typename R>
constexpr auto StringLoad(R (C::*p)(const std::string&)) {
  return p;
}

// Derived from the device so that base members are reached the way the
// plug-in's own code reaches them, public or protected.
struct LayoutProbe : VORLA_UPS_MEGATEC {
  static constexpr Text Facts();
  struct Slots;
};

#define VORLA_MEMBER(cls, name)                                            \
  t.Put("member " #cls "::" #name " offset=")                              \
      .Put(offsetof(LayoutProbe, name))                                    \
      .Put(" size=")                                                       \
      .Put(sizeof(LayoutProbe::name))                                      \
      .Put(" type=")                                                       \
      .Put(TypeName<std::remove_cv_t<decltype(LayoutProbe::name)>>::kName) \
      .Put("\n")
#define VORLA_CLASS(cls) \
  t.Put("class " #cls " size=").Put(sizeof(cls)).Put(" align=").Put(alignof(cls)).Put("\n")

// The dispatch-table entries, in the order of the slot lines below: every
// virtual operation of the device but its destructor (whose address cannot
// be taken), with its signature as a demangler prints it, and the provider's
// create().
#define VORLA_SLOTS(X)                                                                          \
  X(get_value, "Get_Value(unsigned int, std::string const&) const", &LayoutProbe::Get_Value)    \
  X(load_string, "LoadFromCache(std::string const&)", StringLoad(&LayoutProbe::LoadFromCache))  \
  X(load_raw, "LoadFromCache(unsigned char const*, int)", RawLoad(&LayoutProbe::LoadFromCache)) \
  X(data_id, "DataId() const", &LayoutProbe::DataId)                                            \
  X(device_type, "DeviceType() const", &LayoutProbe::DeviceType)                                \
  X(io_control, "DeviceIoControl(int, void const*, int, void*, int, int&)",                     \
    &LayoutProbe::DeviceIoControl)                                                              \
  X(round_done, "RoundDone()", &LayoutProbe::RoundDone)                                         \
  X(use_db, "UseControllerDb()", &LayoutProbe::UseControllerDb)                                 \
  X(reset, "Reset()", &LayoutProbe::Reset)                                                      \
  X(init_v, "InitV(QRXVDevice*, unsigned int, Json::Value const&)", &LayoutProbe::InitV)        \
  X(init, "Init(std::weak_ptr<QRXController>, unsigned int, Json::Value const&)",               \
    &LayoutProbe::Init)                                                                         \
  X(init_setting, "InitSetting(Json::Value const&)", &LayoutProbe::InitSetting)                 \
  X(is_support, "IsSupportDevice(std::string const&) const", &LayoutProbe::IsSupportDevice)     \
  X(child, "GetChildVDevice(unsigned int)", &LayoutProbe::GetChildVDevice)                      \
  X(children, "GetAllChildVDevices()", &LayoutProbe::GetAllChildVDevices)                       \
  X(send_sp, "SendSP(int, unsigned char const*, unsigned int, bool)", &LayoutProbe::SendSP)     \
  X(send_delay, "SendDelayData(int)", &LayoutProbe::SendDelayData)                              \
  X(send_do, "SendDoData(int, char)", &LayoutProbe::SendDoData)                                 \
  X(read_di, "ReadDi(int)", &LayoutProbe::ReadDi)                                               \
  X(read_ai, "ReadAi(int)", &LayoutProbe::ReadAi)                                               \
  X(sp_value, "Get_SP_Value(unsigned int, std::string const&)", &LayoutProbe::Get_SP_Value)     \
  X(refresh, "RefreshStatus()", &LayoutProbe::RefreshStatus)                                    \
  X(process, "process(unsigned char*, unsigned int)", &LayoutProbe::process)                    \
  X(is_processing, "IsProcessing()", &LayoutProbe::IsProcessing)                                \
  X(is_stalled, "IsStalled()", &LayoutProbe::IsStalled)                                         \
  X(send_data, "SendData(unsigned char const*, unsigned int)", &LayoutProbe::SendData)          \
  X(send_parity, "SendParityData(unsigned char const*, unsigned int, EnumParity)",              \
    &LayoutProbe::SendParityData)                                                               \
  X(open_port, "OpenPort()", &LayoutProbe::OpenPort)                                            \
  X(close_port, "ClosePort()", &LayoutProbe::ClosePort)                                         \
  X(run_check, "RunCheckThreshold()", &LayoutProbe::RunCheckThreshold)                          \
  X(create, "QRXSPDeviceProvider::create() const", &VORLA_UPS_MEGATECProvider::create)

constexpr Text LayoutProbe::Facts() {
  Text t;
  t.Put("vorla-layout 1\n");
  t.Put("abi pointer=").Put(sizeof(void*)).Put(" mfp=").Put(sizeof(&LayoutProbe::RoundDone));
  t.Put(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? " endian=little\n" : " endian=big\n");
  VORLA_CLASS(VDeviceInterface);
  VORLA_CLASS(QRXVDevice);
  VORLA_CLASS(QRXSPDevice);
  VORLA_CLASS(rule_value);
  VORLA_CLASS(ttime);
  VORLA_CLASS(VORLA_UPS_MEGATEC_Data_t);
  VORLA_CLASS(Provider);
  VORLA_CLASS(QRXSPDeviceProvider);
  t.Put("member VORLA_UPS_MEGATEC_Data_t::record_time offset=")
      .Put(offsetof(VORLA_UPS_MEGATEC_Data_t, record_time))
      .Put(" size=")
      .Put(sizeof(VORLA_UPS_MEGATEC_Data_t::record_time))
      .Put(" type=ttime\n");
  VORLA_MEMBER(VDeviceInterface, data_id_);
  VORLA_MEMBER(VDeviceInterface, device_type_);
  VORLA_MEMBER(VDeviceInterface, use_controller_db_);
  VORLA_MEMBER(QRXVDevice, round_state_);
  VORLA_MEMBER(QRXVDevice, last_update_);
  VORLA_MEMBER(QRXVDevice, data_ready_);
  VORLA_MEMBER(QRXVDevice, rule_values_);
  VORLA_MEMBER(QRXVDevice, report_flag_);
  VORLA_MEMBER(QRXVDevice, ao_names_);
  VORLA_MEMBER(QRXVDevice, ao_values_);
  VORLA_MEMBER(QRXVDevice, threshold_levels_);
  VORLA_MEMBER(QRXVDevice, threshold_values_);
  VORLA_MEMBER(QRXSPDevice, command_code_);
  VORLA_MEMBER(QRXSPDevice, rx_buffer_);
  VORLA_MEMBER(QRXSPDevice, rx_length_);
  VORLA_MEMBER(QRXSPDevice, baud_rate_);
  std::size_t index = 0;
#define VORLA_SLOT_LINE(field, signature, pointer) \
  t.Put("slot " signature " mfp=").Put(index++).Put("\n");
  VORLA_SLOTS(VORLA_SLOT_LINE)
#undef VORLA_SLOT_LINE
  return t;
}

struct __attribute__((packed)) LayoutProbe::Slots {
#define VORLA_SLOT_FIELD(field, signature, pointer) decltype(pointer) field;
  VORLA_SLOTS(VORLA_SLOT_FIELD)
#undef VORLA_SLOT_FIELD
};

constexpr Text kFacts = LayoutProbe::Facts();
// The text with its ending NUL, padded to whole 4-byte words.
constexpr std::size_t kTextSize = (kFacts.n + 1 + 3) / 4 * 4;

template <std::size_t N>
struct Chars {
  char c[N];
};
template <std::size_t N>
constexpr Chars<N> Copy(const Text& text) {
  Chars<N> out = {};
  for (std::size_t i = 0; i < text.n; ++i) out.c[i] = text.c[i];
  return out;
}

// One ELF note: name "vorla", type 2, the text and then the slot pointers.
// Packed, so nothing comes between the note's parts; the pointers are only
// ever read from the file, never through this object.
struct __attribute__((packed)) LayoutNote {
  std::uint32_t name_size;
  std::uint32_t desc_size;
  std::uint32_t type;
  char name[8];
  Chars<kTextSize> text;
  LayoutProbe::Slots slots;
};
static_assert(sizeof(LayoutProbe::Slots) % 4 == 0, "a note's parts are whole words");

__attribute__((section(".note.vorla"), used, aligned(4)))
const LayoutNote kLayoutNote = {6,
                                kTextSize + sizeof(LayoutProbe::Slots),
                                2,
                                "vorla",
                                Copy<kTextSize>(kFacts),
                                {
#define VORLA_SLOT_VALUE(field, signature, pointer) pointer,
                                    VORLA_SLOTS(VORLA_SLOT_VALUE)
#undef VORLA_SLOT_VALUE
                                }};

}  // namespace

#pragma GCC diagnostic pop
