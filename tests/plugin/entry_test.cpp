// Discovery, creation, the interface defaults and deletion, as the host sees
// them through the loaded plug-in.
#include <dlfcn.h>

#include "tests/support/plugin_fixture.h"

namespace {

TEST(Entry, EachCallOfGetProvidersMakesOneNewProvider) {
  // get_providers() gives the plug-in's entry function, and the second pair of parentheses calls
  // it.
  auto first = SharedPlugin().get_providers()();
  auto second = SharedPlugin().get_providers()();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0].get(), second[0].get());
  // A count of one means the returned vector holds the only reference, so clearing it below really
  // destroys this provider.
  EXPECT_EQ(first[0].use_count(), 1);
  EXPECT_NE(dynamic_cast<QRXSPDeviceProvider*>(first[0].get()), nullptr);

  // The weak pointer watches the second provider without keeping it alive, so an expiry after
  // first.clear() would show that the two share a lifetime.
  std::weak_ptr<Provider> survivor = second[0];
  first.clear();
  ASSERT_FALSE(survivor.expired());
  std::unique_ptr<QRXVDevice> device(static_cast<QRXSPDeviceProvider&>(*second[0]).create());
  EXPECT_EQ(device->DeviceType(), "vorla_ups_megatec");
}

TEST(Entry, GetProvidersIsExportedUnmangled) {
  SharedPlugin();
  // RTLD_NOLOAD gives a handle only for a library that is already in the process, which is why
  // SharedPlugin() has to run first. The handle adds a reference, and dlclose below gives it back.
  void* handle = dlopen(PluginPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr) << dlerror();
  EXPECT_NE(dlsym(handle, "get_providers"), nullptr);
  dlclose(handle);
}

TEST(Entry, CreateMakesIndependentDevices) {
  // Declared before the devices, so it is destroyed after them: whatever it holds outlives both.
  std::vector<std::shared_ptr<Provider>> keep;
  auto provider = SharedPlugin().FirstSerialProvider(keep);
  std::unique_ptr<QRXVDevice> a(provider->create());
  std::unique_ptr<QRXVDevice> b(provider->create());
  ASSERT_NE(a.get(), b.get());
  // Different values in the two objects, with one deleted before the other is read, would expose
  // state shared between devices.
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
  EXPECT_EQ(device().baud_rate_, 2400);
  EXPECT_EQ(device().rx_length_, 0);
  EXPECT_EQ(ups().b_mode_, 1);
  EXPECT_TRUE(ups().alarm_ids_.empty());
  EXPECT_TRUE(ups().signal_names_.empty());
  EXPECT_EQ(Record(), RecordBytes(40, 0)) << "utility_fail is the byte 0, not '0'";
  // The three bytes are "Q1" and a carriage return.
  const unsigned char q1[] = {0x51, 0x31, 0x0D};
  EXPECT_EQ(0, std::memcmp(ups().status_command_, q1, 3));
  // Creating a device must not call the host at all.
  EXPECT_TRUE(host_.calls.empty());
}

TEST_F(FreshDevice, HasNoChildren) {
  for (unsigned id : {0u, 1u, 0xFFFFFFFFu}) EXPECT_EQ(device().GetChildVDevice(id), nullptr);
  EXPECT_TRUE(device().GetAllChildVDevices().empty());
}

TEST_F(FreshDevice, ValueQueryBeforeAnyDataSaysNotReady) {
  try {
    device().Get_Value(0, "");
    FAIL() << "Get_Value returned";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "数据未就绪");
  }
}

TEST_F(FreshDevice, DeviceIoControlIsTheHostsVersion) {
  host_.io_control_result = 42;
  // An arbitrary value that must come back untouched, which shows that the call did not write its
  // output argument.
  int returned = 17;
  char out[4] = {};
  EXPECT_EQ(device().DeviceIoControl(3, nullptr, 0, out, 4, returned), 42);
  EXPECT_EQ(returned, 17);
  EXPECT_EQ(host_.Ops(), std::vector<std::string>{"DeviceIoControl"});
}

// A device class of the host's own that keeps every interface default.
class DefaultsOnly : public VDeviceInterface {
 public:
  // An override hides the base's other overloads of the same name, so the using-declaration below
  // brings them back into view.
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
      // Only id 5 comes with a name, so the loop covers calls with and without one, and both must
      // throw the same message.
      d.Get_Value(id, id == 5 ? "input_voltage" : "");
      FAIL();
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "数据未就绪");
    }
  }
}

}  // namespace
