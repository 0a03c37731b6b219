// Discovery, creation, the interface defaults and deletion, as the host sees
// them through the loaded plug-in.
#include <dlfcn.h>

#include <boost/shared_ptr.hpp>

#include "tests/support/plugin_fixture.h"

namespace {

// A use_count of 1 shows that the plug-in keeps no reference of its own to a provider it has
// handed out.
TEST(Entry, EachCallOfGetProvidersMakesOneNewProvider) {
  auto first = SharedPlugin().get_providers()();
  auto second = SharedPlugin().get_providers()();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0].get(), second[0].get());
  EXPECT_EQ(first[0].use_count(), 1);
  EXPECT_NE(dynamic_cast<QRXSPDeviceProvider*>(first[0].get()), nullptr);

  std::weak_ptr<Provider> survivor = second[0];
  first.clear();
  ASSERT_FALSE(survivor.expired());
  // create() returns a raw pointer that the caller owns. Deleting it as a QRXVDevice works because
  // that destructor is virtual.
  std::unique_ptr<QRXVDevice> device(static_cast<QRXSPDeviceProvider&>(*second[0]).create());
  EXPECT_EQ(device->DeviceType(), "vorla_ups_megatec");
}

TEST(Entry, GetProvidersIsExportedUnmangled) {
  SharedPlugin();
  // RTLD_NOLOAD gives a handle only when the library is already resident, so SharedPlugin() has to
  // run first. The handle counts as one more reference, which dlclose drops again.
  void* handle = dlopen(PluginPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr) << dlerror();
  // dlsym matches the exact symbol string, so a C++-mangled export would come back as null.
  EXPECT_NE(dlsym(handle, "get_providers"), nullptr);
  dlclose(handle);
}

TEST(Entry, CreateMakesIndependentDevices) {
  std::vector<std::shared_ptr<Provider>> keep;
  auto provider = SharedPlugin().FirstSerialProvider(keep);
  std::unique_ptr<QRXVDevice> a(provider->create());
  std::unique_ptr<QRXVDevice> b(provider->create());
  ASSERT_NE(a.get(), b.get());
  // Different ids, then the end of a: reading 22 from b shows that neither the other write nor the
  // other destructor reached it.
  a->data_id_ = 11;
  b->data_id_ = 22;
  a.reset();
  EXPECT_EQ(b->DataId(), 22u);
  EXPECT_EQ(b->DeviceType(), "vorla_ups_megatec");
}

class FreshDevice : public DeviceTest {};

TEST_F(FreshDevice, StartsAsTheDriverDefines) {
  EXPECT_EQ(device().DeviceType(), "vorla_ups_megatec");
  EXPECT_FALSE(device().data_ready_);
  // The SDK header starts this field at 115200, so under that header 2400 must come from the
  // driver.
  EXPECT_EQ(device().baud_rate_, 2400);
  EXPECT_EQ(device().rx_length_, 0);
  EXPECT_EQ(ups().b_mode_, 1);
  EXPECT_TRUE(ups().alarm_ids_.empty());
  EXPECT_TRUE(ups().signal_names_.empty());
  EXPECT_EQ(Record(), RecordBytes(40, 0)) << "utility_fail is the byte 0, not '0'";
  const unsigned char q1[] = {0x51, 0x31, 0x0D};
  EXPECT_EQ(0, std::memcmp(ups().status_command_, q1, 3));
  EXPECT_TRUE(host_.calls.empty());
}

TEST_F(FreshDevice, HasNoChildren) {
  for (unsigned id : {0u, 1u, 0xFFFFFFFFu}) EXPECT_EQ(device().GetChildVDevice(id), nullptr);
  EXPECT_TRUE(device().GetAllChildVDevices().empty());
}

TEST_F(FreshDevice, ValueQueryBeforeAnyDataSaysNotReady) {
  try {
    device().Get_Value(0, "");
    // FAIL() leaves the test at once, and an exception of another type would pass the catch below
    // and fail the test too.
    FAIL() << "Get_Value returned";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "数据未就绪");
  }
}

TEST_F(FreshDevice, DeviceIoControlIsTheHostsVersion) {
  // 42 differs from the interface default of -2, so the result shows which version answered.
  host_.io_control_result = 42;
  int returned = 17;
  char out[4] = {};
  EXPECT_EQ(device().DeviceIoControl(3, nullptr, 0, out, 4, returned), 42);
  EXPECT_EQ(returned, 17);
  EXPECT_EQ(host_.Ops(), std::vector<std::string>{"DeviceIoControl"});
}

// A device class of the host's own that keeps every interface default.
class DefaultsOnly : public VDeviceInterface {
 public:
  // Overriding this overload hides the string one, which the using-declaration brings back.
  int LoadFromCache(const unsigned char*, int) override { return 0; }
  using VDeviceInterface::LoadFromCache;
};

TEST(InterfaceDefaults, AnswerAsDeclared) {
  DefaultsOnly d;
  int returned = -99;
  EXPECT_EQ(d.DeviceIoControl(1, "x", 1, nullptr, 0, returned), -2);
  EXPECT_EQ(returned, -99);
  for (unsigned id : {0u, 5u, 0xFFFFFFFFu}) {
    try {
      d.Get_Value(id, id == 5 ? "input_voltage" : "");
      FAIL();
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "数据未就绪");
    }
  }
}

// Never touches the pointer, so it also works for a type that is only declared. The int behind
// count must outlive the last shared_ptr copy.
struct CountingDeleter {
  int* count;
  void operator()(QRXVDevice::pi_alert_*) const { ++*count; }
};

TEST(Deletion, ThroughAHostPointerReleasesEveryPartOnce) {
  int released = 0;
  std::weak_ptr<QRXVDevice> watch;
  {
    std::shared_ptr<QRXVDevice> held(CreateDevice().release());
    // A boost::shared_ptr built from a null pointer and a deleter still owns a control block, and
    // runs the deleter once when its last copy goes.
    held->alerts_.push_back(boost::shared_ptr<QRXVDevice::pi_alert_>(
        static_cast<QRXVDevice::pi_alert_*>(nullptr), CountingDeleter{&released}));
    // Strings of 100 characters do not fit inline, so the destructors have heap memory to free.
    held->ao_names_.assign(3, std::string(100, 'n'));
    auto& ups = static_cast<VORLA_UPS_MEGATEC&>(static_cast<QRXSPDevice&>(*held));
    ups.alarm_ids_["k"] = std::string(100, 'a');
    ups.signal_names_["k"] = std::string(100, 's');
    watch = held->weak_from_this();
    ASSERT_FALSE(watch.expired()) << "the host can hold a device by shared_ptr";
  }
  EXPECT_TRUE(watch.expired());
  // 0 would mean that alerts_ was not destroyed.
  EXPECT_EQ(released, 1);
}

}  // namespace
