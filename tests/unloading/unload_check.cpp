// A program that loads the library with dlopen and unloads it with dlclose while the library's
// threads run: the reader of a stream, or libusb's own after a count of the USB bus. The
// library stays mapped (it is linked -z nodelete), so the program ends with its own status.
//
//   unload_check LIBRARY         each case run kRuns times in child processes: every one must
//                                exit with kOwnStatus
//   unload_check LIBRARY CASE    one run of `stream` or `bus`
//
// Under umockdev-wrapper the bus case counts an emulated bus with one device, so that libusb
// starts and its event thread runs, and wakes that thread with a hotplug event after dlclose.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#ifdef ORVEX_UNLOAD_WITH_UMOCKDEV
#include <umockdev.h>
#endif

extern char** environ;

namespace {

constexpr int kOwnStatus = 7;
constexpr int kRuns = 12;

template <typename Function>
Function Symbol(void* library, const char* name) {
  void* found = dlsym(library, name);
  if (found == nullptr) {
    std::fprintf(stderr, "unload_check: %s not found\n", name);
    std::exit(2);
  }
  return reinterpret_cast<Function>(found);
}

void* Load(const char* path) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "unload_check: %s\n", dlerror());
    std::exit(2);
  }
  return library;
}

// Eight channels at 100 kS/s from a virtual device, one block read, and the library unloaded
// while its reader runs.
int StreamCase(const char* path) {
  void* library = Load(path);
  using IndexCall = std::int32_t (*)(std::int32_t);
  using TwoInts = std::int32_t (*)(std::int32_t, std::int32_t);
  using Trigger = std::int32_t (*)(std::int32_t, std::int32_t, std::int32_t, std::int32_t);
  using Take = std::int32_t (*)(std::int32_t, std::int32_t, std::int32_t, float*, std::int32_t);
  if (Symbol<IndexCall>(library, "UseSimulatedDevices")(1) != 0 || Symbol<IndexCall>(library, "OpenDevice")(0) != 0 ||
      Symbol<TwoInts>(library, "SetChanSel")(0, 0xFF) != 0 || Symbol<IndexCall>(library, "StartRead")(0) != 0 ||
      Symbol<Trigger>(library, "SetTrig")(0, 0, 1, 1) != 0) {
    std::fprintf(stderr, "unload_check: the stream did not start\n");
    return 3;
  }
  static float block[8 * 1000];
  if (Symbol<Take>(library, "GetAi")(0, 1000, 0xFF, block, 5000) < 0) {
    std::fprintf(stderr, "unload_check: no samples came\n");
    return 3;
  }
  dlclose(library);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the reader runs on meanwhile
  return kOwnStatus;
}

// A count of the USB bus, and the library unloaded with libusb's threads started.
int BusCase(const char* path) {
#ifdef ORVEX_UNLOAD_WITH_UMOCKDEV
  const char* preload = std::getenv("LD_PRELOAD");
  const bool emulated = preload != nullptr && std::strstr(preload, "umockdev-preload") != nullptr;
  UMockdevTestbed* testbed = emulated ? umockdev_testbed_new() : nullptr;
  const char* sysfs = nullptr;
  if (testbed != nullptr) {
    sysfs = umockdev_testbed_add_device(testbed, "usb", "1-1", nullptr, "idVendor", "04b4", "idProduct", "1004",
                                        "busnum", "1", "devnum", "2", "speed", "480", nullptr, "DEVNAME",
                                        "/dev/bus/usb/001/002", "DEVTYPE", "usb_device", "BUSNUM", "001", "DEVNUM",
                                        "002", nullptr);
  }
#endif
  void* library = Load(path);
  using Count = std::int32_t (*)();
  const std::int32_t count = Symbol<Count>(library, "FindUSBDAQ")();
  dlclose(library);
#ifdef ORVEX_UNLOAD_WITH_UMOCKDEV
  if (testbed != nullptr && sysfs != nullptr) {
    // A hotplug event wakes libusb's event thread, which then runs in the library's code.
    for (int event = 0; event < 3; ++event) {
      umockdev_testbed_uevent(testbed, sysfs, "change");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
#endif
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return count >= 0 ? kOwnStatus : 3;
}

int RunOne(const char* path, const std::string& which) {
  if (which == "stream") return StreamCase(path);
  if (which == "bus") return BusCase(path);
  std::fprintf(stderr, "unload_check: no case %s\n", which.c_str());
  return 2;
}

// Every case kRuns times in a child process of its own; 0 when each ended with kOwnStatus.
int RunAll(const char* self, const char* path) {
  int failed = 0;
  for (const char* which : {"stream", "bus"}) {
    int own = 0;
    for (int run = 0; run < kRuns; ++run) {
      char* arguments[] = {const_cast<char*>(self), const_cast<char*>(path), const_cast<char*>(which), nullptr};
      pid_t child = 0;
      if (posix_spawn(&child, self, nullptr, nullptr, arguments, environ) != 0) {
        std::perror("unload_check: posix_spawn");
        return 2;
      }
      int status = 0;
      waitpid(child, &status, 0);
      if (WIFEXITED(status) && WEXITSTATUS(status) == kOwnStatus) {
        ++own;
      } else if (WIFSIGNALED(status)) {
        std::printf("%s, run %d: killed by signal %d (%s)\n", which, run, WTERMSIG(status), strsignal(WTERMSIG(status)));
      } else {
        std::printf("%s, run %d: exit status %d\n", which, run, WEXITSTATUS(status));
      }
    }
    std::printf("%s: %d of %d runs ended with the program's own status %d\n", which, own, kRuns, kOwnStatus);
    failed += kRuns - own;
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) return RunOne(argv[1], argv[2]);
  if (argc == 2) return RunAll(argv[0], argv[1]);
  std::fprintf(stderr, "usage: unload_check LIBRARY [stream|bus]\n");
  return 2;
}
