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
class NuvraChatSseLineSplitter
{
public:
    // The lines completed by this chunk. Malformed UTF-8 sets failed().
    QStringList feed(const QByteArray &chunk);
    // The last line when the body ends without a line end.
    std::optional<QString> finish();
    bool failed() const { return m_failed; }
    // Characters of the line not yet ended.
    qsizetype pendingSize() const { return m_partial.size(); }

private:
    QStringDecoder m_decoder{QStringDecoder::Utf8};
    QString m_partial;
    QByteArray m_tail; // the last bytes seen, to find a character cut off at the end
    bool m_afterCr = false;
    bool m_failed = false;
};

// One event in the making: the fields the stream's lines carry.
class NuvraChatSseEventAssembler
{
public:
    struct Frame {
        QString data;  // the data lines joined with "\n"
        qint64 id = 0; // 0 when the event had no usable "id:" line
    };

    // Takes one line; an empty line that ends an event with data gives it.
    // An id that is not a whole number, is below 1 or has no successor in
    // 64 bits counts as no id.
    std::optional<Frame> addLine(const QString &line);

private:
    QStringList m_data;
    std::optional<qint64> m_pendingId;
};

} // namespace nuvra_chat
