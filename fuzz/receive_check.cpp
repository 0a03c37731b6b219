// A case is a list of steps, each a selector byte and its operands; operands
// cut short by the end of the input read as zero bytes.
//
//   selector % 10   step
//   0, 1, 2         chunk: length byte n (0xff: a little-endian 16-bit length
//                   follows instead), then up to n bytes of line data
//   3               run: a fill byte, a 16-bit length, that many fill bytes
//   4               RefreshStatus
//   5               LoadFromCache of the next 40 bytes
//   6               LoadFromCache(string) of a length byte's worth of bytes
//   7               LoadFromCache with a negative length (-1 - next byte)
//   8               the host writes command_code_: odd byte 10, else the
//                   byte as a signed value
//   9               the host resets the exchange
#include "fuzz/receive_check.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/ttime.h"
#include "fuzz/fuzz_host.h"
#include "ups_megatec/megatec_device.h"

namespace {

constexpr const char* kCheck = "receive";
constexpr std::size_t kRecordSize = 40;
constexpr std::size_t kBufferLimit = 4096;
constexpr int kTypeCode = 5035;
constexpr int kPollCode = 10;
constexpr std::size_t kTimeOffset = 33;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Done() const { return pos_ >= size_; }
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::size_t Le16() {
    const std::size_t low = Byte();
    return low | (std::size_t{Byte()} << 8);
  }
  // At most n bytes: a chunk is as long as what is left of the input.
  Bytes Upto(std::size_t n) {
    const std::size_t take = n < size_ - pos_ ? n : size_ - pos_;
    Bytes bytes(data_ + pos_, data_ + pos_ + take);
    pos_ += take;
    return bytes;
  }
  // Exactly n bytes, zero-padded.
  Bytes Exactly(std::size_t n) {
    Bytes bytes = Upto(n);
    bytes.resize(n, 0);
    return bytes;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Bytes 4..32 of the record, as the status reply held before its carriage
// return converts: the text leaves out the first and last byte held, single
// spaces part eight fields, seven numbers then the first status byte.
// False when no poll round may follow.
bool DecodeReply(const std::string& held, Bytes& fields_out) {
  if (held.size() < 2) return false;
  const std::string text = held.substr(1, held.size() - 2);
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (fields.size() < 8) return false;
  fields_out.assign(29, 0);
  for (std::size_t k = 0; k < 7; ++k) {
    const float value = k == 3 ? static_cast<float>(std::atoi(fields[k].c_str()))
                               : static_cast<float>(std::atof(fields[k].c_str()));
    std::memcpy(fields_out.data() + 4 * k, &value, sizeof value);
  }
  fields_out[28] = fields[7].empty() ? 0 : static_cast<std::uint8_t>(fields[7][0]);
  return true;
}

class ReceiveCase {
 public:
  ReceiveCase() : owner_(CreateFuzzDevice()) { owner_->SetHostBackend(&host_); }

  void Run(Reader& in) {
    while (!in.Done()) {
      const std::uint8_t selector = in.Byte();
      host_.calls.clear();
      const Bytes before = RecordNow();
      switch (selector % 10) {
        case 0:
        case 1:
        case 2: {
          std::size_t n = in.Byte();
          if (n == 0xff) n = in.Le16();
          Chunk(in.Upto(n), before);
          break;
        }
        case 3: {
          const std::uint8_t fill = in.Byte();
          Chunk(Bytes(in.Le16(), fill), before);
          break;
        }
        case 4:
          Poll(before);
          break;
        case 5:
          Restore(in.Exactly(kRecordSize), before);
          break;
        case 6: {
          const Bytes image = in.Exactly(in.Byte());
          const std::string text(image.begin(), image.end());
          const int result = device().LoadFromCache(text);
          if (image.size() == kRecordSize) {
            FUZZ_REQUIRE(kCheck, result == 1);
            Restored(image, before);
          } else {
            Refused(result, before);
          }
          break;
        }
        case 7: {
          const Bytes image(kRecordSize, 0xa5);
          Refused(device().LoadFromCache(image.data(), -1 - static_cast<int>(in.Byte())), before);
          break;
        }
        case 8: {
          const std::uint8_t code = in.Byte();
          ups().command_code_ = (code & 1) != 0 ? kPollCode : static_cast<std::int8_t>(code);
          break;
        }
        case 9:
          device().Reset();
          held_.clear();
          FUZZ_REQUIRE(kCheck, host_.calls.size() == 1 && host_.calls[0].op == FuzzCall::kReset);
          FUZZ_REQUIRE(kCheck, RecordNow() == before);
          break;
      }
      CheckBuffer();
    }
  }

 private:
  QRXSPDevice& device() { return static_cast<QRXSPDevice&>(*owner_); }
  VORLA_UPS_MEGATEC& ups() { return static_cast<VORLA_UPS_MEGATEC&>(device()); }

  Bytes RecordNow() {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&ups().record_);
    return Bytes(bytes, bytes + kRecordSize);
  }

  void CheckBuffer() {
    const std::int32_t length = device().rx_length_;
    FUZZ_REQUIRE(kCheck, length >= 0 && static_cast<std::size_t>(length) <= kBufferLimit);
    FUZZ_REQUIRE(kCheck, static_cast<std::size_t>(length) == held_.size());
    FUZZ_REQUIRE(kCheck, std::memcmp(device().rx_buffer_, held_.data(), held_.size()) == 0);
  }

  void Chunk(Bytes chunk, const Bytes& before) {
    const bool polling = ups().command_code_ == kPollCode;
    const int result = device().process(chunk.data(), static_cast<unsigned int>(chunk.size()));
    const Bytes after = RecordNow();

    if (held_.size() + chunk.size() > kBufferLimit) {
      // Refused whole; the host's reset empties the buffer.
      FUZZ_REQUIRE(kCheck, result == 0);
      FUZZ_REQUIRE(kCheck, host_.calls.size() == 1 && host_.calls[0].op == FuzzCall::kReset);
      FUZZ_REQUIRE(kCheck, after == before);
      held_.clear();
      return;
    }
    const auto cr = std::find(chunk.begin(), chunk.end(), 0x0d);
    held_.append(chunk.begin(), cr);
    if (cr == chunk.end()) {
      FUZZ_REQUIRE(kCheck, result == 1);
      FUZZ_REQUIRE(kCheck, host_.calls.empty());
      FUZZ_REQUIRE(kCheck, after == before);
      return;
    }
    Bytes fields;
    const bool converted = polling && DecodeReply(held_, fields);
    held_.clear();
    if (!converted) {
      FUZZ_REQUIRE(kCheck, result == 1);
      FUZZ_REQUIRE(kCheck, host_.calls.empty());
      FUZZ_REQUIRE(kCheck, after == before);
      return;
    }
    FUZZ_REQUIRE(kCheck, result == 0);
    FUZZ_REQUIRE(kCheck, std::equal(after.begin(), after.begin() + 4, before.begin()));
    FUZZ_REQUIRE(kCheck, std::equal(fields.begin(), fields.end(), after.begin() + 4));
    CheckRound(after);
  }

  void Poll(const Bytes& before) {
    FUZZ_REQUIRE(kCheck, device().RefreshStatus() == 1);
    FUZZ_REQUIRE(kCheck, ups().command_code_ == kPollCode);
    FUZZ_REQUIRE(kCheck, host_.calls.size() == 2);
    FUZZ_REQUIRE(kCheck, host_.calls[0].op == FuzzCall::kRefreshStatus);
    FUZZ_REQUIRE(kCheck, host_.calls[1].op == FuzzCall::kSendData);
    FUZZ_REQUIRE(kCheck, host_.calls[1].bytes == (Bytes{'Q', '1', '\r'}));
    FUZZ_REQUIRE(kCheck, RecordNow() == before);
  }

  void Restore(const Bytes& image, const Bytes& before) {
    FUZZ_REQUIRE(kCheck, device().LoadFromCache(image.data(), static_cast<int>(image.size())) == 1);
    Restored(image, before);
  }

  void Restored(const Bytes& image, const Bytes&) {
    const Bytes after = RecordNow();
    FUZZ_REQUIRE(kCheck, std::equal(image.begin(), image.begin() + kTimeOffset, after.begin()));
    CheckRound(after);
    held_.clear();
  }

  void Refused(int result, const Bytes& before) {
    FUZZ_REQUIRE(kCheck, result == 0);
    FUZZ_REQUIRE(kCheck, host_.calls.empty());
    FUZZ_REQUIRE(kCheck, RecordNow() == before);
  }

  // One completed poll round: stamped with the round's time, published once
  // and stored once, both with exactly the record's bytes, publication first.
  void CheckRound(const Bytes& record) {
    FUZZ_REQUIRE(kCheck, ups().data_ready_);
    const ttime stamp = get_ttime(ups().last_update_);
    FUZZ_REQUIRE(kCheck, std::equal(stamp.bytes, stamp.bytes + 7, record.begin() + kTimeOffset));
    FUZZ_REQUIRE(kCheck, host_.Count(FuzzCall::kSendSP) == 1);
    FUZZ_REQUIRE(kCheck, host_.Count(FuzzCall::kSaveDeviceHistory) == 1);
    FUZZ_REQUIRE(kCheck, host_.Count(FuzzCall::kReset) == 1);
    const FuzzCall* published = host_.First(FuzzCall::kSendSP);
    const FuzzCall* stored = host_.First(FuzzCall::kSaveDeviceHistory);
    FUZZ_REQUIRE(kCheck, published->type_code == kTypeCode && !published->urgent);
    FUZZ_REQUIRE(kCheck, published->bytes == record);
    FUZZ_REQUIRE(kCheck, stored->bytes == record);
    FUZZ_REQUIRE(kCheck, published < stored);
    FUZZ_REQUIRE(kCheck, device().rx_length_ == 0);
  }

  FuzzHost host_;
  std::unique_ptr<QRXVDevice> owner_;
  std::string held_;
};

}  // namespace

int RunReceiveCase(const std::uint8_t* data, std::size_t size) {
  QuietCout quiet;
  Reader in(data, size);
  ReceiveCase one;
  one.Run(in);
  return 0;
}
