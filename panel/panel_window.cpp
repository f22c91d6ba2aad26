/*
 * Builds a fixed-layout window over a data-acquisition library and drives it either from the
 * library itself or from a remote feed. The constructor lays out the controls once, then fills
 * them from the library or switches them to follow the feed on a timer. In local use Start copies
 * the controls into members, runs the library's set-up calls and starts a timer; the ticks then
 * fetch a block of samples and pass it to the means, the trace and the clipping check until Stop
 * closes the device. The index, mask and rate read at Start serve the whole run. Library failures
 * gather in one outcome per action, which the status line shows together with the losses.
 */
#include "panel_window.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include "number_text.h"
#include "remote_readout.h"
#include "trace_view.h"

namespace orvex_panel {
namespace {

// A tick comes more often than the 0.2 s of samples it asks for, so successive blocks are
// requested at a shorter spacing than their own length.
constexpr int kTimerIntervalMs = 150;
// Slept on the user-interface thread: a full Start holds the window up for 100 ms this way, a Stop
// for 50 ms.
constexpr int kSettleMs = 50;
constexpr std::int32_t kAllChannels = ORVEX_ALL_CHANNELS;
constexpr std::int32_t kGroundCode = ORVEX_SIGNAL_GROUND;
constexpr std::int32_t kDcCoupledCode = ORVEX_SIGNAL_DC;
// GetAi is called on the user-interface thread, so a tick that uses up this time keeps the window
// from responding meanwhile.
constexpr std::int32_t kGetAiTimeoutMs = 1000;

// Where the clipping marks, the trace and the status line go, in twips like the rest: right of
// the means and under the channel frame, so no control of the form moves.
constexpr int kClipMarkLeft = 7770, kClipMarkWidth = 750;
// The trace ends at 480 + 7695 = 8175, level with the channel frame's bottom at 3480 + 4695; the
// status line starts 120 twips below that.
constexpr int kTraceLeft = 8640, kTraceTop = 480, kTraceWidth = 7200, kTraceHeight = 7695;
constexpr int kStatusLeft = 840, kStatusTop = 8295, kStatusHeight = 555;  // two lines
// 8640 + 7200 + 360 = 16200 twips, with a height of 8295 + 555 + 150 = 9000: 1080 by 600 pixels at
// 96 dots per inch.
constexpr int kWindowWidth = kTraceLeft + kTraceWidth + 360;
constexpr int kWindowHeight = kStatusTop + kStatusHeight + 150;

// Output boxes are grey: the colour the palette gives window backgrounds and frames, which is the
// traditional colour of inactive window borders.
void markAsOutput(QLineEdit* box) {
  // Changes a copy of the box's own palette, in all three groups, so that a disabled output box
  // has the same grey as an enabled one.
  QPalette palette = box->palette();
  const QColor grey = palette.color(QPalette::Active, QPalette::Window);
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::Base, grey);
  }
  box->setPalette(palette);
}

QComboBox* comboWithEditField(QWidget* parent, const char* name) {
  auto* box = new QComboBox(parent);
  box->setObjectName(QLatin1String(name));
  // Comes before the rest because lineEdit() is null until the box is editable; label() relies on
  // that field too when it sets the accessible name.
  box->setEditable(true);
  box->setInsertPolicy(QComboBox::NoInsert);  // typed text never becomes an entry
  box->setCompleter(nullptr);                 // nor is it completed to one
  // Show a chosen entry from its start; the narrow field would otherwise show its end.
  QObject::connect(box, &QComboBox::currentIndexChanged, box, [box] { box->lineEdit()->setCursorPosition(0); });
  return box;
}

// The form's place for a combo box, widened where the font needs more to show its longest entry
// (the box's minimum size is that of its widest entry).
void placeShowingEveryEntry(QComboBox* box, QRect place) {
  // Call it after the entries are added and the font is set, as both go into the size hint. A
  // place 81 pixels wide with a hint of 95 becomes 95; left, top and height stay.
  place.setWidth(std::max(place.width(), box->minimumSizeHint().width()));
  box->setGeometry(place);
}

// The mark beside a channel's box while it clips: white on red, hidden otherwise.
QLabel* clipMark(QWidget* parent, int channel, QRect place) {
  auto* mark = new QLabel(QStringLiteral("CLIP"), parent);
  mark->setObjectName(QStringLiteral("Clip_%1").arg(channel));
  mark->setAccessibleName(QStringLiteral("Ai %1 clipping").arg(channel));
  mark->setAlignment(Qt::AlignCenter);
  mark->setStyleSheet(QStringLiteral("QLabel { background: #c00000; color: white; font-weight: bold; "
                                     "border-radius: 3px; }"));
  // Two pixels shorter at top and bottom than the box beside it: 375 twips are 25 pixels at 96
  // dots per inch, so the mark is 21 high.
  mark->setGeometry(place.adjusted(0, 2, 0, -2));
  mark->setToolTip(QStringLiteral("Ai %1 reached full scale within the last %2 s")
                       .arg(channel)
                       .arg(std::chrono::duration<double>(kClipHold).count()));
  // An explicit hide is needed, since a child that was never hidden appears when its parent window
  // is shown.
  mark->hide();
  return mark;
}

}  // namespace

int twipsToPixels(int twips, double dotsPerInch) {
  // Rounds to the nearest pixel rather than cutting off: 1215 twips give 81 pixels at 96 dots per
  // inch, and 101 (from 101.25) at 120.
  return static_cast<int>(std::lround(twips * dotsPerInch / 1440.0));
}

int selectedEntry(const QComboBox& box) {
  const QString text = box.currentText();
  const int current = box.currentIndex();
  // Typing can leave currentIndex at the entry chosen before, so the index counts only while its
  // text still matches. Testing it before the search also keeps the chosen row when two entries
  // have the same text.
  if (current >= 0 && box.itemText(current) == text) return current;
  return box.findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
}

PanelWindow::PanelWindow(OrvexLibrary& library, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint), library_(library) {
  // The controls must exist first: load() writes to them without checking for null.
  buildControls();
  load();
}

PanelWindow::PanelWindow(OrvexLibrary& library, std::unique_ptr<RemoteFeed> remote, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      library_(library),
      remote_(std::move(remote)) {
  buildControls();
  // remote_ must not be null here, because entering remote mode runs a first tick that reads a
  // snapshot at once.
  enterRemoteMode();
}

PanelWindow::~PanelWindow() = default;

// Converts with the screen's horizontal and vertical resolution separately and falls back to 96
// when the window has no screen. The four values are rounded independently, so a converted right
// edge may differ by a pixel from left plus width converted together.
QRect PanelWindow::twips(int left, int top, int width, int height) const {
  const QScreen* screen = this->screen();
  const double dpiX = screen ? screen->logicalDotsPerInchX() : 96.0;
  const double dpiY = screen ? screen->logicalDotsPerInchY() : 96.0;
  return QRect(twipsToPixels(left, dpiX), twipsToPixels(top, dpiY), twipsToPixels(width, dpiX),
               twipsToPixels(height, dpiY));
}

void PanelWindow::buildControls() {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Form1"));
  // The layout's captions were measured in an 8-point font; a larger one clips "MySampleRate".
  QFont captions = font();
  captions.setPointSizeF(8.0);
  // Set before the combo boxes are placed, because their width is measured in this font.
  setFont(captions);
  setFixedSize(twips(0, 0, kWindowWidth, kWindowHeight).size());

  // Takes the box the caption belongs to, so the box has to be created first. Both strings are
  // copied into Qt strings, so the pointers need to live only for the call.
  const auto label = [this](const char* name, const char* caption, QRect place, QWidget* buddy) {
    auto* item = new QLabel(QLatin1String(caption), this);
    item->setObjectName(QLatin1String(name));
    item->setAlignment(Qt::AlignRight | Qt::AlignTop);
    item->setGeometry(place);
    item->setBuddy(buddy);  // screen readers and GUI tests name the box by this caption
    // A combo box's own accessible name is its value on Linux; its edit field carries the caption.
    if (auto* combo = qobject_cast<QComboBox*>(buddy)) combo->lineEdit()->setAccessibleName(QLatin1String(caption));
  };
  const auto lineEdit = [this](const char* name, QRect place) {
    auto* box = new QLineEdit(this);
    box->setObjectName(QLatin1String(name));
    box->setGeometry(place);
    return box;
  };

  combo1_ = comboWithEditField(this, "Combo1");
  combo1_->setGeometry(twips(2160, 480, 1215, 315));  // "0" to "127" fit
  label("Label1", "DeviceIndex", twips(840, 480, 1215, 255), combo1_);

  combo2_ = comboWithEditField(this, "Combo2");
  // Only the text of this box is used, never the row, so these entries may be reordered; the first
  // is the default that load() selects.
  combo2_->addItems({QStringLiteral("10"), QStringLiteral("1"), QStringLiteral("0.1")});
  placeShowingEveryEntry(combo2_, twips(2160, 1080, 1215, 315));
  label("Label2", "AiRange", twips(720, 1080, 1215, 255), combo2_);

  text1_ = lineEdit("Text1", twips(2160, 1680, 1215, 375));
  label("Label3", "SampleRate", twips(840, 1680, 1215, 375), text1_);

  text2_ = lineEdit("Text2", twips(2160, 2280, 1215, 375));
  // Shows a result only: the achieved rate after a Start, or the remote source's rate.
  text2_->setEnabled(false);
  markAsOutput(text2_);
  label("Label4", "MySampleRate", twips(840, 2280, 1215, 255), text2_);

  combo3_ = comboWithEditField(this, "Combo3");
  // The order is fixed: readControls() and showRemoteSettings() take row 0 as ground and row 1 as
  // DC.
  combo3_->addItems({QStringLiteral("Ground"), QStringLiteral("DC Coupled")});
  placeShowingEveryEntry(combo3_, twips(2160, 2880, 1215, 315));
  label("Label5", "InputCoupled", twips(840, 2880, 1215, 255), combo3_);

  frame1_ = new QGroupBox(QStringLiteral("ChanSel"), this);
  frame1_->setObjectName(QStringLiteral("Frame1"));
  frame1_->setGeometry(twips(1320, 3480, 2055, 4695));
  for (int channel = 0; channel < kChannels; ++channel) {
    const QString caption = QStringLiteral("Ai %1").arg(channel);
    auto* check = new QCheckBox(caption, frame1_);
    check->setObjectName(QStringLiteral("Check1_%1").arg(channel));
    // Left 2160 and top 3840 + 480 k on the form, so 840 and 360 + 480 k inside the frame.
    check->setGeometry(twips(2160 - 1320, 3840 + 480 * channel - 3480, 1095, 375));
    check1_[channel] = check;

    // These boxes are children of the window, not of the frame, so their places are form
    // coordinates. The eighth starts at 480 + 600 * 7 = 4680 and ends at 5055, above the Start
    // button at 5520.
    auto* value = new QLineEdit(this);
    value->setObjectName(QStringLiteral("Ai_Value_%1").arg(channel));
    value->setGeometry(twips(5280, 480 + 600 * channel, 2415, 375));
    markAsOutput(value);
    aiValue_[channel] = value;
    clipMark_[channel] = clipMark(this, channel, twips(kClipMarkLeft, 480 + 600 * channel, kClipMarkWidth, 375));
    // Label1 to Label5 are taken above, so channel 0 gets Label6. The byte arrays are named
    // variables because label() receives bare pointers into them.
    const QByteArray labelName = QStringLiteral("Label%1").arg(6 + channel).toLatin1();
    const QByteArray labelCaption = caption.toLatin1();
    label(labelName.constData(), labelCaption.constData(), twips(3840, 480 + 600 * channel, 1215, 255), value);
  }

  const auto button = [this](const char* name, const char* caption, QRect place) {
    auto* item = new QPushButton(QLatin1String(caption), this);
    item->setObjectName(QLatin1String(name));
    item->setGeometry(place);
    return item;
  };
  command1_ = button("Command1", "Start", twips(5640, 5520, 1215, 495));
  command2_ = button("Command2", "Stop", twips(5640, 6120, 1215, 495));
  // Matches the initial Idle state; start() and showIdle() switch the three buttons together with
  // state_.
  command2_->setEnabled(false);
  command3_ = button("Command3", "Exit", twips(5640, 6720, 1215, 495));
  connect(command1_, &QPushButton::clicked, this, &PanelWindow::start);
  connect(command2_, &QPushButton::clicked, this, &PanelWindow::stop);
  connect(command3_, &QPushButton::clicked, this, &PanelWindow::exitPanel);

  // Created stopped, and run only between start() and stop(); in remote mode it stays stopped and
  // another timer does the work.
  timer1_ = new QTimer(this);
  timer1_->setObjectName(QStringLiteral("Timer1"));
  timer1_->setInterval(kTimerIntervalMs);
  connect(timer1_, &QTimer::timeout, this, &PanelWindow::tick);

  trace_ = new TraceView(this);
  trace_->setObjectName(QStringLiteral("Trace"));
  trace_->setGeometry(twips(kTraceLeft, kTraceTop, kTraceWidth, kTraceHeight));

  statusLine_ = new QLabel(this);
  statusLine_->setObjectName(QStringLiteral("StatusLine"));
  // 8640 + 7200 - 840 = 15000 twips wide, so the line ends at the trace's right edge.
  statusLine_->setGeometry(twips(kStatusLeft, kStatusTop, kTraceLeft + kTraceWidth - kStatusLeft, kStatusHeight));
  statusLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  statusLine_->setWordWrap(true);
  statusLine_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Has to follow the creation of statusLine_, which it writes to.
  showStatus();
}

void PanelWindow::load() {
  const std::int32_t deviceCount = library_.FindUSBDAQ();
  // Entries are numbered from 0, so three devices give "0", "1" and "2" and an entry's text equals
  // its row. A count of zero or below adds none and leaves the box without a selection.
  for (std::int32_t i = 1; i <= deviceCount; ++i) combo1_->addItem(QString::number(i - 1));
  if (deviceCount > 0) combo1_->setCurrentIndex(0);
  combo2_->setCurrentIndex(0);
  combo3_->setCurrentIndex(0);
  text1_->setText(QStringLiteral("50000"));
  // With all boxes checked, a Start without further input reads every channel.
  for (QCheckBox* check : check1_) check->setChecked(true);
}

void PanelWindow::enterRemoteMode() {
  // Disabling the frame disables the check boxes inside it. Stop is disabled already, while Exit
  // stays usable: state_ remains Idle, so closeEvent() lets the window close.
  for (QWidget* control : std::initializer_list<QWidget*>{combo1_, combo2_, combo3_, text1_, frame1_, command1_}) {
    control->setEnabled(false);
  }
  for (QCheckBox* check : check1_) check->setChecked(false);
  combo2_->setCurrentIndex(-1);  // the source's settings come with its description
  combo3_->setCurrentIndex(-1);
  trace_->setCaptions(QStringLiteral("time in the last 0.2 s (ms)"), QStringLiteral("waiting for the remote source"));
  remoteTimer_ = new QTimer(this);
  remoteTimer_->setObjectName(QStringLiteral("RemoteTimer"));
  remoteTimer_->setInterval(kTimerIntervalMs);
  connect(remoteTimer_, &QTimer::timeout, this, &PanelWindow::remoteTick);
  remoteTimer_->start();
  // Fills the window at once instead of after the first 150 ms.
  remoteTick();
}

void PanelWindow::showRemoteSettings(const orvex::net::Description& description) {
  const std::pair<std::uint64_t, std::uint64_t> shown{description.streamId, description.revision};
  // Rewrites the controls only when the stream or its revision changes, not on each timer tick.
  if (shownDescription_ == shown) return;
  shownDescription_ = shown;
  combo1_->setEditText(QString());
  combo2_->setEditText(QString::fromStdString(doubleText(description.rangeVolts)));
  // Whatever is not "ground" is shown as DC Coupled.
  combo3_->setCurrentIndex(description.coupling == "ground" ? 0 : 1);
  text1_->setText(QString::fromStdString(doubleText(description.requestedRate)));
  text2_->setText(QString::fromStdString(doubleText(description.sampleRate)));
  for (int channel = 0; channel < kChannels; ++channel) {
    const auto& carried = description.channels;
    check1_[channel]->setChecked(std::find(carried.begin(), carried.end(), channel) != carried.end());
  }
}

void PanelWindow::remoteTick() {
  // One copy serves the whole tick, so boxes, trace and status line agree even while the receiving
  // thread goes on changing its state.
  const RemoteSnapshot snapshot = remote_->snapshot();
  if (snapshot.description) showRemoteSettings(*snapshot.description);
  const auto texts = remoteChannelTexts(snapshot);
  for (int channel = 0; channel < kChannels; ++channel) {
    aiValue_[channel]->setText(QString::fromStdString(texts[channel]));
  }
  double spanMs = 0.0;
  std::vector<TraceView::ChannelTrace> traces = remoteTraces(snapshot, trace_->columnsWide(), spanMs);
  // Tested before the traces because a snapshot can still carry the slices of a connection that
  // has dropped; the message then replaces them. An empty problem means that no attempt has failed
  // yet, hence "connecting".
  if (!snapshot.connected) {
    trace_->showMessage((snapshot.problem.empty() ? QStringLiteral("connecting to %1") : QStringLiteral("not connected to %1"))
                            .arg(QString::fromStdString(snapshot.endpoint)));
  } else if (traces.empty()) {
    trace_->showMessage(QStringLiteral("waiting for the slices of %1").arg(QString::fromStdString(snapshot.source)));
  } else {
    trace_->showTraces(std::move(traces), spanMs);
  }
  statusLine_->setText(QString::fromStdString(remoteStatusText(snapshot, FeedClock::now())));
}

void PanelWindow::readControls() {
  // The row serves as the device index because load() adds the devices in order. A typed text that
  // matches no entry gives -1, which goes to the library as it is.
  deviceIndex_ = selectedEntry(*combo1_);
  // Range and rate come from the text, so a typed value counts without being an entry; the
  // coupling below has to match one.
  range_ = toFloat(leadingNumber(combo2_->currentText().toStdString()));
  requestedRate_ = leadingNumber(text1_->text().toStdString());
  switch (selectedEntry(*combo3_)) {
    case 0: couplingCode_ = kGroundCode; break;
    case 1: couplingCode_ = kDcCoupledCode; break;
    default: break;  // nothing selected: the coupling of the previous Start stays
  }
  std::array<bool, kChannels> checked{};
  for (int channel = 0; channel < kChannels; ++channel) checked[channel] = check1_[channel]->isChecked();
  channelMask_ = channelMask(checked);
}

std::int32_t PanelWindow::noted(const char* call, std::int32_t result) {
  // Only the first failure of an action is looked up and recorded, before the next call of the
  // sequence is made. Later failures pass through unchanged, and the result is returned either way
  // so that a caller can act on it.
  if (outcome_.isFirstFailure(result)) {
    const char* meaning = library_.GetOrvexErrorText(result);
    const std::string meaningText = meaning != nullptr ? meaning : "";
    outcome_.recordFailure({call, result, meaningText, failureReason(result, meaningText)});
  }
  return result;
}

std::string PanelWindow::failureReason(std::int32_t result, const std::string& meaning) {
  if (!failureHasAReason(result)) return {};
  // Zero-filled, so the buffer reads as an empty string if nothing is written to it. A reason
  // equal to the meaning is dropped, since the status would say the same thing twice.
  std::array<char, 256> text{};
  const std::optional<std::int32_t> length = library_.GetOrvexLastFailure(deviceIndex_, text.data(), text.size());
  if (!length || *length <= 0 || meaning == text.data()) return {};  // an older library, or nothing more to say
  return text.data();
}

void PanelWindow::showStatus() {
  std::string text = statusText(outcome_, losses_);
  // Callers that change state_ must do so before calling this, or the clipping text follows the
  // old state.
  if (state_ == State::Running) text += clippingText(clipMarks_);
  statusLine_->setText(QString::fromStdString(text));
}

void PanelWindow::start() {
  readControls();
  // A fresh outcome makes "first failure" count from this action, not from an earlier Start or
  // Stop.
  outcome_ = ActionOutcome("Start");
  losses_.reset();
  const std::int32_t index = deviceIndex_;
  noted("OpenDevice", library_.OpenDevice(index));
  noted("SetOrvexAiRange", library_.SetOrvexAiRange(index, kAllChannels, range_));
  noted("SetClockSource", library_.SetClockSource(index, ORVEX_CLOCK_INTERNAL, 0));
  const std::int32_t rateResult = noted("SetSampleRate", library_.SetSampleRate(index, requestedRate_, &achievedRate_));
  // The one failure that ends the sequence; after any other the remaining calls are still made and
  // the first failure is kept for the status line.
  if (rateResult < 0) {
    endWithoutRate(rateResult);
    return;
  }
  text2_->setText(QString::fromStdString(doubleText(achievedRate_)));
  noted("CalibrateAi", library_.CalibrateAi(index, kAllChannels));
  noted("SetInputSignal", library_.SetInputSignal(index, kAllChannels, couplingCode_));
  QThread::msleep(kSettleMs);
  // The trigger call is made with a last argument of 0 before StartRead and repeated with 1 after
  // it and a pause, so the reader is started before that second setting. Keep this order.
  noted("SetTrig", library_.SetTrig(index, 0, 1, 0));
  noted("SetChanSel", library_.SetChanSel(index, channelMask_));
  noted("StartRead", library_.StartRead(index));
  QThread::msleep(kSettleMs);
  noted("SetTrig", library_.SetTrig(index, 0, 1, 1));
  if (couplingCode_ == kGroundCode) outcome_.recordGroundedInputs();
  clipWatch_.restart();  // StartRead started the library's counts again
  // The range may differ from the last run's, so the old full-scale levels must not be used;
  // checkClipping() asks for them again.
  fullScale_ = {};

  timer1_->start();
  command1_->setEnabled(false);
  command2_->setEnabled(true);
  command3_->setEnabled(false);
  // Set before showStatus(), which adds the clipping text only while running.
  state_ = State::Running;
  showStatus();
}

void PanelWindow::endWithoutRate(std::int32_t rateResult) {
  // The device would sample at a rate the panel does not know, and each fetch and the trace's
  // time axis would follow the wrong one: the Start ends here, the index closed as Stop leaves it.
  achievedRate_ = 0.0;
  text2_->clear();
  outcome_.recordNoRate(rateResult);
  // The timer was not started on this path, so there is none to stop. The closing calls go through
  // noted() too, but the failure recorded first remains the one reported.
  stopAndClose(deviceIndex_);
  showIdle();
}

void PanelWindow::stop() {
  // Stopped first, so that no tick fetches from an index that is closed. deviceIndex_ is still the
  // one Start opened, whatever the combo box shows now.
  timer1_->stop();
  QThread::msleep(kSettleMs);
  outcome_ = ActionOutcome("Stop");
  losses_.reset();
  stopAndClose(deviceIndex_);
  clipMarks_ = {};  // nothing is watched any more
  showClipMarks();
  showIdle();
}

// Goes through all the calls even when one fails, so a half-finished Start is undone as far as
// possible. CloseDevice comes last because the calls before it work on the open index; its result
// is not noted.
void PanelWindow::stopAndClose(std::int32_t index) {
  noted("StopRead", library_.StopRead(index));
  noted("SetTrig", library_.SetTrig(index, 0, 1, 0));
  noted("ClearTrigger", library_.ClearTrigger(index));
  noted("ClearDataFifo", library_.ClearDataFifo(index));
  noted("SetInputSignal", library_.SetInputSignal(index, kAllChannels, kGroundCode));
  library_.CloseDevice(index);
}

void PanelWindow::showIdle() {
  command1_->setEnabled(true);
  command2_->setEnabled(false);
  command3_->setEnabled(true);
  state_ = State::Idle;
  showStatus();
}

void PanelWindow::showLosses() {
  RunLosses losses;
  losses.overwritten = library_.GetAiOverwritten(deviceIndex_);
  losses.transferErrors = library_.GetAiTransferErrors(deviceIndex_);
  losses.deviceDropped = library_.GetAiDeviceDropped(deviceIndex_);
  // A count the library did not answer (the index not open) shows nothing.
  const bool answered = losses.overwritten >= 0 && losses.transferErrors >= 0 &&
                        (!losses.deviceDropped || *losses.deviceDropped >= 0);
  if (answered) losses_ = losses; else losses_.reset();
  showStatus();
}

// Goes through closeEvent(), so the check for a running stream holds here as well.
void PanelWindow::exitPanel() { close(); }

void PanelWindow::closeEvent(QCloseEvent* event) {
  if (state_ == State::Running) {
    event->ignore();
    return;
  }
  event->accept();
}

void PanelWindow::tick() {
  // At 50,000 samples per second this is 10,000 per channel. Eight channels then need 80,000
  // floats, just under the fixed minimum of 80,001 that sampleArraySize() keeps.
  const std::int32_t count = samplesPerTick(achievedRate_);
  std::vector<float> samples(sampleArraySize(count, channelMask_));  // all zeros, gone at the end
  const std::int32_t fetched = library_.GetAi(deviceIndex_, count, channelMask_, samples.data(), kGetAiTimeoutMs);

  const auto texts = channelTexts(samples, count, channelMask_);
  for (int channel = 0; channel < kChannels; ++channel) {
    aiValue_[channel]->setText(QString::fromStdString(texts[channel]));
  }
  // The boxes show a failed fetch's zeros as the mean 0; the trace does not draw them.
  if (fetched >= 0) {
    trace_->showBlocks(samples, count, channelMask_, achievedRate_);
  } else {
    trace_->showNoSamples();
  }

  // Runs before showLosses(), whose status text includes the clipping marks set here.
  checkClipping(samples, count, fetched >= 0);
  showLosses();
}

void PanelWindow::checkClipping(std::span<const float> samples, std::int32_t count, bool fetched) {
  const auto now = ClipClock::now();
  // The samples lie in one block per enabled channel, in ascending order, so the start moves on
  // only for enabled ones. With channels 0 and 2 enabled and a count of 10,000, channel 2's block
  // starts at 10,000.
  std::size_t blockStart = 0;
  for (int channel = 0; channel < kChannels; ++channel) {
    if ((channelMask_ >> channel & 1) == 0) continue;
    bool blockClipped = false;
    if (fetched && count > 0) {
      if (!fullScale_[channel]) {
        FullScale levels{};
        // If the library gives no levels the entry stays empty: the block does not count as
        // clipped, and the next fetched block asks again.
        if (library_.GetAiFullScale(deviceIndex_, channel, &levels.low, &levels.high) == 0) {
          fullScale_[channel] = levels;
        }
      }
      const auto block = samples.subspan(blockStart, static_cast<std::size_t>(count));
      blockClipped = fullScale_[channel] && reachesFullScale(block, *fullScale_[channel]);
      blockStart += block.size();
    }
    // Also done after a failed fetch, since the library's own count can show clipping without a
    // block to look at.
    clipWatch_.observe(channel, library_.GetAiClipped(deviceIndex_, channel), blockClipped, now);
  }
  // Uses the same time as the observations above, so all channels are judged at one instant.
  clipMarks_ = clipWatch_.marked(now);
  showClipMarks();
}

void PanelWindow::showClipMarks() {
  for (int channel = 0; channel < kChannels; ++channel) clipMark_[channel]->setVisible(clipMarks_[channel]);
  trace_->setClipping(clipMarks_);
}

}  // namespace orvex_panel
