// Framing of the sidecar's event stream: lines and events as bytes arrive in
// arbitrary chunks.
#include "runtime/nuvra_chat_runtime_sse.h"

#include <gtest/gtest.h>

namespace
{

using nuvra_chat::NuvraChatSseEventAssembler;
using nuvra_chat::NuvraChatSseLineSplitter;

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

} // namespace
