// The recorder over its PCM source: recorded PCM fed through the capture
// interface, and the microphone where a sound server offers an input.
#include "runtime/voice/nuvra_chat_voice_recorder.h"
#include "support/nuvra_chat_test_support.h"

#include <gtest/gtest.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_voice_recorder
{
using namespace nuvra_chat;
using namespace nuvra_chat::testing;

namespace
{

// waitUntil with room for a loaded machine.
bool settles(const std::function<bool()> &condition, int timeoutMs = 30000)
{
    return waitUntil(condition, timeoutMs);
}

QByteArray tone(qsizetype bytes, qint16 amplitude)
{
    QByteArray pcm(bytes, Qt::Uninitialized);
    for (qsizetype i = 0; i + 1 < bytes; i += 2) {
        const auto sample = qint16((i / 2) % 2 ? amplitude : -amplitude);
        pcm[i] = char(sample & 0xff);
        pcm[i + 1] = char((sample >> 8) & 0xff);
    }
    return pcm;
}

struct Collected {
    QByteArray pcm;
    int chunks = 0;
    bool done = false;
};

Subscription collect(const Stream<QByteArray> &stream, QObject *context, Collected &into)
{
    return stream.listen(context, StreamListener<QByteArray>{[&into](const QByteArray &chunk) {
                                                                 into.pcm += chunk;
                                                                 ++into.chunks;
                                                             },
                                                             {},
                                                             [&into] { into.done = true; }});
}

} // namespace

TEST(VoiceRecorder, StreamsTheSourcesPcmUntilStopped)
{
    const QByteArray recording = tone(16000, 1000);
    NuvraChatPcmBufferSource *source = nullptr;
    int made = 0;
    NuvraChatRecordVoiceRecorder recorder([&] {
        ++made;
        auto buffer = std::make_unique<NuvraChatPcmBufferSource>(recording, 3200, std::chrono::milliseconds(5));
        source = buffer.get();
        return buffer;
    });
    EXPECT_EQ(made, 0); // nothing is made before it is needed
    EXPECT_EQ(runTask(recorder.microphoneAccess()), NuvraChatMicrophoneAccess::granted);
    EXPECT_EQ(made, 1);

    QObject context;
    Collected first;
    const auto subscription = collect(runTask(recorder.startPcmStream(16000)), &context, first);
    ASSERT_TRUE(settles([&] { return first.pcm.size() == recording.size(); }));
    EXPECT_EQ(first.pcm, recording);
    EXPECT_EQ(first.chunks, 5);
    EXPECT_FALSE(first.done);

    runTask(recorder.stopPcmStream());
    ASSERT_TRUE(settles([&] { return first.done; }));
    EXPECT_FALSE(source->isActive());

    // It may be started again; the same source is used.
    Collected second;
    const auto again = collect(runTask(recorder.startPcmStream(16000)), &context, second);
    EXPECT_TRUE(source->isActive());
    runTask(recorder.dispose());
    ASSERT_TRUE(settles([&] { return second.done; }));
    EXPECT_EQ(made, 1);
}

TEST(VoiceRecorder, StopAndDisposeBeforeFirstUseDoNothing)
{
    int made = 0;
    NuvraChatRecordVoiceRecorder recorder([&] {
        ++made;
        return std::make_unique<NuvraChatPcmBufferSource>(QByteArray());
    });
    runTask(recorder.stopPcmStream());
    runTask(recorder.dispose());
    EXPECT_EQ(made, 0);
}

TEST(VoiceRecorder, PeakLevels)
{
    EXPECT_DOUBLE_EQ(nuvraChatPcm16PeakLevel({}), 0.0);
    EXPECT_DOUBLE_EQ(nuvraChatPcm16PeakLevel(tone(64, 0)), 0.0);
    EXPECT_NEAR(nuvraChatPcm16PeakLevel(tone(64, 16384)), 0.5, 0.001);
    EXPECT_DOUBLE_EQ(nuvraChatPcm16PeakLevel(tone(64, 32767)), 1.0);
    EXPECT_DOUBLE_EQ(nuvraChatPcm16PeakLevel(QByteArray("\x00\x80", 2)), 1.0); // -32768 clips to full scale
    EXPECT_DOUBLE_EQ(nuvraChatPcm16PeakLevel(QByteArray("\xff", 1)), 0.0);     // half a sample is no sample
}

} // namespace test_voice_recorder
