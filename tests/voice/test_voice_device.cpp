// The microphone path through QtMultimedia, recording from a null source of
// a private sound server. Skips where no PulseAudio server can be started;
// it never records from a real microphone.
#include "runtime/voice/nuvra_chat_voice_recorder.h"
#include "support/nuvra_chat_test_support.h"

#include <QAudioDevice>
#include <QFile>
#include <QMediaDevices>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace nuvra_chat;
using namespace nuvra_chat::testing;

TEST(VoiceDevice, RecordsFromTheDefaultInput)
{
    const QString pulseaudio = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    if (pulseaudio.isEmpty())
        GTEST_SKIP() << "no PulseAudio server to give a null source";
    QTemporaryDir dir;
    const QString socket = dir.filePath(QStringLiteral("native"));
    QProcess server;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Home and runtime directory point into the temporary directory, for the child process alone,
    // so the server keeps its files apart from those of the user's own sound server.
    environment.insert(QStringLiteral("HOME"), dir.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    server.setProcessEnvironment(environment);
    server.setProcessChannelMode(QProcess::MergedChannels);
    // With -n the default configuration is skipped, so the server has just the two modules loaded
    // here. Staying in the foreground keeps it a child that terminate() can reach, and an idle
    // time of -1 stops it from exiting while no client is connected.
    server.start(pulseaudio,
                 {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                  QStringLiteral("--use-pid-file=no"), QStringLiteral("--disable-shm=yes"),
                  QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1 socket=") + socket,
                  QStringLiteral("--load=module-null-source source_name=nuvra_null")});
    // A started process may not be listening yet, so the socket file is awaited as well before a
    // client connects.
    if (!server.waitForStarted(nuvra_chat::testing::defaultWaitMs) || !waitUntil([&] { return QFile::exists(socket); }))
        GTEST_SKIP() << "the private PulseAudio server did not start: " << server.readAll().constData();
    // Before the first use of the multimedia backend, which connects once.
    qputenv("PULSE_SERVER", ("unix:" + socket).toUtf8());

    ASSERT_FALSE(QMediaDevices::defaultAudioInput().isNull());
    auto recorder = createNuvraChatVoiceRecorder();
    ASSERT_EQ(runTask(recorder->microphoneAccess()), NuvraChatMicrophoneAccess::granted);
    QObject context;
    QByteArray recorded;
    bool done = false;
    const auto subscription =
        runTask(recorder->startPcmStream(16000))
            .listen(&context, StreamListener<QByteArray>{
                                  [&](const QByteArray &chunk) { recorded += chunk; }, {}, [&] { done = true; }});
    // A quarter of a second of (silent) audio.
    ASSERT_TRUE(waitUntil([&] { return recorded.size() >= 8000; }));
    // Samples are two bytes wide, so an odd total would mean one was cut in half. The null source
    // yields silence, hence a peak of exactly zero.
    EXPECT_EQ(recorded.size() % 2, 0);
    EXPECT_DOUBLE_EQ(nuvraChatPcm16PeakLevel(recorded), 0.0);
    runTask(recorder->stopPcmStream());
    ASSERT_TRUE(waitUntil([&] { return done; }));
    runTask(recorder->dispose());

    // A failed assertion returns before this point; QProcess then kills the server in its
    // destructor, ahead of dir, which was declared earlier and removes the files last.
    server.terminate();
    server.waitForFinished(10000);
}
