// Restoring the record from a cache image.
#include <climits>

#include "tests/support/plugin_fixture.h"

namespace {

// The forty bytes are four of id, seven floats of four bytes each, one status character and seven
// bytes of time. The id has four different bytes, so a wrong byte order would show.
RecordBytes CachedImage() {
  return EncodeRecord(0x01020304u, {231.5f, 0.0f, 229.0f, 42.0f, 49.9f, 13.6f, 27.0f}, '1',
                      RecordBytes{0xD0, 0x07, 1, 2, 3, 4, 5});
}

class CacheRestore : public DeviceTest {};

TEST_F(CacheRestore, FortyBytesRestoreAndCompleteARound) {
  const RecordBytes image = CachedImage();
  EXPECT_EQ(device().LoadFromCache(image.data(), 40), 1);
  EXPECT_TRUE(device().data_ready_);
  ASSERT_EQ(host_.Find("SendSP").size(), 1u);
  // Compared up to byte 33, which is 4 + 28 + 1: everything before the time, since the restore
  // writes a time of its own.
  const RecordBytes sent = host_.Find("SendSP")[0]->bytes;
  EXPECT_EQ(RecordBytes(sent.begin(), sent.begin() + 33),
            RecordBytes(image.begin(), image.begin() + 33))
      << "id, values and status come from the cache";
  const ttime now = get_ttime(device().last_update_);
  EXPECT_EQ(TimeBytes(sent), BytesOf(now)) << "time is the restore's";
  // The history gets the very bytes that were sent, new time included.
  EXPECT_EQ(host_.Find("SaveDeviceHistory")[0]->bytes, sent);
  EXPECT_EQ(out_.Lines(), std::vector<std::string>{"rvSize is 0"});
}

TEST_F(CacheRestore, StringFormMatchesTheRawForm) {
  const RecordBytes image = CachedImage();
  const std::string text(image.begin(), image.end());
  EXPECT_EQ(device().LoadFromCache(text), 1);
  ASSERT_EQ(host_.Find("SendSP").size(), 1u);
  // Read from the device's own record here, not from what was sent, so the string form is checked
  // at its source.
  const RecordBytes restored = Record();
  EXPECT_EQ(RecordBytes(restored.begin(), restored.begin() + 33),
            RecordBytes(image.begin(), image.begin() + 33));
}

class RefusedImage : public DeviceTest, public ::testing::WithParamInterface<int> {};

TEST_P(RefusedImage, LeavesEverythingAsItWas) {
  const int length = GetParam();
  // Sixty-four real bytes back even the longest length tried, and 0xAB would stand out in the
  // zeroed record if part of the block were copied.
  std::vector<unsigned char> block(64, 0xAB);
  EXPECT_EQ(device().LoadFromCache(block.data(), length), 0);
  // A string cannot have a negative length, so those cases use the raw form alone.
  if (length >= 0) {
    EXPECT_EQ(device().LoadFromCache(std::string(block.begin(), block.begin() + length)), 0);
  }
  EXPECT_EQ(Record(), RecordBytes(40, 0));
  EXPECT_FALSE(device().data_ready_);
  EXPECT_TRUE(host_.calls.empty());
  EXPECT_TRUE(out_.Take().empty());
}

INSTANTIATE_TEST_SUITE_P(Cache, RefusedImage, ::testing::Values(0, 1, 39, 41, 64, -1, -40, INT_MIN),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Widened before negating, because -INT_MIN does not fit an int. The
                           // sign becomes "Minus" as gtest allows none in a name.
                           const long long length = info.param;
                           return length < 0 ? "Minus" + std::to_string(-length)
                                             : "Length" + std::to_string(length);
                         });

TEST_F(CacheRestore, RestoredIdReplacesTheSettingsOne) {
  device().data_id_ = 7;
  // The settings are applied first, so the image has an id to overwrite.
  device().InitSetting(Json::Value(Json::objectValue));
  const RecordBytes image = CachedImage();
  ASSERT_EQ(device().LoadFromCache(image.data(), 40), 1);
  EXPECT_EQ(Field<std::uint32_t>(0), 0x01020304u);
}

TEST_F(CacheRestore, StringLongerThanIntMaxIsRefused) {
  if (sizeof(std::size_t) <= 4) GTEST_SKIP() << "no room for such a string on this target";
  // 2^32 + 40 bytes would narrow to exactly 40.
  std::string huge;
  try {
    // The low 32 bits of this length are 40, so a length cut to int before the check would pass as
    // a valid image.
    huge.assign(static_cast<std::size_t>((std::uint64_t{1} << 32) + 40), '\0');
  } catch (const std::bad_alloc&) {
    GTEST_SKIP() << "not enough memory for the test string";
  }
  EXPECT_EQ(device().LoadFromCache(huge), 0);
  EXPECT_EQ(Record(), RecordBytes(40, 0));
  EXPECT_TRUE(host_.calls.empty());
}

}  // namespace
