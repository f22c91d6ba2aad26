// Form1, the panel's one window: the controls that pick a device, range, rate, coupling and
// channels, the Start, Stop and Exit buttons, the per-channel means, and beside them the live
// trace and under them the status line. Every handler runs on the user-interface thread and
// goes through its library calls in a fixed order whatever the library answers, but for Start,
// which ends (closing the index as Stop does) when SetSampleRate sets no rate.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <QRect>
#include <QWidget>

#include "clip_watch.h"
#include "orvex_library.h"
#include "readout.h"
#include "remote_feed.h"
#include "run_status.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace orvex_panel {

class TraceView;

// Twips (1/1440 inch) to pixels at `dotsPerInch`: 15 twips a pixel at 96.
int twipsToPixels(int twips, double dotsPerInch);

// The entry a combo box has selected: its current entry while the edit field shows that entry's
// text, otherwise the first entry whose text is the edit field's exactly, otherwise -1. So text
// typed into the field selects an entry only by matching it.
int selectedEntry(const QComboBox& box);

class PanelWindow : public QWidget {
  Q_OBJECT

 public:
  enum class State { Idle, Running };

  // Builds the controls and loads the window: the device list comes from FindUSBDAQ, the
  // library's first call.
  explicit PanelWindow(OrvexLibrary& library, QWidget* parent = nullptr);
  // The window showing a remote source instead: the device controls are disabled and show the
  // source's settings, the boxes, trace and status line follow its viewer feed, and the library
  // is not called.
  PanelWindow(OrvexLibrary& library, std::unique_ptr<RemoteFeed> remote, QWidget* parent = nullptr);
  ~PanelWindow() override;

  State state() const { return state_; }
  bool showsRemoteSource() const { return remote_ != nullptr; }

 protected:
  // The window has no close button; a close request while running is refused, like Exit.
  void closeEvent(QCloseEvent* event) override;

 private slots:
  void start();
  void stop();
  void exitPanel();
  void tick();
  void remoteTick();

 private:
  void buildControls();
  void load();
  void enterRemoteMode();
  // The disabled controls show the remote source's channels, range, coupling and rate.
  void showRemoteSettings(const orvex::net::Description& description);
  void readControls();
  QRect twips(int left, int top, int width, int height) const;
  // The call's result, after noting it as the current action's first failure if it is one.
  std::int32_t noted(const char* call, std::int32_t result);
  // Why the call failed, as the library tells it, for a result it keeps a reason of, where that
  // says more than the result's meaning ("" else).
  std::string failureReason(std::int32_t result, const std::string& meaning);
  void showStatus();
  // A Start whose SetSampleRate failed ends Idle, with no achieved rate, the index closed.
  void endWithoutRate(std::int32_t rateResult);
  // Stop's calls: the reader stopped, the trigger and FIFO cleared, the inputs grounded, closed.
  void stopAndClose(std::int32_t index);
  void showIdle();
  // The stream's losses so far, on the status line.
  void showLosses();
  // The tick's look for clipping: the library's counts and the fetched block against the
  // full-scale levels; then the marks beside the boxes and in the trace's legend.
  void checkClipping(std::span<const float> samples, std::int32_t count, bool fetched);
  void showClipMarks();

  OrvexLibrary& library_;
  State state_ = State::Idle;
  ActionOutcome outcome_;
  std::optional<RunLosses> losses_;
  ClipWatch clipWatch_;
  ChannelFlags clipMarks_{};
  // The full-scale levels of the running stream, asked once per channel (Start sets them).
  std::array<std::optional<FullScale>, kChannels> fullScale_{};

  // Values kept between handlers, all zero at start.
  std::int32_t deviceIndex_ = 0;
  float range_ = 0.0f;
  double requestedRate_ = 0.0;
  double achievedRate_ = 0.0;
  std::int32_t couplingCode_ = 0;
  std::int32_t channelMask_ = 0;

  QComboBox* combo1_ = nullptr;
  QComboBox* combo2_ = nullptr;
  QComboBox* combo3_ = nullptr;
  QLineEdit* text1_ = nullptr;
  QLineEdit* text2_ = nullptr;
  QGroupBox* frame1_ = nullptr;
  std::array<QCheckBox*, kChannels> check1_{};
  std::array<QLineEdit*, kChannels> aiValue_{};
  std::array<QLabel*, kChannels> clipMark_{};
  QPushButton* command1_ = nullptr;
  QPushButton* command2_ = nullptr;
  QPushButton* command3_ = nullptr;
  QTimer* timer1_ = nullptr;
  QLabel* statusLine_ = nullptr;
  TraceView* trace_ = nullptr;

  std::unique_ptr<RemoteFeed> remote_;
  QTimer* remoteTimer_ = nullptr;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> shownDescription_;  // stream id, revision
};

}  // namespace orvex_panel
