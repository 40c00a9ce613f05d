#pragma once

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

#include <optional>

namespace nuvra_chat
{

// Turns the bytes of a server-sent event stream into lines as they arrive:
// UTF-8 decoded across chunk boundaries, lines ended by LF, CR LF or CR. A
// CR that ends one chunk and an LF that starts the next are one line end.
//
// A line longer than `maxLineSize` characters (when above 0) is dropped as it
// streams: once past the limit its bytes are only searched for the line's
// end, never decoded or kept, and the line is given as `droppedLine()`.
class NuvraChatSseLineSplitter
{
public:
    explicit NuvraChatSseLineSplitter(qsizetype maxLineSize = 0) : m_maxLineSize(maxLineSize) {}

    // The lines completed by this chunk. Malformed UTF-8 sets failed().
    QStringList feed(const QByteArray &chunk);
    // The last line when the body ends without a line end.
    std::optional<QString> finish();
    bool failed() const { return m_failed; }
    // Characters of the line not yet ended.
    qsizetype pendingSize() const { return m_partial.size(); }
    // Stands for a line that was dropped; no line read can look like it (a
    // line never holds a line end).
    static QString droppedLine() { return QStringLiteral("\n"); }

private:
    void dropPending();

    qsizetype m_maxLineSize;
    QStringDecoder m_decoder{QStringDecoder::Utf8};
    QString m_partial;
    QByteArray m_tail; // the last bytes seen, to find a character cut off at the end
    bool m_afterCr = false;
    bool m_failed = false;
    bool m_dropping = false; // past the limit: the line's rest is skipped
};

// One event in the making: the fields the stream's lines carry.
//
// An event whose data passes `maxDataSize` characters (when above 0) is no
// longer assembled: what it had is let go, the rest of its data lines are
// dropped as they come, and it ends without data like one with a dropped
// line. Short lines would otherwise join into an event of any size, which
// its reader then has to hold and parse whole.
class NuvraChatSseEventAssembler
{
public:
    struct Frame {
        QString data;  // the data lines joined with "\n"
        qint64 id = 0; // 0 when the event had no usable "id:" line
    };

    explicit NuvraChatSseEventAssembler(qsizetype maxDataSize = 0) : m_maxDataSize(maxDataSize) {}

    // Takes one line; an empty line that ends an event with data gives it.
    // An id that is not a whole number, is below 1 or has no successor in
    // 64 bits counts as no id. After a dropped line
    // (NuvraChatSseLineSplitter::droppedLine()) the event ends without data
    // (as unreadable, keeping its id), whatever its other lines say.
    std::optional<Frame> addLine(const QString &line);
    // The event in the making passed the data limit: its data is dropped.
    bool droppingData() const { return m_tooLarge; }

private:
    qsizetype m_maxDataSize;
    QStringList m_data;
    qsizetype m_dataSize = 0; // characters of the joined data so far
    std::optional<qint64> m_pendingId;
    bool m_broken = false;
    bool m_tooLarge = false;
};

} // namespace nuvra_chat
