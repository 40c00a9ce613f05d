// Framing of the sidecar's event stream: lines and events as bytes arrive in
// arbitrary chunks.
#include "runtime/nuvra_chat_runtime_sse.h"
#include "runtime/nuvra_chat_runtime_sse_reader.h"
#include "support/nuvra_chat_test_support.h"

#include <QNetworkReply>

#include <algorithm>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

namespace
{

using nuvra_chat::NuvraChatSseEventAssembler;
using nuvra_chat::NuvraChatSseLineSplitter;
using nuvra_chat::NuvraChatSseReader;

QStringList splitAll(const QList<QByteArray> &chunks, bool *failed = nullptr)
{
    NuvraChatSseLineSplitter splitter;
    QStringList lines;
    for (const QByteArray &chunk : chunks)
        lines += splitter.feed(chunk);
    if (const auto last = splitter.finish())
        lines.append(*last);
    if (failed)
        *failed = splitter.failed();
    return lines;
}

TEST(SseLineSplitter, EveryLineEndGivesTheSameLinesWhereverTheChunksBreak)
{
    const QByteArray stream = "id: 1\r\ndata: caf\xC3\xA9 \xF0\x9F\x91\x8D\rdata: two\n\r\n: keep\r\rlast";
    const QStringList expected = {
        "id: 1", QString::fromUtf8("data: caf\xC3\xA9 \xF0\x9F\x91\x8D"), "data: two", "", ": keep", "", "last"};
    EXPECT_EQ(splitAll({stream}), expected);
    // Every split point, including inside CR LF and inside multi-byte characters.
    for (qsizetype at = 1; at < stream.size(); ++at) {
        bool failed = true;
        EXPECT_EQ(splitAll({stream.left(at), stream.mid(at)}, &failed), expected) << "split at " << at;
        EXPECT_FALSE(failed);
    }
    // One byte at a time.
    QList<QByteArray> bytes;
    for (const char c : stream)
        bytes.append(QByteArray(1, c));
    EXPECT_EQ(splitAll(bytes), expected);
}

TEST(SseLineSplitter, ACarriageReturnEndingAChunkAndALineFeedStartingTheNextAreOneLineEnd)
{
    EXPECT_EQ(splitAll({"a\r", "\nb\n"}), (QStringList{"a", "b"}));
    // But CR, then CR LF, are two line ends: an empty line between.
    EXPECT_EQ(splitAll({"a\r", "\r\nb\n"}), (QStringList{"a", "", "b"}));
}

TEST(SseLineSplitter, ALineOverTheLimitIsDroppedAsItStreamsNeverHeldWhole)
{
    NuvraChatSseLineSplitter splitter(1000);
    QStringList lines = splitter.feed("data: a\ndata: ");
    qsizetype mostHeld = 0;
    // 5 MB of one line, in pieces: what is held stays near the limit.
    for (int piece = 0; piece < 80; ++piece) {
        lines += splitter.feed(QByteArray(64 * 1024, 'x'));
        mostHeld = std::max(mostHeld, splitter.pendingSize());
    }
    // A character cut by the drop is no fault of the next line.
    lines += splitter.feed("\xC3");
    lines += splitter.feed("\r");
    lines += splitter.feed("\ndata: caf\xC3\xA9\n" + QByteArray(999, 'z') + "\n" + QByteArray(1001, 'w') + "\nend");
    if (const auto last = splitter.finish())
        lines.append(*last);
    EXPECT_LE(mostHeld, 1000);
    EXPECT_FALSE(splitter.failed());
    EXPECT_EQ(lines,
              (QStringList{"data: a", NuvraChatSseLineSplitter::droppedLine(), QString::fromUtf8("data: caf\xC3\xA9"),
                           QString(999, u'z'), NuvraChatSseLineSplitter::droppedLine(), "end"}));

    // The dropped line's event ends without data, keeping its id.
    NuvraChatSseEventAssembler assembler;
    EXPECT_FALSE(assembler.addLine("id: 4"));
    EXPECT_FALSE(assembler.addLine("data: {\"type\":"));
    EXPECT_FALSE(assembler.addLine(NuvraChatSseLineSplitter::droppedLine()));
    EXPECT_FALSE(assembler.addLine("data: \"x\"}"));
    const auto frame = assembler.addLine("");
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->data.isEmpty());
    EXPECT_EQ(frame->id, 4);
    EXPECT_FALSE(assembler.addLine("data: {}"));
    EXPECT_EQ(assembler.addLine("")->data, "{}");
}

TEST(SseLineSplitter, MalformedUtf8FailsTheStream)
{
    const struct {
        const char *name;
        QList<QByteArray> chunks;
        bool failed;
    } cases[] = {
        {"invalid byte", {"data: \xFF\n"}, true},
        {"character cut off at the end", {"data: \xC3"}, true},
        {"character split over chunks", {"data: \xC3", "\xA9\n"}, false},
        {"four-byte character split", {"\xF0\x9F", "\x91", "\x8D\n"}, false},
    };
    for (const auto &c : cases) {
        bool failed = false;
        splitAll(c.chunks, &failed);
        EXPECT_EQ(failed, c.failed) << c.name;
    }
}

TEST(SseEventAssembler, DataLinesJoinAndIdsApplyToTheNextEventWithData)
{
    NuvraChatSseEventAssembler assembler;
    const auto feed = [&](const QStringList &lines) {
        std::vector<NuvraChatSseEventAssembler::Frame> frames;
        for (const QString &line : lines) {
            if (auto frame = assembler.addLine(line))
                frames.push_back(*frame);
        }
        return frames;
    };
    // Two data lines with one id: one event, joined with a line break; the
    // leading blank of each value goes, other fields and comments are ignored.
    auto frames = feed({"id: 7", "data: {\"a\":", "event: x", ": comment", "data:   1}", ""});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, "{\"a\":\n1}");
    EXPECT_EQ(frames[0].id, 7);

    // An id followed by an empty line without data stays for the next event.
    frames = feed({"id: 9", "", "data: x", ""});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].id, 9);

    // No id line, or one that is not a usable number: id 0. The largest
    // 64-bit number has no successor for the gap check to compare with.
    frames = feed({"data: y", "", "id: nine", "data: z", "", "id: 9223372036854775807", "data: w", "",
                   "id: 99999999999999999999", "data: v", "", "id: -3", "data: u", ""});
    ASSERT_EQ(frames.size(), 5u);
    for (const auto &frame : frames)
        EXPECT_EQ(frame.id, 0) << frame.data.toStdString();
    frames = feed({"id: 9223372036854775806", "data: t", ""});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].id, 9223372036854775806);

    // Empty lines without data give nothing.
    EXPECT_TRUE(feed({"", "", ": ping", ""}).empty());
}

TEST(SseEventAssembler, AnEventWhoseDataPassesTheLimitEndsWithoutItAndTheNextIsWhole)
{
    NuvraChatSseEventAssembler assembler(1000);
    std::vector<NuvraChatSseEventAssembler::Frame> frames;
    const auto feed = [&](const QString &line) {
        if (auto frame = assembler.addLine(line))
            frames.push_back(*frame);
    };
    // Exactly at the limit, with the line breaks that join the lines: whole.
    feed("data: " + QString(499, u'a'));
    feed("data: " + QString(500, u'b'));
    EXPECT_FALSE(assembler.droppingData());
    feed("");
    // Past it with short lines: let go from there on, and the event ends
    // without data, keeping its id.
    feed("id: 4");
    for (int i = 0; i < 50; ++i)
        feed("data: " + QString(99, u'c'));
    EXPECT_TRUE(assembler.droppingData());
    feed("");
    EXPECT_FALSE(assembler.droppingData());
    feed("data: next");
    feed("");
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].data.size(), 1000);
    EXPECT_EQ(frames[1].data, QString());
    EXPECT_EQ(frames[1].id, 4);
    EXPECT_EQ(frames[2].data, "next");
}

// A 200 reply whose body is already buffered, as a stream that fell behind
// leaves it: what arrives comes with one readyRead.
class BufferedReply : public QNetworkReply
{
public:
    BufferedReply()
    {
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    void arrive(const QByteArray &bytes)
    {
        m_body += bytes;
        emit readyRead();
    }
    void end()
    {
        setFinished(true);
        emit finished();
    }
    void abort() override {}
    qint64 bytesAvailable() const override { return m_body.size() - m_read + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 taken = std::min(maxSize, m_body.size() - m_read);
        std::memcpy(data, m_body.constData() + m_read, size_t(taken));
        m_read += taken;
        return taken;
    }

private:
    QByteArray m_body;
    qint64 m_read = 0;
};

// A backlog is read a slice per turn of the event loop: the first lines are
// handed over before the rest is parsed, and every line arrives once, in
// order, also when the stream ends with bytes still buffered.
TEST(SseReader, ABacklogIsReadASliceAtATimeAndWhollyBeforeTheEnd)
{
    constexpr int eventCount = 5000;
    QByteArray backlog;
    for (int i = 0; i < eventCount; ++i)
        backlog += "data: {\"n\":" + QByteArray::number(i) + ",\"pad\":\"" + QByteArray(60, 'x') + "\"}\n\n";
    ASSERT_GT(backlog.size(), 4 * NuvraChatSseReader::sliceSize);

    QObject context;
    auto *reply = new BufferedReply;
    QStringList lines;
    std::optional<NuvraChatSseReader::End::Kind> ended;
    const auto reader = NuvraChatSseReader::start(
        reply, &context,
        {{}, [&](const QString &line) { lines.append(line); }, {},
         [&](const NuvraChatSseReader::End &end) { ended = end.kind; }});

    reply->arrive(backlog);
    EXPECT_GT(lines.size(), 0);
    EXPECT_LT(lines.size(), eventCount);
    ASSERT_TRUE(nuvra_chat::testing::waitUntil([&] { return lines.size() == 2 * eventCount; }));
    for (int i = 0; i < eventCount; i += 1249)
        EXPECT_TRUE(lines[2 * i].startsWith(QStringLiteral("data: {\"n\":%1,").arg(i))) << i;

    // The end comes while a new backlog is still buffered.
    reply->arrive(backlog);
    reply->end();
    EXPECT_EQ(lines.size(), 4 * eventCount);
    EXPECT_EQ(ended, NuvraChatSseReader::End::Kind::Clean);
    EXPECT_TRUE(lines.last().isEmpty());
    EXPECT_TRUE(lines[lines.size() - 2].startsWith(QStringLiteral("data: {\"n\":%1,").arg(eventCount - 1)));
}

} // namespace
