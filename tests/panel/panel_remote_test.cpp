// OrvexPanel --from against a real `orvex serve --simulate` on loopback: the window follows the
// source's viewer feed, and says when the server is not there, refuses, or ends its stream.
#include <cmath>
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "curve_keys.h"
#include "orvex_library.h"
#include "panel_window.h"
#include "remote_feed.h"
#include "remote_readout.h"
#include "trace_view.h"

using namespace orvex_panel;
namespace net = orvex::net;

namespace {

// `orvex serve --simulate` on loopback at a port the system chooses, for at most 30 s.
class Server {
 public:
  // Reads the server's standard error until both the port and the source's name have appeared, the
  // process has ended or 10 s have passed. A failed start leaves port_ at 0 or source_ empty
  // instead of stopping here, so a test checks them first and prints said().
  explicit Server(QStringList extra) {
    process_.setProgram(QStringLiteral(ORVEX_TOOL_PATH));
    process_.setArguments(QStringList{"serve", "--simulate", "--rate", "20000", "--port", "0", "--duration", "30"} +
                          extra);
    process_.start();
    // "orvex: serving 1 source: tcp://127.0.0.1:PORT (requests), ..." then "orvex: source ID: ..."
    const QRegularExpression serving(QStringLiteral("tcp://127\\.0\\.0\\.1:(\\d+) \\(requests\\)"));
    // Both patterns need the text that follows the captured part, so a line that has arrived by
    // halves cannot give a cut-off port or name.
    const QRegularExpression source(QStringLiteral("orvex: source (\\S+): "));
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && (port_ == 0 || source_.isEmpty()) && process_.state() != QProcess::NotRunning) {
      process_.waitForReadyRead(100);
      // Output arrives in pieces, so the patterns search all the text gathered so far and not just
      // the latest read.
      said_ += QString::fromUtf8(process_.readAllStandardError());
      if (const auto match = serving.match(said_); match.hasMatch()) port_ = match.captured(1).toInt();
      if (const auto match = source.match(said_); match.hasMatch()) source_ = match.captured(1);
    }
  }
  ~Server() {
    // Ends the server even when a test left early through a failed check. After stop() the process
    // has already gone and neither call has anything to do.
    process_.kill();
    process_.waitForFinished(5000);
  }
  void stop() {
    process_.terminate();  // SIGTERM: the server ends every stream and says so
    // The wait lets the caller go on with the port closed: the second test connects to it again
    // and expects no answer.
    process_.waitForFinished(10000);
  }

  int port() const { return port_; }
  const QString& source() const { return source_; }
  const QString& said() const { return said_; }
  std::string endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  QProcess process_;
  QString said_;
  int port_ = 0;
  QString source_;
};

// Turns an endpoint, with or without "/SOURCE" at its end, into receiver options. An endpoint that
// does not parse ends the whole test program, so callers get usable options.
net::ReceiverOptions optionsFor(const std::string& endpoint, std::optional<net::ClientKeys> keys = std::nullopt) {
  std::string problem;
  std::optional<net::ReceiverOptions> options = remoteOptions(endpoint, "", "", problem);
  if (!options) qFatal("%s", problem.c_str());
  options->keys = std::move(keys);
  // This wait shows up in the text "no answer from ... within 1 s" that the second test compares,
  // so the two must change together.
  options->answerSeconds = 1.0;
  return *options;
}

}  // namespace

class PanelRemoteTest : public QObject {
  Q_OBJECT

 private slots:
  void followsALiveSourceUntilItsStreamEnds();
  void saysWhenTheServerRefusesOrIsNotThere();
};

// Drives a whole window through one stream: connected, values shown, controls disabled, stream
// ended. The server's own rate, source name and port make up the expected texts.
void PanelRemoteTest::followsALiveSourceUntilItsStreamEnds() {
  Server server({});
  QVERIFY2(server.port() > 0 && !server.source().isEmpty(), qPrintable(server.said()));
  // The path leads nowhere and the failure handler aborts, so the test passes only if a window
  // with a remote feed gets by without the library.
  OrvexLibrary library("/nonexistent/libOrvex.so", [](const std::string& text) { qFatal("%s", text.c_str()); });
  PanelWindow window(library, std::make_unique<RemoteFeed>(optionsFor(server.endpoint() + "/" +
                                                                      server.source().toStdString())));
  window.show();
  const auto status = [&] { return window.findChild<QLabel*>(QStringLiteral("StatusLine"))->text(); };
  const auto box = [&](int channel) {
    return window.findChild<QLineEdit*>(QStringLiteral("Ai_Value_%1").arg(channel))->text();
  };

  // The rate is the --rate that Server passes. The line is compared whole, so a loss count that
  // stays above 0 fails the test too.
  const QString following = QStringLiteral("Remote: %1 of tcp://127.0.0.1:%2, virtual device 0 (04b4:1004), 20000 S/s; "
                                           "0 viewer messages lost on the network; 0 sets lost on the serving host, 0 "
                                           "dropped by its device")
                                .arg(server.source())
                                .arg(server.port());
  QTRY_COMPARE_WITH_TIMEOUT(status(), following, 10000);
  // Waits for the last channel's box; the loop below then reads all eight without waiting.
  QTRY_VERIFY_WITH_TIMEOUT(!box(7).isEmpty(), 5000);
  // The virtual devices of `orvex serve` carry 0.5 + 0.5 k V on channel k.
  for (int channel = 0; channel < 8; ++channel) {
    // Channel 3, for example, must show 0.5 + 0.5 * 3 = 2 V to within 0.01. An empty box converts
    // to 0 and fails on every channel, since the lowest expected value is 0.5.
    QVERIFY2(std::fabs(box(channel).toDouble() - (0.5 + 0.5 * channel)) < 0.01,
             qPrintable(QStringLiteral("Ai %1 shows %2").arg(channel).arg(box(channel))));
  }
  QCOMPARE(window.findChild<TraceView*>(QStringLiteral("Trace"))->traces().size(), std::size_t(8));
  // The device controls are disabled and show the source's settings; only Exit is there to press.
  QCOMPARE(window.findChild<QLineEdit*>(QStringLiteral("Text2"))->text(), QStringLiteral("20000"));
  QCOMPARE(window.findChild<QComboBox*>(QStringLiteral("Combo3"))->currentText(), QStringLiteral("DC Coupled"));
  for (const char* name : {"Combo1", "Combo2", "Combo3", "Text1", "Check1_0", "Command1", "Command2"}) {
    QVERIFY2(!window.findChild<QWidget*>(QLatin1String(name))->isEnabled(), name);
  }
  QVERIFY(window.findChild<QPushButton*>(QStringLiteral("Command3"))->isEnabled());
  QVERIFY(window.findChild<QCheckBox*>(QStringLiteral("Check1_7"))->isChecked());

  server.stop();
  // Just the beginning is compared: the last status must stay in place with the end of the stream
  // added to it.
  QTRY_VERIFY2_WITH_TIMEOUT(status().startsWith(following + "; the stream ended"), qPrintable(status()), 5000);
}

// One server with an allow folder meets three clients in turn, then is stopped to give the fourth
// case, no answer at all.
void PanelRemoteTest::saysWhenTheServerRefusesOrIsNotThere() {
  QTemporaryDir folder;
  // Three pairs: the server's own, one whose certificate goes into the allow folder, and one that
  // is written nowhere and so must be refused.
  const std::optional<net::KeyPair> serverKeys = net::GenerateKeyPair();
  const std::optional<net::KeyPair> allowed = net::GenerateKeyPair();
  const std::optional<net::KeyPair> other = net::GenerateKeyPair();
  QVERIFY(serverKeys && allowed && other);
  QVERIFY(QDir(folder.path()).mkdir("clients"));
  net::WriteCertificates(folder.filePath("server").toStdString(), *serverKeys, false);
  net::WriteCertificates(folder.filePath("clients/alice").toStdString(), *allowed, false);
  Server server({"--key", folder.filePath("server.key_secret"), "--allow", folder.filePath("clients")});
  QVERIFY2(server.port() > 0, qPrintable(server.said()));

  struct Case {
    const char* what;
    std::optional<net::ClientKeys> keys;
    QString said;  // in the status line
  };
  const std::vector<Case> cases = {
      {"without keys", std::nullopt, "the server asks for CURVE keys (--key and --server-key); trying again every 2 s"},
      {"a key not allowed", net::ClientKeys{*other, serverKeys->publicKey},
       "the server refused this client's key (it is not among the allowed keys); trying again every 2 s"},
      {"the allowed key", net::ClientKeys{*allowed, serverKeys->publicKey}, "20000 S/s; 0 viewer messages lost"},
  };
  for (const Case& c : cases) {
    // A new feed for each case, so no status or connection from the case before can satisfy the
    // check.
    RemoteFeed feed(optionsFor(server.endpoint(), c.keys));
    QString said;
    // An attempt waits 1 s for its answer and the next follows after 2 s, so 8 s leaves room for
    // more than one.
    QDeadlineTimer deadline(8000);
    while (!deadline.hasExpired() && !said.contains(c.said)) {
      QTest::qWait(100);
      said = QString::fromStdString(remoteStatusText(feed.snapshot(), FeedClock::now()));
    }
    QVERIFY2(said.contains(c.said), qPrintable(QStringLiteral("%1: %2").arg(c.what, said)));
  }

  server.stop();
  RemoteFeed gone(optionsFor(server.endpoint()));
  // The problem is empty until the first attempt has run out of time; reading the status text
  // earlier would compare a line without it.
  QTRY_VERIFY_WITH_TIMEOUT(!gone.snapshot().problem.empty(), 5000);
  QCOMPARE(QString::fromStdString(remoteStatusText(gone.snapshot(), FeedClock::now())),
           QStringLiteral("Remote: no answer from %1 within 1 s: is `orvex serve` running there, and is this its "
                          "requests port (the first it prints)?; trying again every 2 s")
               .arg(QString::fromStdString(server.endpoint())));
}

QTEST_MAIN(PanelRemoteTest)
#include "panel_remote_test.moc"
