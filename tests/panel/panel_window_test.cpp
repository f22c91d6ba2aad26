// Form1 as a user drives it, against a fake libOrvex.so that records the calls.
#include <chrono>
#include <memory>

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QtTest>

#include "fake_orvex.h"
#include "orvex_library.h"
#include "panel_window.h"
#include "trace_view.h"

using namespace orvex_panel;

namespace {

// A type of its own, so that a catch for it takes the loader's report and lets other exceptions
// through.
struct LoaderFailure {
  std::string text;
};

// Passed to OrvexLibrary as its failure handler. Throwing leaves the library call that failed and
// carries the loader's text to the test.
void throwLoaderFailure(const std::string& text) { throw LoaderFailure{text}; }

// The recorded calls from index first to the end. A test notes FakeCallCount() before an action
// and passes it here to see that action's calls alone; if nothing was called since, the list is
// empty.
QStringList callsFrom(int first) {
  QStringList calls;
  for (int i = first; i < FakeCallCount(); ++i) calls << QString::fromLatin1(FakeCall(i));
  return calls;
}

// Position of the first such call in the whole record at or after from, or -1 if there is none. A
// call that recurs in a later run is found at its first place.
int indexOfCall(const QString& call, int from = 0) { return callsFrom(0).indexOf(call, from); }

// The stop test subtracts this from FakeCallSeconds(), so the two must read the same clock.
double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One window on the fake library, shown on the offscreen screen.
class Panel {
 public:
  // Building the window already calls FindUSBDAQ, so a test that wants another number of devices
  // sets it on the fake before making a Panel.
  explicit Panel(const char* libraryPath = FAKE_ORVEX_PATH)
      : library_(libraryPath, throwLoaderFailure), window_(std::make_unique<PanelWindow>(library_)) {
    window_->show();
  }

  PanelWindow& window() { return *window_; }
  OrvexLibrary& library() { return library_; }

  template <typename Widget>
  Widget* find(const QString& name) {
    // Looks a control up by object name and widget class. A missing one aborts the program, which
    // lets the helpers below use the result without a null check.
    Widget* widget = window_->findChild<Widget*>(name);
    if (widget == nullptr) qFatal("no control %s", qPrintable(name));
    return widget;
  }
  QComboBox* combo(int n) { return find<QComboBox>(QStringLiteral("Combo%1").arg(n)); }
  QLineEdit* text(int n) { return find<QLineEdit>(QStringLiteral("Text%1").arg(n)); }
  QCheckBox* check(int channel) { return find<QCheckBox>(QStringLiteral("Check1_%1").arg(channel)); }
  QLineEdit* value(int channel) { return find<QLineEdit>(QStringLiteral("Ai_Value_%1").arg(channel)); }
  QPushButton* button(int n) { return find<QPushButton>(QStringLiteral("Command%1").arg(n)); }
  QTimer* timer() { return find<QTimer>(QStringLiteral("Timer1")); }
  QString status() { return find<QLabel>(QStringLiteral("StatusLine"))->text(); }

  QStringList values() {
    QStringList texts;
    for (int channel = 0; channel < 8; ++channel) texts << value(channel)->text();
    return texts;
  }
  // Bit k of the mask stands for channel k: 129 = 1 + 128 checks channels 0 and 7 and clears the
  // other six.
  void checkOnly(int mask) {
    for (int channel = 0; channel < 8; ++channel) check(channel)->setChecked((mask >> channel & 1) != 0);
  }
  // Replaces the edit field's text as a user would: select it all, then type.
  void type(QComboBox* box, const QString& text) {
    box->lineEdit()->selectAll();
    QTest::keyClicks(box->lineEdit(), text);
  }
  void type(QLineEdit* box, const QString& text) {
    box->selectAll();
    QTest::keyClicks(box, text);
  }
  // A mouse event and not a direct call of the handler, so a disabled button does not react. The
  // handler has finished when this returns, and tests read the recorded calls right after it.
  void click(int n) { QTest::mouseClick(button(n), Qt::LeftButton); }

 private:
  // The window keeps using the library it was built on, so the library is declared first: it is
  // built before the window and destroyed after it.
  OrvexLibrary library_;
  std::unique_ptr<PanelWindow> window_;
};

}  // namespace

// QtTest runs the private slots in the order declared. One ending in _data is no test itself: it
// fills the table of rows with which the test of the same name is repeated.
class PanelWindowTest : public QObject {
  Q_OBJECT

 private slots:
  // QtTest calls this before every test and every data row. The tests index the record from 0 and
  // expect calls to succeed unless told otherwise, so nothing may remain of the row before.
  void init() { FakeReset(); }

  void loadingListsTheDevicesAndSetsTheDefaults_data();
  void loadingListsTheDevicesAndSetsTheDefaults();
  void controlsSitWhereTheFormPlacesThem();
  void windowHasNoButtonsOfItsOwnAndGreyOutputs();
  void boxesAreNamedByTheirCaptions();
  void startCallsTheLibraryInOrderPastFailures_data();
  void startCallsTheLibraryInOrderPastFailures();
  void startWithoutARateEndsThere_data();
  void startWithoutARateEndsThere();
  void startSleepsBeforeEachTrigger();
  void couplingTypedToNoEntryKeepsThePreviousCode();
  void stopCallsTheLibraryInOrderAndBoxesKeepTheirTexts();
  void readoutShowsEachEnabledChannelsMean_data();
  void readoutShowsEachEnabledChannelsMean();
  void statusCountsLostSetsWhileRunning();
  void aClippingChannelIsMarkedUntilItStops();
  void anOlderLibraryWithoutTheDropEstimateStillRuns();
  void windowClosesOnlyWhenIdle();
  void missingLibraryOrFunctionGivesTheLoadersText_data();
  void missingLibraryOrFunctionGivesTheLoadersText();
};

// With no device the list is empty and the selection is -1; the Start test below shows that this
// -1 is then passed to the library as the device index.
void PanelWindowTest::loadingListsTheDevicesAndSetsTheDefaults_data() {
  QTest::addColumn<int>("devices");
  QTest::addColumn<QStringList>("list");
  QTest::addColumn<int>("selected");
  QTest::newRow("none") << 0 << QStringList{} << -1;
  QTest::newRow("one") << 1 << QStringList{"0"} << 0;
  QTest::newRow("two") << 2 << QStringList{"0", "1"} << 0;
}

// Checks the form before anything is pressed. FindUSBDAQ is the one call allowed so far: no device
// may be opened just by showing the window.
void PanelWindowTest::loadingListsTheDevicesAndSetsTheDefaults() {
  QFETCH(int, devices);
  QFETCH(QStringList, list);
  QFETCH(int, selected);
  FakeSetDeviceCount(devices);
  Panel panel;
  QCOMPARE(callsFrom(0), QStringList{"FindUSBDAQ()"});

  QStringList entries;
  for (int i = 0; i < panel.combo(1)->count(); ++i) entries << panel.combo(1)->itemText(i);
  QCOMPARE(entries, list);
  QCOMPARE(panel.combo(1)->currentIndex(), selected);
  QCOMPARE(panel.combo(2)->count(), 3);
  QCOMPARE(panel.combo(2)->itemText(2), QStringLiteral("0.1"));
  QCOMPARE(panel.combo(2)->currentText(), QStringLiteral("10"));
  QCOMPARE(panel.combo(3)->currentText(), QStringLiteral("Ground"));
  QCOMPARE(panel.combo(3)->itemText(1), QStringLiteral("DC Coupled"));
  for (int n = 1; n <= 3; ++n) QVERIFY(panel.combo(n)->isEditable());
  QCOMPARE(panel.text(1)->text(), QStringLiteral("50000"));
  // The achieved rate is empty until a Start has set one, and the box is disabled because it is an
  // output.
  QCOMPARE(panel.text(2)->text(), QString());
  QVERIFY(!panel.text(2)->isEnabled());
  for (int channel = 0; channel < 8; ++channel) {
    QVERIFY(panel.check(channel)->isChecked());
    QCOMPARE(panel.check(channel)->text(), QStringLiteral("Ai %1").arg(channel));
    QCOMPARE(panel.value(channel)->text(), QString());
  }
  QCOMPARE(panel.find<QGroupBox>("Frame1")->title(), QStringLiteral("ChanSel"));
  QCOMPARE(panel.button(1)->text(), QStringLiteral("Start"));
  QVERIFY(panel.button(1)->isEnabled());
  QCOMPARE(panel.button(2)->text(), QStringLiteral("Stop"));
  QVERIFY(!panel.button(2)->isEnabled());
  QCOMPARE(panel.button(3)->text(), QStringLiteral("Exit"));
  QVERIFY(panel.button(3)->isEnabled());
  QVERIFY(!panel.timer()->isActive());
  QCOMPARE(panel.timer()->interval(), 150);
  QCOMPARE(panel.window().state(), PanelWindow::State::Idle);
  QCOMPARE(panel.status(), QStringLiteral("Idle"));
}

// The form's positions are in twips, 1440 to the inch. At 96 dots per inch 15 twips make a pixel,
// so Label1 at (840, 480), 1215 wide, comes to (56, 32), 81 pixels wide.
void PanelWindowTest::controlsSitWhereTheFormPlacesThem() {
  Panel panel;
  const double dpiX = panel.window().screen()->logicalDotsPerInchX();
  const double dpiY = panel.window().screen()->logicalDotsPerInchY();
  // Horizontal measures use the horizontal resolution and vertical ones the vertical, since a
  // screen may differ in the two.
  const auto pixels = [&](int left, int top, int width, int height) {
    return QRect(twipsToPixels(left, dpiX), twipsToPixels(top, dpiY), twipsToPixels(width, dpiX),
                 twipsToPixels(height, dpiY));
  };
  struct Place {
    QString name;
    QRect rect;
  };
  std::vector<Place> places = {
      {"Label1", pixels(840, 480, 1215, 255)},    {"Combo1", pixels(2160, 480, 1215, 315)},
      {"Label2", pixels(720, 1080, 1215, 255)},   {"Combo2", pixels(2160, 1080, 1215, 315)},
      {"Label3", pixels(840, 1680, 1215, 375)},   {"Text1", pixels(2160, 1680, 1215, 375)},
      {"Label4", pixels(840, 2280, 1215, 255)},   {"Text2", pixels(2160, 2280, 1215, 375)},
      {"Label5", pixels(840, 2880, 1215, 255)},
      {"Frame1", pixels(1320, 3480, 2055, 4695)}, {"Command1", pixels(5640, 5520, 1215, 495)},
      {"Command2", pixels(5640, 6120, 1215, 495)}, {"Command3", pixels(5640, 6720, 1215, 495)},
  };
  // The eight output rows are 600 twips apart. Their labels continue the form's numbering, so
  // channel 0 has Label6 and channel 7 Label13, at top 480 + 600 * 7 = 4680.
  for (int k = 0; k < 8; ++k) {
    places.push_back({QStringLiteral("Label%1").arg(6 + k), pixels(3840, 480 + 600 * k, 1215, 255)});
    places.push_back({QStringLiteral("Ai_Value_%1").arg(k), pixels(5280, 480 + 600 * k, 2415, 375)});
  }
  int rightmost = 0;
  for (const Place& place : places) {
    const QWidget* widget = panel.find<QWidget>(place.name);
    QVERIFY2(widget->geometry() == place.rect, qPrintable(place.name));
    // Remembers the right edge of the widest-reaching control, against which the trace's position
    // is checked at the end.
    rightmost = std::max(rightmost, widget->geometry().right());
  }
  // The coupling box sits where the form places it, widened as far as its longest entry needs.
  const QRect coupling = panel.combo(3)->geometry();
  const QRect placed = pixels(2160, 2880, 1215, 315);
  QCOMPARE(coupling.topLeft(), placed.topLeft());
  QCOMPARE(coupling.height(), placed.height());
  QVERIFY(coupling.width() >= placed.width());
  // The widening has a limit: the box must end before the labels of the output column begin.
  QVERIFY(coupling.right() < panel.find<QWidget>("Label6")->geometry().left());
  // Every entry shows whole: the edit field's right edge lies past its last character.
  for (int n : {2, 3}) {
    QComboBox* box = panel.combo(n);
    for (int i = 0; i < box->count(); ++i) {
      box->setCurrentIndex(i);
      QLineEdit* field = box->lineEdit();
      // The position under the field's last pixel must be the text's length, 10 for "DC Coupled".
      // If the text were cut off, an earlier character would lie there.
      QVERIFY2(field->cursorPositionAt(QPoint(field->width() - 1, field->height() / 2)) == field->text().size(),
               qPrintable(field->text()));
    }
  }
  // The check boxes lie inside the frame, at left 2160 and top 3840 + 480 k on the form.
  for (int k = 0; k < 8; ++k) {
    QCheckBox* check = panel.check(k);
    QCOMPARE(check->parentWidget()->objectName(), QStringLiteral("Frame1"));
    // A check box's own geometry is relative to Frame1, so its corner is mapped to the window
    // before it is compared. The size is left out: pixels() gets 0 for it and only the corner is
    // used.
    QCOMPARE(check->mapTo(&panel.window(), QPoint(0, 0)), pixels(2160, 3840 + 480 * k, 0, 0).topLeft());
  }
  // What the panel adds lies right of and under the form's controls.
  QVERIFY(panel.find<QWidget>("Trace")->geometry().left() > rightmost);
  QVERIFY(panel.find<QWidget>("StatusLine")->geometry().top() > panel.find<QWidget>("Frame1")->geometry().bottom());
}

void PanelWindowTest::windowHasNoButtonsOfItsOwnAndGreyOutputs() {
  Panel panel;
  QCOMPARE(panel.window().objectName(), QStringLiteral("Form1"));
  QCOMPARE(panel.window().windowTitle(), QStringLiteral("Form1"));
  const Qt::WindowFlags flags = panel.window().windowFlags();
  // With this hint Qt adds no title bar buttons by default, so the absence of the four hints below
  // does mean that the window has none.
  QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
  for (const Qt::WindowType button : {Qt::WindowSystemMenuHint, Qt::WindowCloseButtonHint,
                                      Qt::WindowMinimizeButtonHint, Qt::WindowMaximizeButtonHint}) {
    QVERIFY(!flags.testFlag(button));
  }
  const QColor grey = panel.window().palette().color(QPalette::Window);
  QVERIFY(panel.text(1)->palette().color(QPalette::Base) != grey);
  // Text2 is disabled and so is painted from the palette's Disabled group; the value boxes are
  // asked for the colour of their current group. Text1 takes input and must differ from the grey.
  QCOMPARE(panel.text(2)->palette().color(QPalette::Disabled, QPalette::Base), grey);
  for (int channel = 0; channel < 8; ++channel) QCOMPARE(panel.value(channel)->palette().color(QPalette::Base), grey);
}

void PanelWindowTest::boxesAreNamedByTheirCaptions() {
  Panel panel;
  QList<QPair<QString, QString>> names = {{"Text1", "SampleRate"}, {"Text2", "MySampleRate"}, {"Command1", "Start"}};
  for (int k = 0; k < 8; ++k) {
    names.append({QStringLiteral("Ai_Value_%1").arg(k), QStringLiteral("Ai %1").arg(k)});
    names.append({QStringLiteral("Check1_%1").arg(k), QStringLiteral("Ai %1").arg(k)});
  }
  for (const auto& [control, caption] : names) {
    // Qt owns the interface it returns here, so the test does not delete it.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(panel.find<QWidget>(control));
    QVERIFY2(accessible != nullptr, qPrintable(control));
    QCOMPARE(accessible->text(QAccessible::Name), caption);
  }
  // On Linux a combo box's accessible name is its value; screen readers take its caption from the
  // label that labels it, and its edit field carries the caption as its name.
  const QList<QPair<QString, QString>> labelled = {{"Combo1", "DeviceIndex"}, {"Combo2", "AiRange"},
                                                   {"Combo3", "InputCoupled"}, {"Text1", "SampleRate"},
                                                   {"Ai_Value_3", "Ai 3"}};
  for (const auto& [control, caption] : labelled) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(panel.find<QWidget>(control));
    QStringList labels;
    for (const auto& [label, relation] : accessible->relations(QAccessible::Label)) {
      labels << label->text(QAccessible::Name);
    }
    // The whole list is compared, so a control with no label fails, and so does one claimed by
    // two.
    QCOMPARE(labels, QStringList{caption});
    // The cast gives null for Text1 and Ai_Value_3, so the edit field's name is checked for the
    // three combo boxes alone.
    if (auto* combo = qobject_cast<QComboBox*>(panel.find<QWidget>(control))) {
      QCOMPARE(QAccessible::queryAccessibleInterface(combo->lineEdit())->text(QAccessible::Name), caption);
    }
  }
}

// Each row gives the user's choices, the failures the fake is to return and the exact calls that
// one click on Start must make, including the queries for error texts.
void PanelWindowTest::startCallsTheLibraryInOrderPastFailures_data() {
  QTest::addColumn<int>("devices");
  QTest::addColumn<int>("device");     // entry chosen in Combo1, -1: as loaded
  QTest::addColumn<QString>("range");  // typed into Combo2, empty: as loaded
  QTest::addColumn<QString>("rate");   // typed into Text1, empty: as loaded
  QTest::addColumn<int>("coupling");   // entry chosen in Combo3, -1: as loaded
  QTest::addColumn<int>("checked");    // mask of the checked boxes
  // Written as "Function=code", for example "OpenDevice=-1".
  QTest::addColumn<QStringList>("failures");
  QTest::addColumn<QStringList>("calls");
  QTest::addColumn<QString>("achieved");
  QTest::addColumn<QString>("status");

  // The defaults in the calls: range 10, rate 50000, all eight channels as mask 255, and code 3
  // for Ground. The trigger is set twice, off before the channels are chosen and on after
  // StartRead.
  QTest::newRow("one device as loaded")
      << 1 << -1 << "" << "" << -1 << 255 << QStringList{}
      << QStringList{"OpenDevice(0)", "SetOrvexAiRange(0,255,10)", "SetClockSource(0,1,0)",
                     "SetSampleRate(0,50000)", "CalibrateAi(0,255)", "SetInputSignal(0,255,3)",
                     "SetTrig(0,0,1,0)", "SetChanSel(0,255)", "StartRead(0)", "SetTrig(0,0,1,1)"}
      << "50000" << "Start: every call succeeded; inputs grounded: choose DC Coupled to see the signals";
  // Both OpenDevice and SetOrvexAiRange fail, yet the sequence runs to its end. An error text is
  // fetched for the first failure alone, and that is the one the status names.
  QTest::newRow("empty list: index -1, the first failure is named")
      << 0 << -1 << "" << "" << -1 << 255 << QStringList{"OpenDevice=-1", "SetOrvexAiRange=-4"}
      << QStringList{"OpenDevice(-1)", "GetOrvexErrorText(-1)", "GetOrvexLastFailure(-1)", "SetOrvexAiRange(-1,255,10)",
                     "SetClockSource(-1,1,0)", "SetSampleRate(-1,50000)", "CalibrateAi(-1,255)",
                     "SetInputSignal(-1,255,3)", "SetTrig(-1,0,1,0)", "SetChanSel(-1,255)", "StartRead(-1)",
                     "SetTrig(-1,0,1,1)"}
      << "50000" << "Start: OpenDevice: -1, fake meaning of -1; inputs grounded: choose DC Coupled to see the signals";
  // Typed numbers are read as far as they go: "1.5e4 S/s" gives 15000. The checked boxes, mask
  // 129, reach SetChanSel only; range, calibration and coupling still go to all channels, 255. DC
  // Coupled is code 0 and brings no note about grounded inputs.
  QTest::newRow("second of two, typed range and rate, DC, channels 0 and 7")
      << 2 << 1 << "5" << "1.5e4 S/s" << 1 << 129 << QStringList{}
      << QStringList{"OpenDevice(1)", "SetOrvexAiRange(1,255,5)", "SetClockSource(1,1,0)",
                     "SetSampleRate(1,15000)", "CalibrateAi(1,255)", "SetInputSignal(1,255,0)",
                     "SetTrig(1,0,1,0)", "SetChanSel(1,129)", "StartRead(1)", "SetTrig(1,0,1,1)"}
      << "15000" << "Start: every call succeeded";
  // Text without a number counts as 0 and is passed on, and a leading space does no harm. With no
  // box checked the mask is 0 and the run starts all the same.
  QTest::newRow("letters for a range, no channel")
      << 1 << -1 << "abc" << " 2500.75" << 0 << 0 << QStringList{}
      << QStringList{"OpenDevice(0)", "SetOrvexAiRange(0,255,0)", "SetClockSource(0,1,0)",
                     "SetSampleRate(0,2500.75)", "CalibrateAi(0,255)", "SetInputSignal(0,255,3)",
                     "SetTrig(0,0,1,0)", "SetChanSel(0,0)", "StartRead(0)", "SetTrig(0,0,1,1)"}
      << "2500.75" << "Start: every call succeeded; inputs grounded: choose DC Coupled to see the signals";
  // A failed calibration does not stop the run. Its text is looked up at once, before the next
  // call, and the status adds what it means for the readings.
  QTest::newRow("calibration could not measure")
      << 1 << -1 << "" << "" << -1 << 255 << QStringList{"CalibrateAi=-10"}
      << QStringList{"OpenDevice(0)", "SetOrvexAiRange(0,255,10)", "SetClockSource(0,1,0)",
                     "SetSampleRate(0,50000)", "CalibrateAi(0,255)", "GetOrvexErrorText(-10)",
                     "SetInputSignal(0,255,3)", "SetTrig(0,0,1,0)", "SetChanSel(0,255)", "StartRead(0)",
                     "SetTrig(0,0,1,1)"}
      << "50000" << "Start: CalibrateAi: -10, fake meaning of -10 (the channels concerned read uncorrected); inputs grounded: choose DC Coupled to see the signals";
}

// Applies a row to a new window, clicks Start once and compares calls, achieved rate and status,
// then the state of timer and buttons.
void PanelWindowTest::startCallsTheLibraryInOrderPastFailures() {
  QFETCH(int, devices);
  QFETCH(int, device);
  QFETCH(QString, range);
  QFETCH(QString, rate);
  QFETCH(int, coupling);
  QFETCH(int, checked);
  QFETCH(QStringList, failures);
  QFETCH(QStringList, calls);
  QFETCH(QString, achieved);
  QFETCH(QString, status);
  FakeSetDeviceCount(devices);
  // The failures are set before the window is built, and stay in force for the whole row.
  for (const QString& failure : failures) {
    const QStringList parts = failure.split('=');
    FakeSetResult(parts[0].toLatin1().constData(), parts[1].toInt());
  }
  Panel panel;
  // A value of -1 or an empty text leaves the control as it was loaded, so a row can test the
  // defaults.
  if (device >= 0) panel.combo(1)->setCurrentIndex(device);
  if (!range.isEmpty()) panel.type(panel.combo(2), range);
  if (!rate.isEmpty()) panel.type(panel.text(1), rate);
  if (coupling >= 0) panel.combo(3)->setCurrentIndex(coupling);
  panel.checkOnly(checked);

  // Counted after the controls are set, so that FindUSBDAQ from building the window is not among
  // the calls compared.
  const int first = FakeCallCount();
  panel.click(1);
  QCOMPARE(callsFrom(first), calls);
  QCOMPARE(panel.text(2)->text(), achieved);
  QCOMPARE(panel.status(), status);
  // Running whatever the library answered, but for SetSampleRate.
  QCOMPARE(panel.window().state(), PanelWindow::State::Running);
  QVERIFY(panel.timer()->isActive());
  QVERIFY(!panel.button(1)->isEnabled());
  QVERIFY(panel.button(2)->isEnabled());
  QVERIFY(!panel.button(3)->isEnabled());
}

// A missing rate is the one failure that ends a Start. The calls expected after it are those of
// Stop, so the device is closed again before the window goes back to idle.
void PanelWindowTest::startWithoutARateEndsThere_data() {
  QTest::addColumn<QString>("failures");
  QTest::addColumn<QStringList>("calls");
  QTest::addColumn<QString>("status");
  const QStringList stopCalls{"StopRead(0)", "SetTrig(0,0,1,0)", "ClearTrigger(0)", "ClearDataFifo(0)",
                              "SetInputSignal(0,255,3)", "CloseDevice(0)"};
  // SetSampleRate is the first failure here, so its text is looked up and named, followed by the
  // note that nothing was started.
  QTest::newRow("the rate is refused")
      << "SetSampleRate=-9"
      << QStringList{"OpenDevice(0)", "SetOrvexAiRange(0,255,10)", "SetClockSource(0,1,0)",
                     "SetSampleRate(0,1000000000)", "GetOrvexErrorText(-9)"} + stopCalls
      << "Start: SetSampleRate: -9, fake meaning of -9; not started: no sample rate was set";
  // Here OpenDevice failed first and takes the place of the named failure, with the library's own
  // reason in brackets. SetSampleRate is then mentioned by its code alone, and no text is fetched
  // for it.
  QTest::newRow("an earlier call failed first")
      << "OpenDevice=-2 SetSampleRate=-4"
      << QStringList{"OpenDevice(0)", "GetOrvexErrorText(-2)", "GetOrvexLastFailure(0)", "SetOrvexAiRange(0,255,10)",
                     "SetClockSource(0,1,0)", "SetSampleRate(0,1000000000)"} + stopCalls
      << "Start: OpenDevice: -2, fake meaning of -2 (the library's reason); not started: SetSampleRate (-4) set no rate";
}

// Makes a good run first and then one without a rate, to show that the second leaves nothing of
// the first behind: no rate in the box, no timer and no fetch.
void PanelWindowTest::startWithoutARateEndsThere() {
  QFETCH(QString, failures);
  QFETCH(QStringList, calls);
  QFETCH(QString, status);
  Panel panel;
  panel.combo(3)->setCurrentIndex(1);  // DC Coupled: no note of grounded inputs either way
  panel.click(1);  // a run at 50,000 S/s first, so that MySampleRate has a rate to lose
  // A recorded fetch proves that the first run really ticked. Its count is 10000, a fifth of the
  // 50000 S/s.
  QTRY_VERIFY(callsFrom(0).contains("GetAi(0,10000,255,1000)"));
  panel.click(2);
  QCOMPARE(panel.text(2)->text(), QStringLiteral("50000"));

  for (const QString& failure : failures.split(' ')) {
    const QStringList parts = failure.split('=');
    FakeSetResult(parts[0].toLatin1().constData(), parts[1].toInt());
  }
  FakeSetLastFailure("the library's reason");  // named only for a failure the library keeps one of
  // "1e9" must reach the library as 1000000000, the value in both rows' calls.
  panel.type(panel.text(1), "1e9");
  const int first = FakeCallCount();
  panel.click(1);
  QCOMPARE(callsFrom(first), calls);
  QCOMPARE(panel.text(2)->text(), QString());
  QCOMPARE(panel.status(), status);
  QCOMPARE(panel.window().state(), PanelWindow::State::Idle);
  QVERIFY(!panel.timer()->isActive());
  QVERIFY(panel.button(1)->isEnabled());
  QVERIFY(!panel.button(2)->isEnabled());
  QVERIFY(panel.button(3)->isEnabled());
  // Twice the timer's 150 ms, so a timer left running would have added a GetAi to the record.
  QTest::qWait(300);  // no fetch follows
  QCOMPARE(callsFrom(first), calls);
}

// Compares the times the fake noted for neighbouring calls. Only a lower limit is checked, as a
// sleep may last longer than asked but not shorter.
void PanelWindowTest::startSleepsBeforeEachTrigger() {
  Panel panel;
  panel.click(1);
  // Finds the first occurrence of each call. That is enough with a single Start and no Stop, which
  // would send SetTrig(0,0,1,0) a second time.
  const auto gap = [](const QString& before, const QString& after) {
    return FakeCallSeconds(indexOfCall(after)) - FakeCallSeconds(indexOfCall(before));
  };
  QVERIFY(gap("SetInputSignal(0,255,3)", "SetTrig(0,0,1,0)") >= 0.050);
  QVERIFY(gap("StartRead(0)", "SetTrig(0,0,1,1)") >= 0.050);
}

// Text that matches no entry leaves the coupling code of the run before. The code goes from 0 at
// first, through 3 for Ground, which "DC" does not change, to 0 again once "DC Coupled" is typed.
void PanelWindowTest::couplingTypedToNoEntryKeepsThePreviousCode() {
  Panel panel;
  // Nothing selected at the first Start: the code is still its initial 0.
  panel.type(panel.combo(3), "Grnd");
  panel.click(1);
  QVERIFY(callsFrom(0).contains("SetInputSignal(0,255,0)"));
  panel.click(2);

  panel.combo(3)->setCurrentIndex(0);  // Ground
  panel.click(1);
  panel.click(2);
  panel.type(panel.combo(3), "DC");  // no entry is exactly "DC"
  // Counted after Stop, because Stop sends SetInputSignal(0,255,3) itself and would satisfy the
  // check below without the new Start.
  const int first = FakeCallCount();
  panel.click(1);
  QVERIFY(callsFrom(first).contains("SetInputSignal(0,255,3)"));
  panel.click(2);

  panel.type(panel.combo(3), "DC Coupled");  // typed in full, it is the entry
  // Counted anew for the same reason: the first Start of this test already sent code 0.
  const int typed = FakeCallCount();
  panel.click(1);
  QVERIFY(callsFrom(typed).contains("SetInputSignal(0,255,0)"));
}

// Takes one run to its end and checks the order of the closing calls, the idle state and that the
// last readings stay on show; then a second run whose Stop fails.
void PanelWindowTest::stopCallsTheLibraryInOrderAndBoxesKeepTheirTexts() {
  // Quarter steps are exact in binary, so the boxes show short texts such as 1.75 for channel 7.
  for (int channel = 0; channel < 8; ++channel) FakeSetChannelValue(channel, 0.25f * channel);
  Panel panel;
  panel.click(1);
  // A value in the last box shows that a tick has filled the boxes, so there are texts to keep.
  QTRY_COMPARE(panel.value(7)->text(), QStringLiteral("1.75"));
  const QStringList shown = panel.values();

  const int first = FakeCallCount();
  // Read before the click, so the pause that Stop makes before its first call, StopRead, falls
  // between the two times.
  const double clicked = steadySeconds();
  panel.click(2);
  // Reading stops first and the device is closed last. In between the trigger goes off, trigger
  // and FIFO are cleared, and the inputs are set to code 3, the one Ground uses.
  QCOMPARE(callsFrom(first), (QStringList{"StopRead(0)", "SetTrig(0,0,1,0)", "ClearTrigger(0)", "ClearDataFifo(0)",
                                          "SetInputSignal(0,255,3)", "CloseDevice(0)"}));
  QVERIFY(FakeCallSeconds(first) - clicked >= 0.050);  // the timer's last tick is given time to end
  QCOMPARE(panel.window().state(), PanelWindow::State::Idle);
  QVERIFY(!panel.timer()->isActive());
  QVERIFY(panel.button(1)->isEnabled());
  QVERIFY(!panel.button(2)->isEnabled());
  QVERIFY(panel.button(3)->isEnabled());
  QCOMPARE(panel.status(), QStringLiteral("Stop: every call succeeded"));

  QTest::qWait(400);  // no tick comes any more, and the boxes keep the last one's texts
  // Still the six calls of Stop after 400 ms, more than two intervals of the timer.
  QCOMPARE(callsFrom(first).size(), 6);
  QCOMPARE(panel.values(), shown);

  // StopRead is not among Start's calls, so this failure first shows at the Stop that follows.
  FakeSetResult("StopRead", -8);
  panel.click(1);
  panel.click(2);
  QCOMPARE(panel.status(), QStringLiteral("Stop: StopRead: -8, fake meaning of -8"));
}

// The sample count asked of GetAi is a fifth of the achieved rate, rounded down: 12342.5 / 5 =
// 2468.5 gives 2468. The mask in the same call is that of the checked boxes.
void PanelWindowTest::readoutShowsEachEnabledChannelsMean_data() {
  QTest::addColumn<double>("rate");
  QTest::addColumn<int>("checked");
  QTest::addColumn<bool>("delivers");
  QTest::addColumn<QString>("getAi");
  QTest::addColumn<QStringList>("texts");
  const QStringList zeros{"0", "0", "0", "0", "0", "0", "0", "0"};
  const QStringList all{"0.5", "1", "1.5", "2", "2.5", "3", "3.5", "4"};
  QTest::newRow("all channels at 50000") << 50000.0 << 255 << true << "GetAi(0,10000,255,1000)" << all;
  // Mask 10 = 2 + 8, channels 1 and 3. The boxes of the channels left out show 0 and do not stay
  // empty.
  QTest::newRow("channels 1 and 3") << 50000.0 << 10 << true << "GetAi(0,10000,10,1000)"
                                    << QStringList{"0", "1", "0", "2", "0", "0", "0", "0"};
  QTest::newRow("no channel") << 50000.0 << 0 << true << "GetAi(0,10000,0,1000)" << zeros;
  QTest::newRow("12342.5 S/s: count 2468") << 12342.5 << 1 << true << "GetAi(0,2468,1,1000)"
                                           << QStringList{"0.5", "0", "0", "0", "0", "0", "0", "0"};
  // 2 / 5 = 0.4 rounds down to 0 samples. GetAi is still called, and with nothing to average the
  // boxes must show 0.
  QTest::newRow("achieved 2 S/s: count 0") << 2.0 << 255 << true << "GetAi(0,0,255,1000)" << zeros;
  // The fetch is made but brings no data: the boxes go to 0 and, as the test checks, the trace
  // stays empty.
  QTest::newRow("GetAi times out") << 50000.0 << 255 << false << "GetAi(0,10000,255,1000)" << zeros;
  // 500000 / 5 = 100000 samples for each of eight channels, 800000 values in one fetch.
  QTest::newRow("8 x 500 kS/s, beyond the fixed array") << 500000.0 << 255 << true << "GetAi(0,100000,255,1000)"
                                                          << all;
}

// Gives every channel its own constant value, so a mean or a trace taken from the wrong channel's
// samples shows up as a wrong number.
void PanelWindowTest::readoutShowsEachEnabledChannelsMean() {
  QFETCH(double, rate);
  QFETCH(int, checked);
  QFETCH(bool, delivers);
  QFETCH(QString, getAi);
  QFETCH(QStringList, texts);
  // Sets the rate the fake reports as achieved while Text1 keeps its 50000, so the count in GetAi
  // must come from the achieved rate and not from the typed one.
  FakeSetAchievedRate(rate);
  FakeSetGetAiDelivers(delivers);
  for (int channel = 0; channel < 8; ++channel) FakeSetChannelValue(channel, 0.5f + 0.5f * channel);
  Panel panel;
  panel.checkOnly(checked);
  panel.click(1);
  // The first fetch comes a timer interval after the click, so the boxes are polled and not read
  // once.
  QTRY_COMPARE(panel.values(), texts);
  QVERIFY2(callsFrom(0).contains(getAi), qPrintable(callsFrom(0).join(' ')));

  // The trace draws each enabled channel's own block, and nothing of a fetch that failed.
  const int count = samplesPerTick(rate);
  QList<int> traced;
  for (const auto& trace : panel.find<TraceView>("Trace")->traces()) {
    traced << trace.channel;
    for (const TraceColumn& column : trace.columns) {
      // The input is constant, so a column's lowest and highest sample must both be the channel's
      // value, for example 2 for channel 3.
      QCOMPARE(column.low, 0.5f + 0.5f * trace.channel);
      QCOMPARE(column.high, column.low);
    }
  }
  QList<int> enabled;
  // Nothing is expected when the fetch failed or asked for 0 samples; otherwise the checked
  // channels in rising order, which is also the order the traces must have.
  for (int channel = 0; channel < 8 && delivers && count > 0; ++channel) {
    if (checked >> channel & 1) enabled << channel;
  }
  QCOMPARE(traced, enabled);
}

// The counts are shown as the library last gave them, not added up by the window: after 7 and then
// 19 the status says 19.
void PanelWindowTest::statusCountsLostSetsWhileRunning() {
  FakeSetOverwritten(7);
  Panel panel;
  panel.click(1);
  // Grounded inputs stay said while the counts follow every fetch.
  QTRY_COMPARE(panel.status(), QStringLiteral("Start: every call succeeded; inputs grounded: choose DC Coupled to see "
                                              "the signals; 7 sets lost on the host, 0 dropped by the device"));
  FakeSetOverwritten(19);
  // The bracket about failed transfers appears once there is one; the line before, with none, has
  // no such part.
  FakeSetTransferErrors(1);
  FakeSetDeviceDropped(250);
  QTRY_COMPARE(panel.status(), QStringLiteral("Start: every call succeeded; inputs grounded: choose DC Coupled to see "
                                              "the signals; 19 sets lost on the host (1 transfer failed), "
                                              "250 dropped by the device"));
  // Stop writes its own result over the whole line, counts and note on grounding included.
  panel.click(2);
  QCOMPARE(panel.status(), QStringLiteral("Stop: every call succeeded"));
}

// Ai 2 clips once and Ai 5 in every block, so the test can tell a mark that is held for a while
// and then dropped from one that is renewed.
void PanelWindowTest::aClippingChannelIsMarkedUntilItStops() {
  FakeSetClipped(2, 100);  // counted by the first tick, then no more
  // Puts the channel's constant value exactly at the upper limit set on the next line, so reaching
  // the limit is enough to count as clipping.
  FakeSetChannelValue(5, 1.0f);
  FakeSetFullScale(5, -1.0001f, 1.0f);  // every block of Ai 5 is at full scale
  Panel panel;
  // The channels whose label is visible. A child counts as visible only while its window is shown,
  // which Panel sees to.
  const auto marked = [&] {
    QList<int> channels;
    for (int channel = 0; channel < 8; ++channel) {
      if (panel.find<QLabel>(QStringLiteral("Clip_%1").arg(channel))->isVisible()) channels << channel;
    }
    return channels;
  };
  // The same question put to the trace view, whose marks must agree with the labels at each stage.
  const auto legend = [&] {
    QList<int> channels;
    const auto& clipping = panel.find<TraceView>("Trace")->clipping();
    for (int channel = 0; channel < 8; ++channel) {
      if (clipping[channel]) channels << channel;
    }
    return channels;
  };
  panel.click(1);
  // No tick has come yet right after the click, so nothing may be marked.
  QCOMPARE(marked(), QList<int>{});
  QTRY_COMPARE(marked(), (QList<int>{2, 5}));
  QCOMPARE(legend(), (QList<int>{2, 5}));
  QVERIFY2(panel.status().endsWith(", 0 dropped by the device; clipping at full scale: Ai 2, Ai 5"),
           qPrintable(panel.status()));

  // Ai 2's count stands still: its mark goes once the hold has passed; Ai 5 clips on.
  const double shown = steadySeconds();
  // Together with the next line this puts the hold between 1.5 s and 4 s after the mark was seen.
  QTRY_COMPARE_WITH_TIMEOUT(marked(), QList<int>{5}, 4000);
  QVERIFY(steadySeconds() - shown > 1.5);
  QCOMPARE(legend(), QList<int>{5});
  QVERIFY(panel.status().endsWith("; clipping at full scale: Ai 5"));

  // Stop takes the marks away at once, although Ai 5 was still clipping and no hold has passed.
  panel.click(2);
  QCOMPARE(marked(), QList<int>{});
  QCOMPARE(legend(), QList<int>{});
  QCOMPARE(panel.status(), QStringLiteral("Stop: every call succeeded"));
}

// While a run is on, close() is refused and the window stays, so the device cannot be left open by
// closing it. After Stop the Exit button closes the window.
void PanelWindowTest::windowClosesOnlyWhenIdle() {
  Panel panel;
  panel.click(1);
  QVERIFY(!panel.window().close());
  QVERIFY(panel.window().isVisible());
  panel.click(2);
  // Counted after Stop, whose own calls would otherwise be in the list that must be empty.
  const int first = FakeCallCount();
  panel.click(3);
  QVERIFY(!panel.window().isVisible());
  QCOMPARE(callsFrom(first), QStringList{});  // Exit calls nothing
}

// The two rows fail at different points: without a library the first call already fails, while the
// second library answers FindUSBDAQ and OpenDevice and fails at CalibrateAi.
void PanelWindowTest::missingLibraryOrFunctionGivesTheLoadersText_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("loaderText");
  QTest::newRow("no library") << "/nonexistent/libOrvex.so"
                              << "/nonexistent/libOrvex.so: cannot open shared object file: No such file or directory";
  QTest::newRow("no CalibrateAi") << FAKE_ORVEX_WITHOUT_CALIBRATION_PATH << "undefined symbol: CalibrateAi";
}

void PanelWindowTest::missingLibraryOrFunctionGivesTheLoadersText() {
  QFETCH(QString, path);
  QFETCH(QString, loaderText);
  // Built outside the try block: a path that leads nowhere must not be reported until a function
  // is called.
  OrvexLibrary library(path.toStdString(), throwLoaderFailure);
  std::string reported;
  try {
    // Functions bind one by one: those the library has work until the first one it lacks.
    library.FindUSBDAQ();
    library.OpenDevice(0);
    library.CalibrateAi(0, 255);
  } catch (const LoaderFailure& failure) {
    reported = failure.text;
  }
  // If no call failed, reported is empty and the check fails. Only a part is looked for, as the
  // loader may put more text around it.
  QVERIFY2(QString::fromStdString(reported).contains(loaderText), reported.c_str());
}

// Functions that may be absent give an empty optional and do not go through the failure handler,
// whose exception would fail this test. That differs from CalibrateAi, whose absence is reported.
void PanelWindowTest::anOlderLibraryWithoutTheDropEstimateStillRuns() {
  OrvexLibrary older(FAKE_ORVEX_WITHOUT_CALIBRATION_PATH, throwLoaderFailure);
  QCOMPARE(older.GetAiDeviceDropped(0), std::optional<std::int64_t>());
  QCOMPARE(older.GetAiClipped(0, 0), std::optional<std::int64_t>());  // no clipping marks then
  FakeSetDeviceDropped(42);
  OrvexLibrary current(FAKE_ORVEX_PATH, throwLoaderFailure);
  // The counterpart: where the function exists its value comes through, so an empty result above
  // does mean that it is absent.
  QCOMPARE(current.GetAiDeviceDropped(0), std::optional<std::int64_t>(42));
}

// Supplies main() with the application object that widgets need. The .moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(PanelWindowTest)
#include "panel_window_test.moc"
