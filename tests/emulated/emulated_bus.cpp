/*
 * Plays USB devices to libusb without hardware: umockdev redirects the usbfs ioctls of a fake
 * device node to the handlers below, which pass them to a firmware model. A submitted command or
 * control request runs at once and joins the reapable list, while a data read waits in a queue
 * until the model has bytes for it, the host discards it or the device is unplugged. Reaps then
 * hand finished requests back in order. The two lists are used without a lock by the ioctl handler
 * and its timer, whereas the model and the read lengths sit behind mutexes. The bus object owns
 * the testbed and plugs devices in and out.
 */
#include "emulated_bus.h"

#include <errno.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/prctl.h>
#include <umockdev.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol.h"

namespace orvex::emulated {
namespace {

// Bit 7 of an endpoint address gives the direction: 0x02 carries data from the host, 0x86 is
// endpoint 6 towards the host.
constexpr std::uint8_t kCommandEndpoint = 0x02;
constexpr std::uint8_t kDataEndpoint = 0x86;
// In usbfs the buffer of a control request starts with the 8-byte setup packet, and the data
// follows it.
constexpr std::size_t kSetupBytes = 8;
constexpr unsigned kHeldReapMs = 1;

// For setup steps a test cannot go on without. The error may be null, hence the fallback text.
[[noreturn]] void Fail(const char* what, GError* error) {
  std::fprintf(stderr, "emulated USB: %s: %s\n", what, error != nullptr ? error->message : "failed");
  std::abort();
}

// USB descriptors are little-endian: 0x04B4 is appended as B4 04.
void PutLe16(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Device, configuration, interface 0 (vendor class) and the two bulk endpoints of 512 bytes.
std::string DescriptorHex(std::uint16_t vendorId, std::uint16_t productId) {
  std::vector<std::uint8_t> bytes = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
  PutLe16(bytes, vendorId);
  PutLe16(bytes, productId);
  bytes.insert(bytes.end(), {0x00, 0x01, 0, 0, 0, 1});
  // The 32 is the total length of this descriptor and those after it, 9 + 9 + 7 + 7. It must
  // change with any endpoint added below, as must the endpoint count of 2 in the interface
  // descriptor.
  bytes.insert(bytes.end(), {9, 2, 32, 0, 1, 1, 0, 0x80, 50});
  bytes.insert(bytes.end(), {9, 4, 0, 0, 2, 0xFF, 0, 0, 0});
  bytes.insert(bytes.end(), {7, 5, kCommandEndpoint, 2, 0x00, 0x02, 0});
  bytes.insert(bytes.end(), {7, 5, kDataEndpoint, 2, 0x00, 0x02, 0});
  std::string hex;
  // Two hex digits and the terminator.
  char digits[3];
  for (std::uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    hex += digits;
  }
  return hex;
}

struct DeviceNames {
  std::string sysPath;  // below /sys
  std::string node;     // below /dev
};

// The one place that ties a device number to its paths. Number 1 gives port 1-1 and node
// bus/usb/001/002, since the node counts one higher. Plugging, events and removal all come back
// here and so agree on the names.
DeviceNames NamesOf(int number) {
  char sysPath[96];
  char node[32];
  std::snprintf(sysPath, sizeof sysPath, "/devices/pci0000:00/0000:00:14.0/usb1/1-%d", number);
  std::snprintf(node, sizeof node, "bus/usb/001/%03d", number + 1);
  return {sysPath, node};
}

void AddDeviceRecord(UMockdevTestbed* testbed, int number, std::uint16_t vendorId, std::uint16_t productId) {
  const DeviceNames names = NamesOf(number);
  char record[1024];
  // umockdev's text format: P is the sysfs path, N the node, E a udev property, A a text attribute
  // and H a binary attribute in hex. On bus 1 the minor is the device number less one, so the node
  // 002 of number 1 has minor 1.
  std::snprintf(record, sizeof record,
                "P: %s\nN: %s\nE: DEVNAME=/dev/%s\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\n"
                "E: BUSNUM=001\nE: DEVNUM=%03d\nE: MAJOR=189\nE: MINOR=%d\n"
                "A: busnum=1\nA: devnum=%d\nA: idVendor=%04x\nA: idProduct=%04x\nA: speed=480\n"
                "A: dev=189:%d\nH: descriptors=%s\n",
                names.sysPath.c_str(), names.node.c_str(), names.node.c_str(), number + 1, number, number + 1,
                vendorId, productId, number, DescriptorHex(vendorId, productId).c_str());
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed, record, &error)) Fail("adding a device", error);
  const std::string sysfs = "/sys" + names.sysPath;
  // Marks configuration 1 as active, the value the configuration descriptor gives.
  umockdev_testbed_set_attribute(testbed, sysfs.c_str(), "bConfigurationValue", "1\n");
}

// Valid only for data that was resolved to the full size of a usbdevfs_urb.
usbdevfs_urb& UrbOf(UMockdevIoctlData* data) { return *reinterpret_cast<usbdevfs_urb*>(data->data); }

}  // namespace

EmulatedDevice::EmulatedDevice(UMockdevTestbed* testbed, int number, std::uint16_t vendorId,
                               std::uint16_t productId)
    : number_(number),
      vendorId_(vendorId),
      productId_(productId),
      handler_(umockdev_ioctl_base_new()),
      model_(std::make_shared<sim::FirmwareModel>(vendorId, productId)) {
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&EmulatedDevice::OnIoctl), this);
  const std::string node = "/dev/" + NamesOf(number).node;
  GError* error = nullptr;
  // The handler is attached before the record is added, so a host that discovers the device
  // already gets answers from it.
  if (!umockdev_testbed_attach_ioctl(testbed, node.c_str(), handler_, &error)) Fail("attaching", error);
  AddDeviceRecord(testbed, number, vendorId, productId);
}

EmulatedDevice::~EmulatedDevice() { g_object_unref(handler_); }

// Returns a shared pointer by value: a caller in the middle of a call keeps its model alive even
// when a power cycle replaces it.
std::shared_ptr<sim::FirmwareModel> EmulatedDevice::Model() {
  std::lock_guard<std::mutex> guard(modelMutex_);
  return model_;
}

// Swaps in a new model, as a device forgets its state without power. The two mutexes are held one
// after the other and never together, so no lock order arises.
void EmulatedDevice::PowerCycle() {
  auto fresh = std::make_shared<sim::FirmwareModel>(vendorId_, productId_);
  {
    std::lock_guard<std::mutex> guard(readLengthsMutex_);
    readLengths_.clear();
  }
  std::lock_guard<std::mutex> guard(modelMutex_);
  model_ = std::move(fresh);
}

// Returns a copy made under the lock, because submits may append while a test looks at the list.
std::vector<int> EmulatedDevice::ReadLengths() {
  std::lock_guard<std::mutex> guard(readLengthsMutex_);
  return readLengths_;
}

// Bridges the C signal to the object passed at connection time. TRUE tells umockdev that the
// request has been answered here.
int EmulatedDevice::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
  return static_cast<EmulatedDevice*>(self)->HandleIoctl(client) ? TRUE : FALSE;
}

bool EmulatedDevice::HandleIoctl(UMockdevIoctlClient* client) {
  // Checked before anything else, so that after an unplug no request gets through to the model.
  if (disconnected_.load()) return HandleWhileDisconnected(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  switch (umockdev_ioctl_client_get_request(client)) {
    case USBDEVFS_GET_CAPABILITIES: {
      // As usbfs on a host controller that takes scatter-gather lists (EHCI and xHCI do): libusb
      // then hands every bulk transfer over as one request, however long.
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
      *reinterpret_cast<std::uint32_t*>(caps->data) = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                                      USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                                      USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
      umockdev_ioctl_client_complete(client, 0, 0);
      g_object_unref(caps);
      return true;
    }
    case USBDEVFS_RESET:
      // Resets count as host requests along with commands and control transfers. The requests
      // accepted in the next group have no effect on the model and are not counted.
      requestsFromHost_.fetch_add(1);
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    case USBDEVFS_SUBMITURB:
      Submit(client);
      return true;
    case USBDEVFS_DISCARDURB:
      Discard(client);
      return true;
    case USBDEVFS_REAPURB:
    // Both forms are served alike, so even the blocking reap can come back with EAGAIN when
    // nothing is finished.
    case USBDEVFS_REAPURBNDELAY:
      Reap(client);
      return true;
    default:
      return false;  // umockdev answers ENOTTY
  }
}

// usbfs after a disconnect: reaps go on until the requests that were queued have all been
// collected (each ended with -ESHUTDOWN, which libusb reports as LIBUSB_TRANSFER_NO_DEVICE);
// everything else fails with ENODEV. The node stays a regular file, so libusb never sees the
// POLLERR that a real node raises; the reaped requests are what tells it the device is gone.
bool EmulatedDevice::HandleWhileDisconnected(UMockdevIoctlClient* client) {
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
    EndReadsAsRemoved();
    AnswerReap(client);
    return true;
  }
  umockdev_ioctl_client_complete(client, -1, ENODEV);
  return true;
}

void EmulatedDevice::EndReadsAsRemoved() {
  // Appended behind requests that had already finished, so those are still collected first and
  // with their real results.
  for (Urb& read : reads_) {
    UrbOf(read.urb).status = -ESHUTDOWN;
    UrbOf(read.urb).actual_length = 0;
    reapable_.push_back(read);
  }
  reads_.clear();
  // The atomic repeats the length of the queue for readers that must not touch the list itself,
  // and it is updated after each change.
  queuedReads_.store(0);
}

void EmulatedDevice::Submit(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  Urb urb;
  // The request holds a pointer of its own, so two steps are needed: first the request, then the
  // data buffer it points to. With a length of 0 there is no buffer and the pointer stays null.
  urb.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  const usbdevfs_urb& request = UrbOf(urb.urb);
  if (request.buffer_length > 0) {
    urb.buffer = umockdev_ioctl_data_resolve(urb.urb, offsetof(usbdevfs_urb, buffer),
                                             static_cast<gsize>(request.buffer_length), nullptr);
  }
  const bool known = request.type == USBDEVFS_URB_TYPE_CONTROL ||
                     (request.type == USBDEVFS_URB_TYPE_BULK &&
                      (request.endpoint == kCommandEndpoint || request.endpoint == kDataEndpoint));
  if (!known) {
    // The request will never enter a list, so its references have to be dropped here.
    Release(urb);
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  }
  if (request.type == USBDEVFS_URB_TYPE_BULK && request.endpoint == kDataEndpoint) {
    // The device has filled the requests queued so far up to now; the new one takes sets from
    // now on.
    Model()->Update(sim::Clock::now(), QueuedReadBytes());
    {
      std::lock_guard<std::mutex> guard(readLengthsMutex_);
      readLengths_.push_back(request.buffer_length);
    }
    reads_.push_back(urb);
    queuedReads_.store(static_cast<int>(reads_.size()));
  } else {
    requestsFromHost_.fetch_add(1);
    ExecuteAtOnce(urb);
  }
  // Submitting succeeds even if the transfer itself stalled. That outcome travels in the request's
  // status and is seen at the reap.
  umockdev_ioctl_client_complete(client, 0, 0);
}

// Control requests go to the model's ControlIn (anything it refuses, and every control write,
// stalls); bulk OUT packets are commands.
void EmulatedDevice::ExecuteAtOnce(const Urb& urb) {
  usbdevfs_urb& request = UrbOf(urb.urb);
  std::uint8_t* bytes = urb.buffer != nullptr ? urb.buffer->data : nullptr;
  request.status = 0;
  request.actual_length = 0;
  if (request.type == USBDEVFS_URB_TYPE_BULK) {
    Model()->ReceiveCommand(bytes, request.buffer_length);
    request.actual_length = request.buffer_length;
  } else if (bytes == nullptr || request.buffer_length < static_cast<int>(kSetupBytes) || (bytes[0] & 0x80) == 0) {
    request.status = -EPIPE;
  } else {
    sim::ControlSetup setup;
    setup.requestType = bytes[0];
    setup.request = bytes[1];
    // Setup fields are little-endian: the bytes 34 12 make 0x1234.
    setup.value = static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8);
    setup.index = static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8);
    setup.length = static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8);
    // Bounded by both the length asked for and the room after the setup packet: asking for 512
    // bytes with a 72-byte buffer leaves 64.
    const int capacity = std::min<int>(setup.length, request.buffer_length - static_cast<int>(kSetupBytes));
    const int answered = Model()->ControlIn(setup, bytes + kSetupBytes, capacity);
    if (answered < 0) {
      request.status = -EPIPE;
    } else {
      request.actual_length = answered;
    }
  }
  reapable_.push_back(urb);
}

// The ioctl argument is the address of the client's request itself, so it is compared with the
// address each queued read was resolved from. Only waiting reads can be cancelled. One that has
// already finished is not in this list and gets EINVAL.
void EmulatedDevice::Discard(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  const auto address = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
  for (auto at = reads_.begin(); at != reads_.end(); ++at) {
    if (at->urb->client_addr != address) continue;
    // -ENOENT is how usbfs marks a cancelled request. It still has to be reaped like any other.
    UrbOf(at->urb).status = -ENOENT;
    UrbOf(at->urb).actual_length = 0;
    reapable_.push_back(*at);
    // Erasing invalidates the iterator, which is harmless only because the function returns before
    // the loop advances.
    reads_.erase(at);
    queuedReads_.store(static_cast<int>(reads_.size()));
    umockdev_ioctl_client_complete(client, 0, 0);
    return;
  }
  umockdev_ioctl_client_complete(client, -1, EINVAL);
}

std::int64_t EmulatedDevice::QueuedReadBytes() const {
  std::int64_t bytes = 0;
  for (const Urb& read : reads_) bytes += UrbOf(read.urb).buffer_length;
  return bytes;
}

// Ends the queued IN requests, oldest first, for which the model has data now.
void EmulatedDevice::CompleteReadyReads() {
  std::shared_ptr<sim::FirmwareModel> model = Model();
  // One time for the whole pass, so all reads completed in it are judged at the same moment.
  const sim::Clock::time_point now = sim::Clock::now();
  if (now < holdReadsUntil_.load()) return;
  while (!reads_.empty()) {
    Urb& head = reads_.front();
    usbdevfs_urb& request = UrbOf(head.urb);
    // The room the host still offers after this read: with three reads of 2048 bytes queued, 6144
    // - 2048 = 4096.
    const std::int64_t queuedBehind = QueuedReadBytes() - request.buffer_length;
    std::uint8_t* bytes = head.buffer != nullptr ? head.buffer->data : nullptr;
    const sim::StreamRead read = model->ReadStream(bytes, request.buffer_length, now, queuedBehind);
    // Stops at the first read without data. Going on to a later one would hand out the stream out
    // of order.
    if (read.kind == sim::StreamRead::Kind::NotReady) break;
    if (read.kind == sim::StreamRead::Kind::ZeroLength) zeroLengthReads_.fetch_add(1);
    request.status = 0;
    request.actual_length = read.bytes;
    // Copied before the pop, since head refers to the element that the pop destroys.
    reapable_.push_back(head);
    reads_.pop_front();
  }
  queuedReads_.store(static_cast<int>(reads_.size()));
}

// The device node is a regular file, so libusb polls it as always ready and reaps in a tight
// loop; a reap that finds nothing is answered only after a short delay.
void EmulatedDevice::Reap(UMockdevIoctlClient* client) {
  if (reapable_.empty()) CompleteReadyReads();
  // Only one reap is held at a time. If another arrives meanwhile, it is answered at once, with
  // EAGAIN when there is nothing to collect.
  if (!reapable_.empty() || heldReap_ != nullptr) {
    AnswerReap(client);
    return;
  }
  // The extra reference keeps the client alive until the timer answers it, and OnHeldReap gives it
  // back.
  heldReap_ = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
  GSource* timer = g_timeout_source_new(kHeldReapMs);
  g_source_set_callback(timer, &EmulatedDevice::OnHeldReap, this, nullptr);
  // Attached to the calling thread's own main context, so the timer runs where the ioctls are
  // handled and can use the lists without a lock.
  g_source_attach(timer, g_main_context_get_thread_default());
  g_source_unref(timer);
}

int EmulatedDevice::OnHeldReap(void* self) {
  auto& device = *static_cast<EmulatedDevice*>(self);
  UMockdevIoctlClient* client = device.heldReap_;
  device.heldReap_ = nullptr;
  // Looked at again because the device may have been unplugged while the reap was held.
  if (device.disconnected_.load()) {
    device.EndReadsAsRemoved();
  } else {
    device.CompleteReadyReads();
  }
  device.AnswerReap(client);
  g_object_unref(client);
  // The timer fires once; the next empty reap makes a new one.
  return G_SOURCE_REMOVE;
}

void EmulatedDevice::AnswerReap(UMockdevIoctlClient* client) {
  if (reapable_.empty()) {
    // EAGAIN asks the host to try again. ENODEV, given only once every ended request has been
    // collected, tells it that the device is gone.
    umockdev_ioctl_client_complete(client, -1, disconnected_.load() ? ENODEV : EAGAIN);
    return;
  }
  Urb urb = reapable_.front();
  reapable_.pop_front();
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
  // The reap gives the client back the address of its own request, by which libusb finds the
  // transfer.
  umockdev_ioctl_data_set_ptr(slot, 0, urb.urb);
  umockdev_ioctl_client_complete(client, 0, 0);
  g_object_unref(slot);
  Release(urb);
}

// Drops the references taken at submission and clears the fields, so a second release of the same
// Urb does nothing.
void EmulatedDevice::Release(Urb& urb) {
  if (urb.buffer != nullptr) g_object_unref(urb.buffer);
  if (urb.urb != nullptr) g_object_unref(urb.urb);
  urb = Urb{};
}

EmulatedBus& EmulatedBus::Instance() {
  static EmulatedBus bus;
  return bus;
}

EmulatedBus::EmulatedBus() {
  // The preload sleeps briefly after every emulated ioctl; a fine timer slack (inherited by
  // every thread made from here on) keeps those sleeps short.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const char* preload = std::getenv("LD_PRELOAD");
  // Without the preload library the ioctls would go to the real system instead of the testbed, so
  // the program stops here.
  if (preload == nullptr || std::strstr(preload, "umockdev-preload") == nullptr) {
    std::fprintf(stderr, "emulated USB: run this program under umockdev-wrapper\n");
    std::abort();
  }
  testbed_ = umockdev_testbed_new();
  daq_ = std::make_unique<EmulatedDevice>(testbed_, 1, kVendorId, kProductId);
  otherProduct_ = std::make_unique<EmulatedDevice>(testbed_, 2, kVendorId, kOtherProductId);
  // Only a record, with no handler behind it: the host can list this device, but nothing here
  // answers its ioctls.
  AddDeviceRecord(testbed_, 3, 0x1D6B, 0x0002);
}

EmulatedDevice& EmulatedBus::SecondDaq() {
  // Plugged in at the first request, with an event as for a hotplug, so tests that do not ask for
  // it see a single DAQ. Later calls return the same device.
  if (secondDaq_ == nullptr) {
    secondDaq_ = std::make_unique<EmulatedDevice>(testbed_, 4, kVendorId, kProductId);
    umockdev_testbed_uevent(testbed_, ("/sys" + NamesOf(4).sysPath).c_str(), "add");
  }
  return *secondDaq_;
}

void EmulatedBus::Unplug(EmulatedDevice& device, bool announced) {
  // The device stops answering before the event goes out, so a host that reacts at once already
  // finds it gone. The event in turn precedes the removal, while the sysfs entry still exists.
  // Unannounced, the entry just disappears.
  device.Disconnect(true);
  const std::string sysfs = "/sys" + NamesOf(device.Number()).sysPath;
  if (announced) umockdev_testbed_uevent(testbed_, sysfs.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, sysfs.c_str());
}

void EmulatedBus::Replug(EmulatedDevice& device) {
  // The new model must be in place before the device answers again, or a request could reach the
  // old state. The handler attached in the constructor is still there, so only the record has to
  // be added.
  device.PowerCycle();
  device.Disconnect(false);
  AddDeviceRecord(testbed_, device.Number(), kVendorId, kProductId);
  umockdev_testbed_uevent(testbed_, ("/sys" + NamesOf(device.Number()).sysPath).c_str(), "add");
}

EmulatedBus::~EmulatedBus() {
  // The devices were attached to the testbed, so they go first and the testbed last.
  daq_.reset();
  otherProduct_.reset();
  secondDaq_.reset();
  g_object_unref(testbed_);
}

}  // namespace orvex::emulated
