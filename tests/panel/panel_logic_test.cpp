// The panel's arithmetic and texts, without a window.
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include <QtTest>

#include "clip_watch.h"
#include "command_line.h"
#include "number_text.h"
#include "readout.h"
#include "remote_readout.h"
#include "run_status.h"
#include "trace_view.h"

using namespace orvex_panel;

// Qt Test runs the private slots as tests, in the order declared. A slot whose name ends in _data
// runs before its namesake and fills a table, and the namesake then runs once per row. QFETCH
// finds a column by its name and type, so both must match the addColumn call exactly.
class PanelLogicTest : public QObject {
  Q_OBJECT

 private slots:
  void leadingNumberReadsTheNumberAtTheStart_data();
  void leadingNumberReadsTheNumberAtTheStart();
  void rangeBeyondFloatBecomesInfinite();
  void doubleTextIsTheFifteenDigitShortestForm_data();
  void doubleTextIsTheFifteenDigitShortestForm();
  void channelMaskHasBitKForBoxK_data();
  void channelMaskHasBitKForBoxK();
  void countRoundsHalvesToEven_data();
  void countRoundsHalvesToEven();
  void sampleArrayHoldsEveryValueGetAiWrites_data();
  void sampleArrayHoldsEveryValueGetAiWrites();
  void eachEnabledChannelShowsTheMeanOfItsBlock();
  void meansAreSummedInDouble();
  void disabledChannelsAndEmptyBlocksShowZero_data();
  void disabledChannelsAndEmptyBlocksShowZero();
  void statusLineNamesTheFirstFailedCall_data();
  void statusLineNamesTheFirstFailedCall();
  void decimationKeepsEveryColumnsExtremes();
  void shortBlocksKeepEverySample();
  void slicesReduceToTheirExtremesWithHoles();
  void aChannelStaysMarkedForTheHoldAfterItLastClipped();
  void fullScaleIsReachedAtEitherLevel();
  void remoteReadoutShowsTheSlicesMidpointMeans();
  void remoteStatusSaysWhatIsConnectedAndLost_data();
  void remoteStatusSaysWhatIsConnectedAndLost();
  void commandLine_data();
  void commandLine();
  void remoteOptionsTakeTheKeysBothOrNeither_data();
  void remoteOptionsTakeTheKeysBothOrNeither();
};

// The longest prefix that forms a decimal number counts, after leading blanks. An exponent without
// digits is dropped, so "2e+" gives 2. A comma ends the number, so "1,5" gives 1. Hex, "inf" and
// "nan" are not read as such: "0x10" stops after its 0. Text without a leading number gives 0,
// while an overflowing one gives infinity.
void PanelLogicTest::leadingNumberReadsTheNumberAtTheStart_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<double>("number");
  const double infinity = std::numeric_limits<double>::infinity();
  const struct { const char* text; double number; } cases[] = {
      {"1.5 V", 1.5},     {"  42abc", 42},     {"\t-3.25", -3.25}, {"+.5", 0.5},
      {"5.", 5},          {"1e3", 1000},       {"1.5E-3x", 0.0015}, {"2e", 2},
      {"2e+", 2},         {"12 34", 12},       {"1,5", 1},          {"abc", 0},
      {"", 0},            {"   ", 0},          {".", 0},            {"-", 0},
      {"0x10", 0},        {"inf", 0},          {"nan", 0},          {"V 5", 0},
      {"1e999", infinity}, {"-1e999", -infinity}, {"1e-999", 0},    {"50000", 50000},
  };
  // The input text doubles as the row's name, so a failure report shows which text was misread.
  for (const auto& c : cases) QTest::newRow(c.text) << QString::fromLatin1(c.text) << c.number;
}

void PanelLogicTest::leadingNumberReadsTheNumberAtTheStart() {
  QFETCH(QString, text);
  QFETCH(double, number);
  // QCOMPARE allows doubles a tiny relative difference, but against an expected 0 only a zero
  // passes, so the rows that must give 0 are exact.
  QCOMPARE(leadingNumber(text.toStdString()), number);
}

// Float ends near 3.4e38 and its smallest positive value is about 1.4e-45, so 1e300 must become
// infinity with its sign kept, and 1e-300 must become 0.
void PanelLogicTest::rangeBeyondFloatBecomesInfinite() {
  QCOMPARE(toFloat(5.0), 5.0f);
  QCOMPARE(toFloat(1e300), std::numeric_limits<float>::infinity());
  QCOMPARE(toFloat(-1e300), -std::numeric_limits<float>::infinity());
  QCOMPARE(toFloat(1e-300), 0.0f);
}

// At most 15 significant digits are kept and trailing zeros dropped. The text is fixed while the
// decimal exponent is from -4 to 14 and takes an exponent outside that, as printf's %.15g does,
// except that negative zero loses its sign.
void PanelLogicTest::doubleTextIsTheFifteenDigitShortestForm_data() {
  QTest::addColumn<double>("value");
  QTest::addColumn<QString>("text");
  QTest::newRow("1.5") << 1.5 << "1.5";
  QTest::newRow("50000") << 50000.0 << "50000";
  // The sum is stored as 0.30000000000000004; the difference from 0.3 lies in the 17th digit and
  // is rounded away.
  QTest::newRow("0.1 + 0.2") << 0.1 + 0.2 << "0.3";
  QTest::newRow("1/3") << 1.0 / 3.0 << "0.333333333333333";
  QTest::newRow("2/3 rounds") << 2.0 / 3.0 << "0.666666666666667";
  QTest::newRow("next double after 1") << std::nextafter(1.0, 2.0) << "1";
  QTest::newRow("15 digits stay fixed") << 123456789012345.0 << "123456789012345";
  QTest::newRow("16 digits take an exponent") << 1234567890123456.0 << "1.23456789012346e+15";
  // The value is below 1e15, but 15 digits round it up to 1e15. The choice between fixed and
  // exponent form must therefore be made after rounding, not from the value itself.
  QTest::newRow("rounding up to 1e15") << 999999999999999.9 << "1e+15";
  QTest::newRow("0.0001 stays fixed") << 0.0001 << "0.0001";
  QTest::newRow("0.00001 takes an exponent") << 0.00001 << "1e-05";
  QTest::newRow("negative") << -2.25 << "-2.25";
  QTest::newRow("negative zero") << -0.0 << "0";
  // Samples are floats, and the float nearest 0.1 is about 0.10000000149. Widening it to double
  // keeps that error, and 15 digits make it visible.
  QTest::newRow("float 0.1 in double") << static_cast<double>(0.1f) << "0.100000001490116";
  QTest::newRow("largest double") << std::numeric_limits<double>::max() << "1.79769313486232e+308";
}

void PanelLogicTest::doubleTextIsTheFifteenDigitShortestForm() {
  QFETCH(double, value);
  QFETCH(QString, text);
  // The comparison is between texts, so it is exact: "1e-05" and "0.00001" would differ although
  // they are the same number.
  QCOMPARE(QString::fromStdString(doubleText(value)), text);
}

// Bit k has the value 2 to the power k: boxes 0 and 7 give 1 + 128 = 129, and boxes 1 and 3 give 2
// + 8 = 10.
void PanelLogicTest::channelMaskHasBitKForBoxK_data() {
  QTest::addColumn<QList<int>>("checked");
  QTest::addColumn<int>("mask");
  QTest::newRow("none") << QList<int>{} << 0;
  QTest::newRow("0 and 7") << QList<int>{0, 7} << 129;
  QTest::newRow("1 and 3") << QList<int>{1, 3} << 10;
  QTest::newRow("all") << QList<int>{0, 1, 2, 3, 4, 5, 6, 7} << 255;
}

void PanelLogicTest::channelMaskHasBitKForBoxK() {
  QFETCH(QList<int>, checked);
  QFETCH(int, mask);
  // The braces set each box to false, so only the channels listed in the row are checked. The
  // channel numbers index the array unchecked, so a row must keep them below kChannels.
  std::array<bool, kChannels> boxes{};
  for (const int channel : checked) boxes[channel] = true;
  QCOMPARE(channelMask(boxes), mask);
}

// The count is a fifth of the rate, rounded to the nearest integer with ties going to the even
// one: 12342.5 / 5 = 2468.5 gives 2468, and 12347.5 / 5 = 2469.5 gives 2470. Not-a-number gives 0,
// and a rate too large for the type stops at the largest int.
void PanelLogicTest::countRoundsHalvesToEven_data() {
  QTest::addColumn<double>("rate");
  QTest::addColumn<int>("count");
  QTest::newRow("50000") << 50000.0 << 10000;
  QTest::newRow("12342.5 to even below") << 12342.5 << 2468;
  QTest::newRow("12347.5 to even above") << 12347.5 << 2470;
  QTest::newRow("12343 rounds down") << 12343.0 << 2469;
  QTest::newRow("2.5 gives 0") << 2.5 << 0;
  QTest::newRow("7.5 gives 2") << 7.5 << 2;
  QTest::newRow("0 before any rate") << 0.0 << 0;
  QTest::newRow("not a number") << std::nan("") << 0;
  QTest::newRow("beyond int32") << 1e300 << std::numeric_limits<int>::max();
}

void PanelLogicTest::countRoundsHalvesToEven() {
  QFETCH(double, rate);
  QFETCH(int, count);
  QCOMPARE(samplesPerTick(rate), count);
}

// The size is the count times the number of set mask bits, but never below 80001. Eight channels
// of 10000 need 80000 and fit; eight of 10001 need 80008 and exceed it. Mask 10 has two bits, so 2
// x 40001 = 80002.
void PanelLogicTest::sampleArrayHoldsEveryValueGetAiWrites_data() {
  QTest::addColumn<int>("count");
  QTest::addColumn<int>("mask");
  QTest::addColumn<int>("size");
  QTest::newRow("8 x 10000 fits the fixed array") << 10000 << 255 << 80001;
  QTest::newRow("8 x 10001 does not") << 10001 << 255 << 80008;
  QTest::newRow("2 x 40001") << 40001 << 10 << 80002;
  QTest::newRow("no channel") << 100000 << 0 << 80001;
  QTest::newRow("count 0") << 0 << 255 << 80001;
  QTest::newRow("8 x 500 kS/s") << 100000 << 255 << 800000;
}

void PanelLogicTest::sampleArrayHoldsEveryValueGetAiWrites() {
  QFETCH(int, count);
  QFETCH(int, mask);
  QFETCH(int, size);
  QCOMPARE(sampleArraySize(count, mask), static_cast<std::size_t>(size));
}

// Each block alternates between k and k + 1, half of the samples each, so its mean is k + 0.5.
// Reading from a neighbouring block, or starting at the wrong offset by a whole block, would show
// another channel's mean.
void PanelLogicTest::eachEnabledChannelShowsTheMeanOfItsBlock() {
  // Mask 255 at 50,000 S/s: channel k's block is positions k x 10,000 to k x 10,000 + 9,999.
  const std::int32_t count = 10000;
  std::vector<float> samples(sampleArraySize(count, 255));
  for (int channel = 0; channel < kChannels; ++channel) {
    // The block length must stay even for the two values to balance; both values and the mean are
    // exact in float, so the text can be compared without a tolerance.
    for (int i = 0; i < count; ++i) samples[channel * count + i] = (i % 2 == 0) ? channel : channel + 1.0f;
  }
  const auto texts = channelTexts(samples, count, 255);
  for (int channel = 0; channel < kChannels; ++channel) {
    QCOMPARE(texts[channel], doubleText(channel + 0.5));
  }
}

void PanelLogicTest::meansAreSummedInDouble() {
  // 10,000 float additions of 0.1 drift to 999.9 in single precision.
  std::vector<float> samples(80001, 0.1f);
  // The expected text is the float 0.1 widened to double, not "0.1". Mask 1 enables channel 0
  // alone, so its block is the first 10000 positions and the rest of the array is ignored.
  QCOMPARE(channelTexts(samples, 10000, 1)[0], std::string("0.100000001490116"));
}

// Blocks are packed by enabled channel, not by channel number. With mask 10 the first four samples
// belong to channel 1 and the next four to channel 3, and the channels between them take no room.
void PanelLogicTest::disabledChannelsAndEmptyBlocksShowZero_data() {
  QTest::addColumn<int>("count");
  QTest::addColumn<int>("mask");
  QTest::addColumn<QStringList>("texts");
  QTest::newRow("mask 10: blocks 0 and 1 are channels 1 and 3")
      << 4 << 10 << QStringList{"0", "1.5", "0", "-2.25", "0", "0", "0", "0"};
  QTest::newRow("mask 0") << 4 << 0 << QStringList{"0", "0", "0", "0", "0", "0", "0", "0"};
  QTest::newRow("count 0") << 0 << 255 << QStringList{"0", "0", "0", "0", "0", "0", "0", "0"};
}

void PanelLogicTest::disabledChannelsAndEmptyBlocksShowZero() {
  QFETCH(int, count);
  QFETCH(int, mask);
  QFETCH(QStringList, texts);
  std::vector<float> samples(80001, 0.0f);
  // The first two blocks are filled whatever the mask, so the mask 0 row proves that samples lying
  // in the array are not shown for disabled channels. With count 0 the loop writes nothing, and an
  // empty block must give "0" rather than a division by zero.
  for (int i = 0; i < count; ++i) {
    samples[i] = 1.5f;
    samples[count + i] = -2.25f;
  }
  const auto shown = channelTexts(samples, count, mask);
  QStringList got;
  for (const auto& text : shown) got << QString::fromStdString(text);
  QCOMPARE(got, texts);
}

// A row gives the action, the failed call if there was one, and the loss counters; -1 in a counter
// stands for a value that is absent. The failed transfers appear in brackets only when there are
// some, with the singular for 1. A failure and the losses can stand in the same line, as the
// calibration row shows.
void PanelLogicTest::statusLineNamesTheFirstFailedCall_data() {
  QTest::addColumn<QString>("action");
  QTest::addColumn<QString>("call");
  QTest::addColumn<int>("code");
  QTest::addColumn<qint64>("overwritten");     // -1: no losses shown
  QTest::addColumn<qint64>("transferErrors");
  QTest::addColumn<qint64>("deviceDropped");   // -1: a library without the estimate
  QTest::addColumn<QString>("text");
  QTest::newRow("after loading") << "" << "" << 0 << qint64(-1) << qint64(0) << qint64(0) << "Idle";
  QTest::newRow("start succeeded")
      << "Start" << "" << 0 << qint64(-1) << qint64(0) << qint64(0) << "Start: every call succeeded";
  QTest::newRow("running, nothing lost")
      << "Start" << "" << 0 << qint64(0) << qint64(0) << qint64(0)
      << "Start: every call succeeded; 0 sets lost on the host, 0 dropped by the device";
  QTest::newRow("running, sets lost on both sides")
      << "Start" << "" << 0 << qint64(12) << qint64(0) << qint64(480)
      << "Start: every call succeeded; 12 sets lost on the host, 480 dropped by the device";
  QTest::newRow("running, transfers failed")
      << "Start" << "" << 0 << qint64(0) << qint64(2) << qint64(0)
      << "Start: every call succeeded; 0 sets lost on the host (2 transfers failed), 0 dropped by the device";
  QTest::newRow("running on a library without the estimate")
      << "Start" << "" << 0 << qint64(12) << qint64(0) << qint64(-1)
      << "Start: every call succeeded; 12 sample sets overwritten";
  QTest::newRow("no device")
      << "Start" << "OpenDevice" << -1 << qint64(-1) << qint64(0) << qint64(0)
      << "Start: OpenDevice: -1, no device attached (libusb could not start)";
  // The bracketed remark on uncorrected channels is not part of the meaning handed to the outcome,
  // so statusText must add it itself.
  QTest::newRow("calibration")
      << "Start" << "CalibrateAi" << -10 << qint64(0) << qint64(1) << qint64(0)
      << "Start: CalibrateAi: -10, calibration could not measure (the channels concerned read uncorrected); "
         "0 sets lost on the host (1 transfer failed), 0 dropped by the device";
  QTest::newRow("stop while not reading")
      << "Stop" << "StopRead" << -8 << qint64(-1) << qint64(0) << qint64(0)
      << "Stop: StopRead: -8, the device index is not reading";
}

void PanelLogicTest::statusLineNamesTheFirstFailedCall() {
  QFETCH(QString, action);
  QFETCH(QString, call);
  QFETCH(int, code);
  QFETCH(qint64, overwritten);
  QFETCH(qint64, transferErrors);
  QFETCH(qint64, deviceDropped);
  QFETCH(QString, text);
  // The lookup below uses at(), which throws for a code not listed here, so a new row with another
  // failure code also needs an entry.
  const std::map<int, std::string> meanings = {{-1, "no device attached"},
                                               {-8, "the device index is not reading"},
                                               {-10, "calibration could not measure"}};
  ActionOutcome outcome(action.toStdString());
  // The library's reason, where it keeps one, follows the meaning.
  const std::string reason = failureHasAReason(code) ? "libusb could not start" : "";
  if (!call.isEmpty()) outcome.recordFailure({call.toStdString(), code, meanings.at(code), reason});
  // Two levels of optional are at work: no losses at all hides the whole part, while losses
  // without a device estimate select the older wording, "12 sample sets overwritten".
  std::optional<RunLosses> losses;
  if (overwritten >= 0) {
    losses = RunLosses{overwritten, transferErrors,
                       deviceDropped >= 0 ? std::optional<std::int64_t>(deviceDropped) : std::nullopt};
  }
  QCOMPARE(QString::fromStdString(statusText(outcome, losses)), text);
}

// With 100,000 samples in 500 columns a column covers 200 samples, so the spike at 54321 falls in
// column 271 and the dip at 99 in column 0. Picking one sample per column, or averaging, would
// lose them.
void PanelLogicTest::decimationKeepsEveryColumnsExtremes() {
  // 100,000 samples of 0 V with one spike and one dip, into 500 columns: both survive, in the
  // columns that hold them, and every column spans its own 200 samples' time.
  std::vector<float> block(100000, 0.0f);
  block[54321] = 5.0f;
  block[99] = -1.0f;
  const auto columns = decimate(block, 500, 500000.0);
  QCOMPARE(columns.size(), std::size_t(500));
  QCOMPARE(columns[54321 / 200].high, 5.0f);
  QCOMPARE(columns[0].low, -1.0f);
  // Exactly one column may rise above 0, which shows that the spike does not leak into a neighbour
  // through overlapping column bounds.
  int spikes = 0;
  for (const auto& column : columns) spikes += column.high > 0.0f ? 1 : 0;
  QCOMPARE(spikes, 1);
  // A column's time is the middle of its first and last sample: indices 0 to 199 average 99.5, and
  // at 500 kS/s a sample lasts 0.002 ms, giving 0.199 ms.
  QCOMPARE(columns[0].timeMs, 199 * 0.5 * 0.002);
  QVERIFY(std::fabs(columns.back().timeMs - (99800 + 99999) * 0.5 * 0.002) < 1e-9);
}

// With fewer samples than columns the result shrinks to one column per sample, whose low and high
// are both that sample. At 1000 S/s a sample lasts 1 ms, so the time equals the index.
void PanelLogicTest::shortBlocksKeepEverySample() {
  const std::vector<float> block = {1.0f, 2.0f, 3.0f};
  const auto columns = decimate(block, 500, 1000.0);
  QCOMPARE(columns.size(), std::size_t(3));
  for (std::size_t i = 0; i < block.size(); ++i) {
    QCOMPARE(columns[i].low, block[i]);
    QCOMPARE(columns[i].high, block[i]);
    QCOMPARE(columns[i].timeMs, static_cast<double>(i));
  }
  QVERIFY(decimate({}, 500, 1000.0).empty());
  // A rate of 0 gives no sample a time, so the result is empty rather than columns at infinite
  // times.
  QVERIFY(decimate(block, 500, 0.0).empty());
}

// Slices already carry a minimum and a maximum, so a column takes the lowest minimum and the
// highest maximum. Slices 0 and 1 give -2 and 1. NaN marks a lost slice and must be skipped, not
// allowed to spread into the column.
void PanelLogicTest::slicesReduceToTheirExtremesWithHoles() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Six slices into three columns; the third column's slices were both lost.
  const std::vector<float> minimum = {0.0f, -2.0f, 1.0f, nan, nan, nan};
  const std::vector<float> maximum = {1.0f, 0.5f, 3.0f, nan, nan, nan};
  const auto columns = decimateRanges(minimum, maximum, 3, 0.5);
  QCOMPARE(columns.size(), std::size_t(3));
  QCOMPARE(columns[0].low, -2.0f);
  QCOMPARE(columns[0].high, 1.0f);
  QCOMPARE(columns[1].low, 1.0f);  // a slice lost beside one that came: the one that came
  QCOMPARE(columns[1].high, 3.0f);
  // NaN compares unequal even to itself, so the hole is checked with isnan. It has to stay NaN,
  // since a 0 here would look like a measured voltage.
  QVERIFY(std::isnan(columns[2].low) && std::isnan(columns[2].high));
  // Two slices of 0.5 ms span 0 to 1 ms, and the column stands at the middle, 0.5 ms.
  QCOMPARE(columns[0].timeMs, 0.5);
  // Fewer slices than columns keep every slice.
  QCOMPARE(decimateRanges(minimum, maximum, 500, 0.5).size(), std::size_t(6));
}

// Marks last 2000 ms from the latest sign of clipping, which is either a grown count or a block at
// full scale. Times are passed in rather than read from a clock, so the hold is checked to the
// millisecond without waiting.
void PanelLogicTest::aChannelStaysMarkedForTheHoldAfterItLastClipped() {
  const ClipClock::time_point start{};
  const auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
  ClipWatch watch;
  watch.observe(2, 40, false, at(0));   // the count grew from the stream's 0
  watch.observe(5, 0, true, at(0));     // the block reached full scale
  watch.observe(6, -4, false, at(0));   // an error code is no count
  QCOMPARE(watch.marked(at(0)), (ChannelFlags{false, false, true, false, false, true, false, false}));
  // An unchanged count is no new clipping and must not renew the mark: channel 2 still expires at
  // 2000. Channel 5 reaches full scale again at 150, so its mark runs to 2150.
  watch.observe(2, 40, false, at(150));  // the count stands still
  watch.observe(5, 0, true, at(150));
  QCOMPARE(watch.marked(at(1999))[2], true);
  QCOMPARE(watch.marked(at(2000))[2], false);
  QCOMPARE(watch.marked(at(2149))[5], true);
  QCOMPARE(watch.marked(at(2150))[5], false);
  watch.observe(2, 41, false, at(3000));
  QCOMPARE(watch.marked(at(3000))[2], true);
  QCOMPARE(clippingText(watch.marked(at(3000))), std::string("; clipping at full scale: Ai 2"));
  QCOMPARE(clippingText(ChannelFlags{true, false, false, false, false, false, false, true}),
           std::string("; clipping at full scale: Ai 0, Ai 7"));
  QCOMPARE(clippingText(ChannelFlags{}), std::string());
  // Without the restart the watch would still remember 41, and the new stream's count of 1 would
  // not look like growth, leaving real clipping unmarked.
  watch.restart();  // a new stream counts from 0 again, and nothing is marked
  QCOMPARE(watch.marked(at(3000)), ChannelFlags{});
  watch.observe(2, 1, false, at(3150));
  QCOMPARE(watch.marked(at(3150))[2], true);
}

// The levels themselves count as reached, and each side is judged by its own level: with a low of
// -1.0001, a sample of -1.0 is still inside, while 1.0 is not.
void PanelLogicTest::fullScaleIsReachedAtEitherLevel() {
  const FullScale levels{-1.0001f, 1.0f};
  const std::vector<float> inside = {-1.0f, 0.0f, 0.9999f};
  QVERIFY(!reachesFullScale(inside, levels));
  // Each value is appended to samples that are all inside, so a single sample, even the last, must
  // be enough.
  for (const float value : {-1.0001f, -1.5f, 1.0f, 2.0f}) {
    std::vector<float> block = inside;
    block.push_back(value);
    QVERIFY2(reachesFullScale(block, levels), qPrintable(QString::number(value)));
  }
  QVERIFY(!reachesFullScale({}, levels));
}

namespace {

// A healthy connection for the remote tests, which alter their own copy. Channels 1 and 3 are
// carried, and 5 sets per slice at 10 kS/s make a slice 0.5 ms long.
RemoteSnapshot connectedSnapshot() {
  RemoteSnapshot snapshot;
  snapshot.endpoint = "tcp://127.0.0.1:5710";
  snapshot.connected = true;
  snapshot.source = "lab1/0";
  orvex::net::Description description;
  description.source = "lab1/0";
  description.device = "virtual device 0 (04b4:1004)";
  description.channels = {1, 3};
  description.sampleRate = 10000.0;
  description.setsPerSlice = 5;
  snapshot.description = description;
  snapshot.hostLost = 12;
  snapshot.deviceDropped = 0;
  snapshot.setsPerSlice = 5;
  return snapshot;
}

}  // namespace

// The texts distinguish two kinds of missing data: a channel the stream does not carry shows "0",
// while a carried one with no usable slice stays empty. For channel 1 the mean is (0.5 + 1.5) / 2
// = 1; dividing by all three slices would give 0.67.
void PanelLogicTest::remoteReadoutShowsTheSlicesMidpointMeans() {
  RemoteSnapshot snapshot = connectedSnapshot();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  snapshot.minimum[1] = {0.0f, nan, 1.0f};  // midpoints 0.5 and 1.5; the lost slice counts nothing
  snapshot.maximum[1] = {1.0f, nan, 2.0f};
  snapshot.minimum[3] = {nan};  // carried, but nothing arrived yet
  snapshot.maximum[3] = {nan};
  const auto texts = remoteChannelTexts(snapshot);
  QCOMPARE(texts[1], std::string("1"));
  QCOMPARE(texts[3], std::string());
  QCOMPARE(texts[0], std::string("0"));  // not carried

  // remoteTraces returns the span through this argument. The lost slice still takes its time, so
  // the span is 1.5 ms rather than 1 ms, and channel 3 gets a trace although nothing of it
  // arrived.
  double spanMs = 0.0;
  const auto traces = remoteTraces(snapshot, 500, spanMs);
  QCOMPARE(traces.size(), std::size_t(2));
  QCOMPARE(traces[0].channel, 1);
  QCOMPARE(spanMs, 3 * 5 * 1000.0 / 10000.0);  // three slices of 5 sets at 10 kS/s
}

// The state column only selects a case in the test below, which builds the snapshot for it. Parts
// with nothing to tell, such as malformed messages or silence, are left out, but the count of
// viewer messages lost is shown even at 0.
void PanelLogicTest::remoteStatusSaysWhatIsConnectedAndLost_data() {
  QTest::addColumn<QString>("state");
  QTest::addColumn<QString>("text");
  const QString described = "Remote: lab1/0 of tcp://127.0.0.1:5710, virtual device 0 (04b4:1004), 10000 S/s";
  QTest::newRow("connecting") << "connecting" << "Remote: connecting to tcp://127.0.0.1:5710";
  QTest::newRow("refused") << "refused"
                           << "Remote: tcp://127.0.0.1:5710: the server refused this client's key; trying again every 2 s";
  QTest::newRow("no description yet") << "undescribed" << "Remote: lab1/0 of tcp://127.0.0.1:5710, waiting for its description";
  QTest::newRow("following") << "following"
                             << described + "; 1 viewer message lost on the network; 12 sets lost on the serving host, "
                                            "0 dropped by its device";
  QTest::newRow("a 1.0 server, silent") << "silent"
                                        << described + "; 3 viewer messages lost on the network; 12 sets lost on the "
                                                       "serving host; no slices for 4 s; 2 malformed messages dropped";
  QTest::newRow("ended") << "ended"
                         << described + "; 0 viewer messages lost on the network; 12 sets lost on the serving host, 0 "
                                        "dropped by its device; the stream ended: stopped by SIGTERM";
}

void PanelLogicTest::remoteStatusSaysWhatIsConnectedAndLost() {
  QFETCH(QString, state);
  QFETCH(QString, text);
  // The time is taken once and also handed to remoteStatusText, so the age of the last slices is
  // exact however slowly the test runs.
  const FeedClock::time_point now = FeedClock::now();
  RemoteSnapshot snapshot = connectedSnapshot();
  snapshot.lastSlices = now;
  if (state == "connecting" || state == "refused") {
    // A fresh snapshot drops the connection, description and losses, so none of them can slip into
    // the text of a client that never got through.
    snapshot = RemoteSnapshot{};
    snapshot.endpoint = "tcp://127.0.0.1:5710";
    if (state == "refused") snapshot.problem = "tcp://127.0.0.1:5710: the server refused this client's key";
  } else if (state == "undescribed") {
    snapshot.description.reset();
  } else if (state == "following") {
    snapshot.viewerLostMessages = 1;
  } else if (state == "silent") {
    snapshot.viewerLostMessages = 3;
    snapshot.deviceDropped.reset();
    snapshot.malformed = 2;
    // An age of 4.5 s must read "4 s": whole seconds are cut off, not rounded up.
    snapshot.lastSlices = now - std::chrono::milliseconds(4500);
  } else if (state == "ended") {
    snapshot.endReason = "stopped by SIGTERM";
    snapshot.lastSlices = now - std::chrono::seconds(9);  // an ended stream is not said to be silent
  }
  QCOMPARE(QString::fromStdString(remoteStatusText(snapshot, now)), text);
}

// Options take their value after "=" or as the next argument, except --simulate, which accepts
// only "=" and means 1 device without it. Empty values, trailing characters as in "2x", a remote
// source combined with simulation, and keys without a remote source are refused.
void PanelLogicTest::commandLine_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<int>("devices");  // -1: none asked for
  QTest::addColumn<QString>("from");
  QTest::addColumn<bool>("understood");
  QTest::newRow("nothing") << QStringList{} << -1 << "" << true;
  QTest::newRow("--simulate") << QStringList{"--simulate"} << 1 << "" << true;
  QTest::newRow("--simulate=3") << QStringList{"--simulate=3"} << 3 << "" << true;
  QTest::newRow("--simulate=") << QStringList{"--simulate="} << -1 << "" << false;
  QTest::newRow("--simulate=2x") << QStringList{"--simulate=2x"} << -1 << "" << false;
  QTest::newRow("unknown") << QStringList{"--simulated"} << -1 << "" << false;
  QTest::newRow("--from with keys") << QStringList{"--from", "tcp://lab1:5710/lab1/0", "--key=me.key_secret",
                                                   "--server-key", "lab1.key"}
                                    << -1 << "tcp://lab1:5710/lab1/0" << true;
  QTest::newRow("--from=") << QStringList{"--from="} << -1 << "" << false;
  QTest::newRow("--from without its value") << QStringList{"--from"} << -1 << "" << false;
  QTest::newRow("--from and --simulate") << QStringList{"--from=tcp://a:1", "--simulate"} << -1 << "" << false;
  QTest::newRow("--key without --from") << QStringList{"--key", "me.key_secret"} << -1 << "" << false;
}

void PanelLogicTest::commandLine() {
  QFETCH(QStringList, arguments);
  QFETCH(int, devices);
  QFETCH(QString, from);
  QFETCH(bool, understood);
  std::vector<std::string> list;
  for (const QString& argument : arguments) list.push_back(argument.toStdString());
  const ParsedCommandLine parsed = parseCommandLine(list);
  // An empty error is the sign of success, so it must agree with the row in both directions; the
  // message shows the error when a good line is refused.
  QVERIFY2(parsed.error.empty() == understood, parsed.error.c_str());
  // For a refused line only the error counts, so the device and source columns of those rows are
  // placeholders.
  if (!understood) return;
  QCOMPARE(parsed.options.simulatedDevices.value_or(-1), devices);
  QCOMPARE(QString::fromStdString(parsed.options.from), from);
}

// In the last row both keys are named, so the check for a missing partner passes and the first
// file to be read, the one of --key, causes the error.
void PanelLogicTest::remoteOptionsTakeTheKeysBothOrNeither_data() {
  QTest::addColumn<QString>("from");
  QTest::addColumn<QString>("key");
  QTest::addColumn<QString>("serverKey");
  QTest::addColumn<QString>("problem");  // empty: taken
  QTest::newRow("no keys") << "tcp://127.0.0.1:5710/lab1/0" << "" << "" << "";
  QTest::newRow("not an endpoint") << "lab1:5710" << "" << "" << "--from: allows tcp://HOST:PORT";
  QTest::newRow("--key alone") << "tcp://127.0.0.1:5710" << "me.key_secret" << "" << "--server-key: missing";
  QTest::newRow("--server-key alone") << "tcp://127.0.0.1:5710" << "" << "lab1.key" << "--key: missing";
  QTest::newRow("no such key file") << "tcp://127.0.0.1:5710" << "/nonexistent/me.key_secret" << "lab1.key"
                                    << "--key: cannot read /nonexistent/me.key_secret";
}

void PanelLogicTest::remoteOptionsTakeTheKeysBothOrNeither() {
  QFETCH(QString, from);
  QFETCH(QString, key);
  QFETCH(QString, serverKey);
  QFETCH(QString, problem);
  std::string told;
  const auto options = remoteOptions(from.toStdString(), key.toStdString(), serverKey.toStdString(), told);
  if (problem.isEmpty()) {
    QVERIFY2(options.has_value(), told.c_str());
    QVERIFY(options->viewer);
    // The expected source is fixed here because the only accepted row ends in "lab1/0"; an
    // accepted row with another source would need a column for it.
    QCOMPARE(QString::fromStdString(options->endpoint.source), QStringLiteral("lab1/0"));
  } else {
    QVERIFY(!options);
    // Only the start of the message is compared, so it may go on with further detail after the
    // option and its problem.
    QVERIFY2(QString::fromStdString(told).startsWith(problem), told.c_str());
  }
}

// This main creates no application object, which is enough because nothing here opens a window or
// needs an event loop. The .moc file must be included after the class because its Q_OBJECT class
// is defined in this source file and not in a header.
QTEST_APPLESS_MAIN(PanelLogicTest)
#include "panel_logic_test.moc"
