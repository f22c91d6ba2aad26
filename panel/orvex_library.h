// The panel's only way into the acquisition library: libOrvex.so.0 is loaded by name at the first
// call of one of its functions, and each function is looked up by name at its own first call.
// Nothing of the library is linked, so the panel starts without it and says what is missing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "orvex.h"
#include "orvex_sim.h"

#define ORVEX_PANEL_TEXT(value) ORVEX_PANEL_TEXT_OF(value)
#define ORVEX_PANEL_TEXT_OF(value) #value

namespace orvex_panel {

class OrvexLibrary;

// One library function, looked up at its first call and kept from then on.
template <typename Signature>
class LibraryFunction;

template <typename Result, typename... Args>
class LibraryFunction<Result(Args...)> {
 public:
  LibraryFunction(OrvexLibrary& library, const char* name) : library_(library), name_(name) {}

  Result operator()(Args... args);

 private:
  using Pointer = Result (*)(Args...);
  OrvexLibrary& library_;
  const char* name_;
  Pointer function_ = nullptr;
};

// A library function the panel can do without: looked up at its first call like the others, but
// a library that lacks it (an older one) answers nothing instead of ending the program.
template <typename Signature>
class OptionalLibraryFunction;

template <typename Result, typename... Args>
class OptionalLibraryFunction<Result(Args...)> {
 public:
  OptionalLibraryFunction(OrvexLibrary& library, const char* name) : library_(library), name_(name) {}

  std::optional<Result> operator()(Args... args);

 private:
  using Pointer = Result (*)(Args...);
  OrvexLibrary& library_;
  const char* name_;
  bool looked_ = false;
  Pointer function_ = nullptr;
};

class OrvexLibrary {
 public:
  // Told the loader's text when the library or a function cannot be found; must not return
  // (the default handler ends the program, tests throw).
  using FailureHandler = std::function<void(const std::string& loaderText)>;

  // The file name the loader searches for: the panel's RUNPATH first, then the system's paths.
  // The soname, which the runtime install has, not the link name of the development files.
  static constexpr const char* kDefaultPath = "libOrvex.so." ORVEX_PANEL_TEXT(ORVEX_VERSION_MAJOR);

  explicit OrvexLibrary(std::string path = kDefaultPath, FailureHandler onFailure = {});
  ~OrvexLibrary();
  OrvexLibrary(const OrvexLibrary&) = delete;
  OrvexLibrary& operator=(const OrvexLibrary&) = delete;

  // The address of the function `name`, loading the library first if it is not loaded yet.
  void* resolve(const char* name);
  // The same, but null for a function the library lacks (a library that cannot load still fails).
  void* resolveIfPresent(const char* name);

  LibraryFunction<decltype(::FindUSBDAQ)> FindUSBDAQ{*this, "FindUSBDAQ"};
  LibraryFunction<decltype(::OpenDevice)> OpenDevice{*this, "OpenDevice"};
  LibraryFunction<decltype(::CloseDevice)> CloseDevice{*this, "CloseDevice"};
  LibraryFunction<decltype(::SetOrvexAiRange)> SetOrvexAiRange{*this, "SetOrvexAiRange"};
  LibraryFunction<decltype(::SetInputSignal)> SetInputSignal{*this, "SetInputSignal"};
  LibraryFunction<decltype(::SetClockSource)> SetClockSource{*this, "SetClockSource"};
  LibraryFunction<decltype(::SetTrig)> SetTrig{*this, "SetTrig"};
  LibraryFunction<decltype(::ClearTrigger)> ClearTrigger{*this, "ClearTrigger"};
  LibraryFunction<decltype(::SetChanSel)> SetChanSel{*this, "SetChanSel"};
  LibraryFunction<decltype(::ClearDataFifo)> ClearDataFifo{*this, "ClearDataFifo"};
  LibraryFunction<decltype(::SetSampleRate)> SetSampleRate{*this, "SetSampleRate"};
  LibraryFunction<decltype(::StartRead)> StartRead{*this, "StartRead"};
  LibraryFunction<decltype(::StopRead)> StopRead{*this, "StopRead"};
  LibraryFunction<decltype(::GetAi)> GetAi{*this, "GetAi"};
  LibraryFunction<decltype(::GetAiOverwritten)> GetAiOverwritten{*this, "GetAiOverwritten"};
  LibraryFunction<decltype(::GetAiTransferErrors)> GetAiTransferErrors{*this, "GetAiTransferErrors"};
  OptionalLibraryFunction<decltype(::GetAiDeviceDropped)> GetAiDeviceDropped{*this, "GetAiDeviceDropped"};
  OptionalLibraryFunction<decltype(::GetAiClipped)> GetAiClipped{*this, "GetAiClipped"};
  OptionalLibraryFunction<decltype(::GetAiFullScale)> GetAiFullScale{*this, "GetAiFullScale"};
  LibraryFunction<decltype(::CalibrateAi)> CalibrateAi{*this, "CalibrateAi"};
  LibraryFunction<decltype(::GetOrvexErrorText)> GetOrvexErrorText{*this, "GetOrvexErrorText"};
  OptionalLibraryFunction<decltype(::GetOrvexLastFailure)> GetOrvexLastFailure{*this, "GetOrvexLastFailure"};
  LibraryFunction<decltype(::UseSimulatedDevices)> UseSimulatedDevices{*this, "UseSimulatedDevices"};
  LibraryFunction<decltype(::SetSimSignal)> SetSimSignal{*this, "SetSimSignal"};

 private:
  void load();
  [[noreturn]] void fail(const std::string& loaderText);

  std::string path_;
  FailureHandler onFailure_;
  void* handle_ = nullptr;
};

// The default failure handler: the loader's text on standard error and in a message box (where a
// screen can show one), then the program ends with status 1.
[[noreturn]] void endProgramWithLoaderError(const std::string& loaderText);

template <typename Result, typename... Args>
Result LibraryFunction<Result(Args...)>::operator()(Args... args) {
  if (function_ == nullptr) function_ = reinterpret_cast<Pointer>(library_.resolve(name_));
  return function_(args...);
}

template <typename Result, typename... Args>
std::optional<Result> OptionalLibraryFunction<Result(Args...)>::operator()(Args... args) {
  if (!looked_) {
    function_ = reinterpret_cast<Pointer>(library_.resolveIfPresent(name_));
    looked_ = true;
  }
  if (function_ == nullptr) return std::nullopt;
  return function_(args...);
}

}  // namespace orvex_panel
