// The layout facts this plug-in was compiled with, carried in the .so itself.
//
// The plug-in's code reads and writes members of the host's base classes at
// fixed offsets, calls host operations through fixed slots of the dispatch
// table, lets the host allocate objects of a size fixed here, and destroys
// every member of the base classes with the inline destructors: the host's
// own members too (the maps, vectors, mutexes, the weak_ptr of
// enable_shared_from_this, the strings of each rule_value). Each of those
// facts comes from the framework headers the plug-in was built against; a
// host built on other headers may disagree, and then the process corrupts its
// memory instead of failing to load. So the facts are recorded here, at
// compile time, into an allocated note section (SHT_NOTE, SHF_ALLOC: kept by
// every strip, reachable through the program headers), where
// scripts/layout-facts prints them and scripts/check-host compares them with
// the host's.
//
// The note (owner "vorla", type 2) holds a text of one fact a line,
//   abi pointer=N mfp=N long=N char=signed|unsigned string=cxx11|cow|other endian=E
//   class NAME size=N align=N
//   member CLASS::NAME offset=N size=N align=N destroy=yes|no use=yes|no type=TEXT
//   base CLASS BASE size=N align=N
//   vtable CLASS mfp=I
//   slot SIGNATURE mfp=I
// followed by the member-function pointers the mfp=I fields number (the I-th).
// TEXT is the member's type as the compiler prints a template argument (the
// rest of the line). "destroy" says whether the inline destructors destroy
// the member, "use" whether the plug-in's own code reads or writes it.
// A pointer to a virtual member function is, in the Itanium C++ ABI, the
// byte offset of its slot plus one (ARM, MIPS and AArch64: the offset, with
// the virtual bit in the adjustment); reading that back gives the slot index
// the compiler used. A vtable line's pointer is that of an operation a class
// derived for the purpose appends: its index is the length of CLASS's table.
// Offsets are from the start of the device object: every base of the chain
// but enable_shared_from_this is its derived class's primary base, at 0.
//
// Members only the host uses are looked up by name, so the same file compiles
// against header sets that lack some of them; the facts then leave the bytes
// they take undescribed, and check-host says so.
//
// The same file compiled alone against another header set (layout-facts
// headers) yields that header set's facts, to compare with the plug-in's.
// With VORLA_LAYOUT_FRAMEWORK_ONLY it leaves out the plug-in's own classes,
// for header sets the plug-in's sources do not compile against.
#include <boost/date_time/posix_time/ptime.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/provider.h"
#include "framework/qrx_spdevice.h"
#include "framework/ttime.h"
#ifndef VORLA_LAYOUT_FRAMEWORK_ONLY
#include "plugin/megatec_provider.h"
#include "ups_megatec/megatec_device.h"
#include "ups_megatec/megatec_record.h"
#endif

#pragma GCC diagnostic push
// offsetof on classes with virtual operations: defined by both compilers for
// single, non-virtual inheritance, which is all this hierarchy has.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace {

#ifdef VORLA_LAYOUT_FRAMEWORK_ONLY
using ProbedDevice = QRXSPDevice;
using ProbedProvider = QRXSPDeviceProvider;
#else
using ProbedDevice = VORLA_UPS_MEGATEC;
using ProbedProvider = VORLA_UPS_MEGATECProvider;
#endif

// A text built at compile time.
struct Text {
  char c[16384] = {};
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
  // The template argument out of a TypeText() name: after "T = ", up to the
  // closing bracket.
  constexpr Text& PutType(const char* s) {
    std::size_t from = 0;
    while (s[from] != '\0' && !(s[from] == 'T' && s[from + 1] == ' ' && s[from + 2] == '=')) {
      ++from;
    }
    std::size_t to = from;
    while (s[to] != '\0') ++to;
    if (s[from] == '\0') return Put("?");
    from += 4;
    while (to > from && s[to - 1] != ']') --to;
    for (std::size_t i = from; i + 1 < to; ++i) c[n++] = s[i];
    return *this;
  }
  constexpr Text& Member(const char* name, std::size_t offset, std::size_t size,
                         std::size_t align, bool destroy, bool use, const char* type) {
    Put("member ").Put(name).Put(" offset=").Put(offset).Put(" size=").Put(size);
    Put(" align=").Put(align).Put(destroy ? " destroy=yes" : " destroy=no");
    Put(use ? " use=yes type=" : " use=no type=").PutType(type).Put("\n");
    return *this;
  }
};

// The type of a member as the compiler spells it: the text after "T = " in
// the name of this function (both compilers print the template argument with
// typedefs resolved). layout-facts turns it into the facts' type names.
template <typename T>
constexpr const char* TypeText() {
  return __PRETTY_FUNCTION__;
}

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

// A member's facts, when the class has a member of that name. Looked up from
// inside the probe, so protected members are found as the plug-in's code
// finds them.
#define VORLA_LOOKUP(name)                                                                  \
  template <typename T, typename = void>                                                    \
  struct Has_##name {                                                                       \
    static constexpr void Put(Text&, const char*, bool) {}                                  \
  };                                                                                        \
  template <typename T>                                                                     \
  struct Has_##name<T, std::void_t<decltype(&T::name)>> {                                   \
    using M = std::remove_cv_t<decltype(T::name)>;                                          \
    static constexpr void Put(Text& t, const char* label, bool use) {                       \
      t.Member(label, offsetof(T, name), sizeof(M), alignof(M),                             \
               !std::is_trivially_destructible<M>::value, use, TypeText<M>());              \
    }                                                                                       \
  };

// The members of the framework's classes, in declaration order; U marks
// those the plug-in's own code reads or writes, H those only the host uses.
#define VORLA_DEVICE_MEMBERS(U, H)                                                             \
  U(VDeviceInterface, data_id_) U(VDeviceInterface, device_type_)                              \
  U(VDeviceInterface, use_controller_db_)                                                      \
  H(QRXVDevice, bao_settings_) U(QRXVDevice, round_state_) U(QRXVDevice, last_update_)         \
  H(QRXVDevice, host_backend_) H(QRXVDevice, poll_count_) U(QRXVDevice, data_ready_)           \
  U(QRXVDevice, rule_values_) H(QRXVDevice, alerts_) H(QRXVDevice, alert_mutex_)               \
  H(QRXVDevice, alarm_states_) H(QRXVDevice, controller_) H(QRXVDevice, parent_data_id_)       \
  U(QRXVDevice, report_flag_) H(QRXVDevice, enabled_) H(QRXVDevice, reported_values_)          \
  U(QRXVDevice, ao_names_) U(QRXVDevice, ao_values_) H(QRXVDevice, di_names_)                  \
  H(QRXVDevice, do_names_) H(QRXVDevice, ai_names_) U(QRXVDevice, threshold_levels_)           \
  U(QRXVDevice, threshold_values_)                                                             \
  U(QRXSPDevice, command_code_) H(QRXSPDevice, port_state_) U(QRXSPDevice, rx_buffer_)         \
  U(QRXSPDevice, rx_length_) H(QRXSPDevice, port_mutex_) H(QRXSPDevice, tx_count_)             \
  H(QRXSPDevice, state_mutex_) H(QRXSPDevice, rx_count_) U(QRXSPDevice, baud_rate_)            \
  H(QRXSPDevice, stall_rounds_)
// The elements the plug-in destroys inside the containers: each rule_value
// of rule_values_ and each BAOSetting of bao_settings_.
#define VORLA_RULE_MEMBERS(X)                                                                 \
  X(rule_id) X(signal) X(expression) X(value) X(unit) X(message) X(level)
#define VORLA_BAO_MEMBERS(X) X(dead_band) X(last_reported) X(flags)

#define VORLA_LOOKUP_MEMBER(cls, name) VORLA_LOOKUP(name)
#define VORLA_LOOKUP_PLAIN(name) VORLA_LOOKUP(name)

// Derived from the device so that base members are reached the way the
// plug-in's own code reaches them, public or protected.
struct LayoutProbe : ProbedDevice {
  static constexpr Text Facts();
  struct Slots;
  VORLA_DEVICE_MEMBERS(VORLA_LOOKUP_MEMBER, VORLA_LOOKUP_MEMBER)
  VORLA_RULE_MEMBERS(VORLA_LOOKUP_PLAIN)
  VORLA_BAO_MEMBERS(VORLA_LOOKUP_PLAIN)
};

// Classes that append one operation to a table: its slot is the table's length.
struct DeviceTableEnd : QRXSPDevice {
  virtual void VorlaTableEnd() = 0;
};
struct ProviderTableEnd : QRXSPDeviceProvider {
  virtual void VorlaTableEnd() = 0;
};
#ifndef VORLA_LAYOUT_FRAMEWORK_ONLY
struct DriverTableEnd : VORLA_UPS_MEGATEC {
  virtual void VorlaTableEnd() = 0;
};
#define VORLA_DRIVER_TABLE(X) X(driver_end, "vtable VORLA_UPS_MEGATEC", &DriverTableEnd::VorlaTableEnd)
#define VORLA_DRIVER_SLOTS(X) X(run_check, "slot RunCheckThreshold()", &LayoutProbe::RunCheckThreshold)
#else
#define VORLA_DRIVER_TABLE(X)
#define VORLA_DRIVER_SLOTS(X)
#endif

#define VORLA_CLASS(cls) \
  t.Put("class " #cls " size=").Put(sizeof(cls)).Put(" align=").Put(alignof(cls)).Put("\n")

// The dispatch-table entries, in the order of the lines below: every virtual
// operation of the device but its destructor (whose address cannot be
// taken), with its signature as a demangler prints it, the provider's
// create(), and the tables' lengths.
#define VORLA_SLOTS(X)                                                                          \
  X(get_value, "slot Get_Value(unsigned int, std::string const&) const", &LayoutProbe::Get_Value) \
  X(load_string, "slot LoadFromCache(std::string const&)",                                      \
    StringLoad(&LayoutProbe::LoadFromCache))                                                    \
  X(load_raw, "slot LoadFromCache(unsigned char const*, int)",                                  \
    RawLoad(&LayoutProbe::LoadFromCache))                                                       \
  X(data_id, "slot DataId() const", &LayoutProbe::DataId)                                       \
  X(device_type, "slot DeviceType() const", &LayoutProbe::DeviceType)                           \
  X(io_control, "slot DeviceIoControl(int, void const*, int, void*, int, int&)",                \
    &LayoutProbe::DeviceIoControl)                                                              \
  X(round_done, "slot RoundDone()", &LayoutProbe::RoundDone)                                    \
  X(use_db, "slot UseControllerDb()", &LayoutProbe::UseControllerDb)                            \
  X(reset, "slot Reset()", &LayoutProbe::Reset)                                                 \
  X(init_v, "slot InitV(QRXVDevice*, unsigned int, Json::Value const&)", &LayoutProbe::InitV)   \
  X(init, "slot Init(std::weak_ptr<QRXController>, unsigned int, Json::Value const&)",          \
    &LayoutProbe::Init)                                                                         \
  X(init_setting, "slot InitSetting(Json::Value const&)", &LayoutProbe::InitSetting)            \
  X(is_support, "slot IsSupportDevice(std::string const&) const", &LayoutProbe::IsSupportDevice) \
  X(child, "slot GetChildVDevice(unsigned int)", &LayoutProbe::GetChildVDevice)                 \
  X(children, "slot GetAllChildVDevices()", &LayoutProbe::GetAllChildVDevices)                  \
  X(send_sp, "slot SendSP(int, unsigned char const*, unsigned int, bool)", &LayoutProbe::SendSP) \
  X(send_delay, "slot SendDelayData(int)", &LayoutProbe::SendDelayData)                         \
  X(send_do, "slot SendDoData(int, char)", &LayoutProbe::SendDoData)                            \
  X(read_di, "slot ReadDi(int)", &LayoutProbe::ReadDi)                                          \
  X(read_ai, "slot ReadAi(int)", &LayoutProbe::ReadAi)                                          \
  X(sp_value, "slot Get_SP_Value(unsigned int, std::string const&)", &LayoutProbe::Get_SP_Value) \
  X(refresh, "slot RefreshStatus()", &LayoutProbe::RefreshStatus)                               \
  X(process, "slot process(unsigned char*, unsigned int)", &LayoutProbe::process)               \
  X(is_processing, "slot IsProcessing()", &LayoutProbe::IsProcessing)                           \
  X(is_stalled, "slot IsStalled()", &LayoutProbe::IsStalled)                                    \
  X(send_data, "slot SendData(unsigned char const*, unsigned int)", &LayoutProbe::SendData)     \
  X(send_parity, "slot SendParityData(unsigned char const*, unsigned int, EnumParity)",         \
    &LayoutProbe::SendParityData)                                                               \
  X(open_port, "slot OpenPort()", &LayoutProbe::OpenPort)                                       \
  X(close_port, "slot ClosePort()", &LayoutProbe::ClosePort)                                    \
  VORLA_DRIVER_SLOTS(X)                                                                         \
  X(create, "slot QRXSPDeviceProvider::create() const", &ProbedProvider::create)                \
  X(device_end, "vtable QRXSPDevice", &DeviceTableEnd::VorlaTableEnd)                           \
  VORLA_DRIVER_TABLE(X)                                                                         \
  X(provider_end, "vtable QRXSPDeviceProvider", &ProviderTableEnd::VorlaTableEnd)

constexpr Text LayoutProbe::Facts() {
  Text t;
  t.Put("vorla-layout 2\n");
  t.Put("abi pointer=").Put(sizeof(void*)).Put(" mfp=").Put(sizeof(&LayoutProbe::RoundDone));
  t.Put(" long=").Put(sizeof(long)).Put(std::is_signed<char>::value ? " char=signed" : " char=unsigned");
#if defined(_GLIBCXX_USE_CXX11_ABI) && _GLIBCXX_USE_CXX11_ABI
  t.Put(" string=cxx11");
#elif defined(_GLIBCXX_USE_CXX11_ABI)
  t.Put(" string=cow");
#else
  t.Put(" string=other");
#endif
  t.Put(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? " endian=little\n" : " endian=big\n");
#ifdef VORLA_LAYOUT_FRAMEWORK_ONLY
  // Members the framework's classes keep private are not found by name here.
  t.Put("probe framework-only\n");
#endif
  VORLA_CLASS(VDeviceInterface);
  VORLA_CLASS(QRXVDevice);
  VORLA_CLASS(QRXSPDevice);
  VORLA_CLASS(QRXVDevice::BAOSetting);
  VORLA_CLASS(rule_value);
  VORLA_CLASS(ttime);
  VORLA_CLASS(boost::posix_time::ptime);
  VORLA_CLASS(Provider);
  VORLA_CLASS(QRXSPDeviceProvider);
  using Weak = std::enable_shared_from_this<QRXVDevice>;
  t.Put("base QRXVDevice std::enable_shared_from_this<QRXVDevice> size=").Put(sizeof(Weak));
  t.Put(" align=").Put(alignof(Weak)).Put("\n");
#ifndef VORLA_LAYOUT_FRAMEWORK_ONLY
  VORLA_CLASS(VORLA_UPS_MEGATEC_Data_t);
  t.Put("member VORLA_UPS_MEGATEC_Data_t::record_time offset=")
      .Put(offsetof(VORLA_UPS_MEGATEC_Data_t, record_time))
      .Put(" size=")
      .Put(sizeof(VORLA_UPS_MEGATEC_Data_t::record_time))
      .Put(" align=1 destroy=no use=yes type=ttime\n");
#endif
#define VORLA_PUT_USED(cls, name) Has_##name<LayoutProbe>::Put(t, #cls "::" #name, true);
#define VORLA_PUT_HOST(cls, name) Has_##name<LayoutProbe>::Put(t, #cls "::" #name, false);
  VORLA_DEVICE_MEMBERS(VORLA_PUT_USED, VORLA_PUT_HOST)
#define VORLA_PUT_RULE(name) Has_##name<rule_value>::Put(t, "rule_value::" #name, false);
  VORLA_RULE_MEMBERS(VORLA_PUT_RULE)
#define VORLA_PUT_BAO(name) Has_##name<QRXVDevice::BAOSetting>::Put(t, "QRXVDevice::BAOSetting::" #name, false);
  VORLA_BAO_MEMBERS(VORLA_PUT_BAO)
  std::size_t index = 0;
#define VORLA_SLOT_LINE(field, line, pointer) t.Put(line " mfp=").Put(index++).Put("\n");
  VORLA_SLOTS(VORLA_SLOT_LINE)
#undef VORLA_SLOT_LINE
  return t;
}

struct __attribute__((packed)) LayoutProbe::Slots {
#define VORLA_SLOT_FIELD(field, line, pointer) decltype(pointer) field;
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
#define VORLA_SLOT_VALUE(field, line, pointer) pointer,
                                    VORLA_SLOTS(VORLA_SLOT_VALUE)
#undef VORLA_SLOT_VALUE
                                }};

}  // namespace

#pragma GCC diagnostic pop
