// Deleting a device through the host's pointer releases every part once, the
// host's own members included. It reaches into a host member by the name
// framework/ gives it, so it is built against those headers only.
#include <boost/shared_ptr.hpp>

#include "tests/support/plugin_fixture.h"

namespace {

struct CountingDeleter {
  int* count;
  void operator()(QRXVDevice::pi_alert_*) const { ++*count; }
};

TEST(Deletion, ThroughAHostPointerReleasesEveryPartOnce) {
  int released = 0;
  std::weak_ptr<QRXVDevice> watch;
  {
    std::shared_ptr<QRXVDevice> held(CreateDevice().release());
    held->alerts_.push_back(boost::shared_ptr<QRXVDevice::pi_alert_>(
        static_cast<QRXVDevice::pi_alert_*>(nullptr), CountingDeleter{&released}));
    held->ao_names_.assign(3, std::string(100, 'n'));
    auto& ups = static_cast<VORLA_UPS_MEGATEC&>(static_cast<QRXSPDevice&>(*held));
    ups.alarm_ids_["k"] = std::string(100, 'a');
    ups.signal_names_["k"] = std::string(100, 's');
    watch = held->weak_from_this();
    ASSERT_FALSE(watch.expired()) << "the host can hold a device by shared_ptr";
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(released, 1);
}

}  // namespace
