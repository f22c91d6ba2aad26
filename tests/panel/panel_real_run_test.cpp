// The panel through the real libOrvex.so on a virtual device, as OrvexPanel --simulate runs it.
#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "orvex_library.h"
#include "panel_window.h"
#include "virtual_devices.h"

using namespace orvex_panel;

class PanelRealRunTest : public QObject {
  Q_OBJECT

 private slots:
  void meansShowTheVirtualInputsAfterCalibration();
  void aChannelDrivenPastFullScaleIsMarkedUntilItComesBack();
};

void PanelRealRunTest::meansShowTheVirtualInputsAfterCalibration() {
  OrvexLibrary library(ORVEX_LIBRARY_PATH);
  // The device must exist before the window is built, because the window looks for devices while
  // loading.
  QCOMPARE(startVirtualDevices(library, 1), 0);
  PanelWindow window(library);
  window.show();
  const auto box = [&](int channel) { return window.findChild<QLineEdit*>(QStringLiteral("Ai_Value_%1").arg(channel)); };
  const auto button = [&](int n) { return window.findChild<QPushButton*>(QStringLiteral("Command%1").arg(n)); };
  const auto status = [&] { return window.findChild<QLabel*>(QStringLiteral("StatusLine"))->text(); };

  const int enabled = 0b10100101;  // channels 0, 2, 5 and 7
  for (int channel = 0; channel < 8; ++channel) {
    window.findChild<QCheckBox*>(QStringLiteral("Check1_%1").arg(channel))->setChecked((enabled >> channel & 1) != 0);
  }
  window.findChild<QComboBox*>(QStringLiteral("Combo3"))->setCurrentIndex(1);  // DC Coupled
  QTest::mouseClick(button(1), Qt::LeftButton);
  QCOMPARE(window.findChild<QLineEdit*>(QStringLiteral("Text2"))->text(), QStringLiteral("50000"));
  // Every call succeeded, calibration included, and the rings keep up.
  QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Start: every call succeeded; 0 sets lost on the host, 0 dropped by the device"), 5000);

  // The boxes are empty until the first readout, so text in one means that a tick has come.
  QTRY_VERIFY_WITH_TIMEOUT(!box(7)->text().isEmpty(), 5000);
  for (int channel = 0; channel < 8; ++channel) {
    const QString text = box(channel)->text();
    if ((enabled >> channel & 1) == 0) {
      // A disabled channel shows 0 rather than staying empty.
      QCOMPARE(text, QStringLiteral("0"));
      continue;
    }
    // The sine has whole cycles in the 0.2 s block, so the mean is the DC input.
    bool isNumber = false;
    const double mean = text.toDouble(&isNumber);
    // The mean may differ from the virtual input by less than 2 mV.
    QVERIFY2(isNumber && std::fabs(mean - virtualDcVolts(channel)) < 0.002,
             qPrintable(QStringLiteral("Ai %1 shows %2").arg(channel).arg(text)));
  }

  QTest::mouseClick(button(2), Qt::LeftButton);
  QCOMPARE(window.state(), PanelWindow::State::Idle);
  QCOMPARE(status(), QStringLiteral("Stop: every call succeeded"));
  QVERIFY(button(1)->isEnabled());
  QVERIFY(!button(2)->isEnabled());
  QVERIFY(button(3)->isEnabled());
  const QString kept = box(0)->text();
  // 300 ms is two timer intervals of 150 ms, so a timer still running would have refreshed the
  // box.
  QTest::qWait(300);
  QCOMPARE(box(0)->text(), kept);
}

void PanelRealRunTest::aChannelDrivenPastFullScaleIsMarkedUntilItComesBack() {
  OrvexLibrary library(ORVEX_LIBRARY_PATH);
  QCOMPARE(library.UseSimulatedDevices(1), 0);
  // On the 1 V range every channel carries 0.2 V with a 0.1 V sine, but Ai 3 1.5 V.
  const auto drive = [&](int channel, double dcVolts) {
    return library.SetSimSignal(0, channel, dcVolts, 0.1, virtualSineHz(channel), kVirtualNoiseVolts);
  };
  for (int channel = 0; channel < 8; ++channel) QCOMPARE(drive(channel, channel == 3 ? 1.5 : 0.2), 0);
  PanelWindow window(library);
  window.show();
  const auto status = [&] { return window.findChild<QLabel*>(QStringLiteral("StatusLine"))->text(); };
  const auto marked = [&] {
    QList<int> channels;
    for (int channel = 0; channel < 8; ++channel) {
      if (window.findChild<QLabel*>(QStringLiteral("Clip_%1").arg(channel))->isVisible()) channels << channel;
    }
    return channels;
  };
  window.findChild<QComboBox*>(QStringLiteral("Combo2"))->setCurrentIndex(1);  // 1 V
  window.findChild<QComboBox*>(QStringLiteral("Combo3"))->setCurrentIndex(1);  // DC Coupled
  QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("Command1")), Qt::LeftButton);

  QTRY_COMPARE_WITH_TIMEOUT(marked(), QList<int>{3}, 5000);
  QVERIFY2(status().endsWith("; clipping at full scale: Ai 3"), qPrintable(status()));
  // The box shows the full-scale value, about 1 V, not the 1.5 V at the input.
  const double mean = window.findChild<QLineEdit*>(QStringLiteral("Ai_Value_3"))->text().toDouble();
  QVERIFY2(std::fabs(mean - 1.0) < 0.01, qPrintable(QString::number(mean)));

  QCOMPARE(drive(3, 0.2), 0);  // back within the range: the mark goes after its hold
  QTRY_COMPARE_WITH_TIMEOUT(marked(), QList<int>{}, 5000);
  QVERIFY2(!status().contains("clipping"), qPrintable(status()));
  QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("Command2")), Qt::LeftButton);
  QCOMPARE(status(), QStringLiteral("Stop: every call succeeded"));
}

QTEST_MAIN(PanelRealRunTest)
#include "panel_real_run_test.moc"
