#include "orvex_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QMessageBox>
#include <QString>

namespace orvex_panel {
namespace {

// Platforms without a screen a person looks at: a modal box there would wait forever.
bool canShowMessageBox() {
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return false;
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

}  // namespace

OrvexLibrary::OrvexLibrary(std::string path, FailureHandler onFailure)
    : path_(std::move(path)),
      onFailure_(onFailure ? std::move(onFailure) : FailureHandler(endProgramWithLoaderError)) {}

OrvexLibrary::~OrvexLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

void OrvexLibrary::load() {
  // dlopen is called from the panel's own code, so the loader searches the panel's RUNPATH.
  if (handle_ == nullptr) handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) fail(dlerror());
}

void* OrvexLibrary::resolveIfPresent(const char* name) {
  load();
  return dlsym(handle_, name);
}

void* OrvexLibrary::resolve(const char* name) {
  load();
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) {
    const char* error = dlerror();
    fail(error != nullptr ? error : path_ + ": " + name + " is null");
  }
  return address;
}

void OrvexLibrary::fail(const std::string& loaderText) {
  onFailure_(loaderText);
  std::abort();  // a handler that returns would leave the caller without a function to call
}

void endProgramWithLoaderError(const std::string& loaderText) {
  std::fprintf(stderr, "OrvexPanel: %s\n", loaderText.c_str());
  std::fflush(stderr);
  if (canShowMessageBox()) {
    QMessageBox::critical(nullptr, QStringLiteral("OrvexPanel"), QString::fromStdString(loaderText));
  }
  std::exit(EXIT_FAILURE);
}

}  // namespace orvex_panel
