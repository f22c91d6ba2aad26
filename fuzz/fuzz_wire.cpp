// Every parser of the network streams' wire format over hostile input: messages of up to five
// frames (binary headers, JSON, payloads), a request, an endpoint text. Whatever parses is fed
// to the repair order, which must hand out every sequence at most once, in order, and hold no
// more than it was given. Nothing may crash, read out of bounds or leak.
//
// Input: up to 16 messages, each a frame count byte (1 to 5) and frames of a little-endian u16
// length and their bytes; what is left is the text of a request and an endpoint.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "block_order.h"
#include "endpoint.h"
#include "wire.h"
#include "wire_json.h"

namespace {

using namespace orvex::net;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_wire: %s\n", what);
  std::abort();
}

void ParseJsonOf(const Message& message) {
  std::string version;
  Description description;
  Hello hello;
  RepairDone done;
  ErrorAnswer error;
  switch (message.kind) {
    case Kind::kDescription:
      if (ParseDescription(message.json, description, version) == Problem::kNone &&
          (description.channels.empty() || description.calibration.gain.size() != description.channels.size())) {
        Fail("a description was taken whose columns do not agree");
      }
      break;
    case Kind::kHello:
      (void)ParseHello(message.json, hello, version);
      break;
    case Kind::kRepairDone:
      if (ParseRepairDone(message.json, done) == Problem::kNone && done.sent + done.gone + done.unknown != done.count) {
        Fail("a repair answer was taken that does not add up");
      }
      break;
    case Kind::kError:
      (void)ParseError(message.json, error);
      break;
    default:
      break;
  }
}

// The input, consumed from the front; what runs out reads as empty.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t Left() const { return size_ - at_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::vector<std::uint8_t> Take(std::size_t count) {
    count = std::min(count, Left());
    std::vector<std::uint8_t> bytes(data_ + at_, data_ + at_ + count);
    at_ += count;
    return bytes;
  }
  std::string Rest() { return std::string(reinterpret_cast<const char*>(data_) + at_, Left()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  BlockOrder order(std::chrono::milliseconds(100), 1 << 20);
  const SteadyTime start{};
  std::uint64_t handedOut = 0;
  std::optional<std::uint64_t> lastSequence;
  for (int step = 0; step < 16 && input.Left() > 0; ++step) {
    const int frameCount = 1 + input.Byte() % 5;
    std::vector<std::vector<std::uint8_t>> frames;
    for (int f = 0; f < frameCount; ++f) {
      const std::size_t length = input.Byte() | std::size_t{input.Byte()} << 8;
      frames.push_back(input.Take(length));
    }
    std::vector<Bytes> views;
    for (const auto& frame : frames) views.emplace_back(frame.data(), frame.size());
    Message message;
    const Problem problem = ParseMessage(views, message);
    const auto now = start + std::chrono::milliseconds(step * 40);
    if (problem == Problem::kNone) {
      ParseJsonOf(message);
      if (message.kind == Kind::kBlock) {
        if (!message.block.gone && message.samples.size() != message.block.SampleBytes()) Fail("samples of the wrong size taken");
        if (message.block.gone) {
          order.Gone(message.block);
        } else {
          order.Block(message.block, zmq::message_t(message.samples.data(), message.samples.size()), now);
        }
      } else if (message.kind == Kind::kEnd) {
        order.End(message.end, message.reason, now);
      }
    }
    (void)order.Asks(now);
    while (std::optional<OrderedItem> item = order.Pop(now)) {
      if (item->type == OrderedItem::Type::kBlock) {
        if (lastSequence && item->header.sequence <= *lastSequence) Fail("a block handed out twice or out of order");
        lastSequence = item->header.sequence;
        ++handedOut;
      } else if (item->type == OrderedItem::Type::kNewStream) {
        lastSequence.reset();
      }
    }
    if (order.HeldBytes() > (1u << 20) + 4096 * 5) Fail("the order holds more than its limit and one message");
  }
  const std::string text = input.Rest();
  Request request;
  (void)ParseRequest(text, request);
  std::string problem;
  (void)ParseEndpoint(text, problem);
  (void)IsLoopback(text);
  (void)handedOut;
  return 0;
}
