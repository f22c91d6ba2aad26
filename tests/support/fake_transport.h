// A data endpoint whose requests end as a test scripts them, for what a device cannot be made to
// do on demand: refuse a request, fail one, deliver a short one, or let a wait run out. It keeps
// count of how the reader treats its requests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "orvex.h"
#include "usb/transport.h"

namespace orvex::testing {

// How the n-th request handed to BeginTransfer ends. Requests with no outcome stay pending
// until the endpoint is aborted. A request of a single packet is the library's look at the
// endpoint while no reader runs (does the device hold samples? the answer to a FIFO clear): it
// is not numbered, and ends at once with a zero-length packet (the device holds nothing).
struct Outcome {
  enum class Kind {
    Deliver,  // ends at once with `bytes` bytes of records
    Fail,     // ends at once, unsuccessfully
    Expire,   // stays pending, and every wait for it runs out at once
    Refuse,   // BeginTransfer refuses it
  };
  Kind kind = Kind::Deliver;
  int bytes = 0;
};

// The code of record `i` of request `request`: distinct and small enough for 24 bits.
inline std::int32_t FakeCode(int request, int i) { return request * 1000 + i; }

struct FakeLedger {
  std::mutex mutex;
  std::map<int, Outcome> script;
  int begun = 0;                  // BeginTransfer calls
  int accepted = 0;               // of them, queued
  int finished = 0;               // FinishTransfer calls on a queued request
  int cancelledByFinish = 0;      // of them, still pending: cancelled there
  int queuedWhileBusy = 0;        // BeginTransfer on a record with a request outstanding
  int releasedWhileBusy = 0;      // completion records destroyed with a request outstanding
  int aborts = 0;
  int transferSizeHint = 0;
  std::set<int> beginLengths;
};

class FakeDataEndpoint final : public usb::UsbEndpoint {
 public:
  explicit FakeDataEndpoint(std::shared_ptr<FakeLedger> ledger);

  bool Transfer(std::uint8_t* buffer, int& length) override;
  std::unique_ptr<usb::TransferRecord> NewTransferRecord() override;
  usb::TransferContext BeginTransfer(std::uint8_t* buffer, int length, usb::TransferRecord& record) override;
  bool WaitTransfer(usb::TransferRecord& record, int ms) override;
  bool FinishTransfer(std::uint8_t* buffer, int& length, usb::TransferRecord& record,
                      usb::TransferContext context) override;
  void SetTransferSize(int size) override;
  void Abort() override;

  class Record;

 private:
  std::shared_ptr<FakeLedger> ledger_;
  std::condition_variable ended_;
  std::set<Record*> records_;
  friend class Record;
};

// While it lives, the device source is fake devices: every index from 0 to 127 counts as
// attached, and OpenDevice opens it to a device whose data endpoint is a FakeDataEndpoint on
// `ledger` (its command and control endpoints accept everything). Close the indexes it opened
// before it goes; then the bus or the virtual devices are the source again.
class FakeDeviceSource {
 public:
  explicit FakeDeviceSource(std::shared_ptr<FakeLedger> ledger);
  ~FakeDeviceSource();
  FakeDeviceSource(const FakeDeviceSource&) = delete;
  FakeDeviceSource& operator=(const FakeDeviceSource&) = delete;
};

// A test whose index `index_` is open on a fake device with the script of `ledger_`.
class FakeIndexTest : public ::testing::Test {
 protected:
  explicit FakeIndexTest(std::int32_t index) : index_(index) {}
  void SetUp() override {
    CloseDevice(index_);
    ASSERT_EQ(OpenDevice(index_), ORVEX_OK);
  }
  void TearDown() override { CloseDevice(index_); }

  const std::int32_t index_;
  std::shared_ptr<FakeLedger> ledger_ = std::make_shared<FakeLedger>();
  FakeDeviceSource source_{ledger_};
};

}  // namespace orvex::testing
