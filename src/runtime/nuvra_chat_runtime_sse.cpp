#include "nuvra_chat_runtime_sse.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace nuvra_chat
{

namespace
{

// Removes the leading white space of a field value.
QString leftTrimmed(QStringView text)
{
    qsizetype start = 0;
    while (start < text.size() && text[start].isSpace())
        ++start;
    return text.mid(start).toString();
}

// Whether the bytes end inside a multi-byte UTF-8 character.
bool endsInsideCharacter(const QByteArray &bytes)
{
    for (qsizetype back = 1; back <= std::min<qsizetype>(4, bytes.size()); ++back) {
        const auto byte = quint8(bytes[bytes.size() - back]);
        if ((byte & 0xC0) == 0x80)
            continue; // a continuation byte
        const int length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return back < length;
    }
    return false;
}

} // namespace

void NuvraChatSseLineSplitter::dropPending()
{
    m_partial = QString();
    m_dropping = true;
    // What the decoder holds of a character belongs to the dropped line.
    m_decoder.resetState();
    m_tail.clear();
}

QStringList NuvraChatSseLineSplitter::feed(const QByteArray &input)
{
    QStringList lines;
    QByteArray chunk = input;
    if (m_dropping) {
        // Only the line's end is looked for (line ends are ASCII).
        qsizetype end = 0;
        while (end < chunk.size() && chunk[end] != '\n' && chunk[end] != '\r')
            ++end;
        if (end == chunk.size())
            return lines;
        m_dropping = false;
        lines.append(droppedLine());
        m_afterCr = chunk[end] == '\r';
        chunk = chunk.mid(end + 1);
    }
    const QString text = m_decoder.decode(chunk);
    m_tail = (m_tail + chunk.right(4)).right(4);
    if (m_decoder.hasError())
        m_failed = true;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (m_afterCr) {
            m_afterCr = false;
            if (c == u'\n') {
                start = i + 1;
                continue;
            }
        }
        if (c != u'\n' && c != u'\r')
            continue;
        m_partial += QStringView(text).mid(start, i - start);
        const bool tooLong = m_maxLineSize > 0 && m_partial.size() > m_maxLineSize;
        lines.append(tooLong ? droppedLine() : std::exchange(m_partial, QString()));
        m_partial = QString();
        m_afterCr = c == u'\r';
        start = i + 1;
    }
    m_partial += QStringView(text).mid(start);
    if (m_maxLineSize > 0 && m_partial.size() > m_maxLineSize)
        dropPending();
    return lines;
}

std::optional<QString> NuvraChatSseLineSplitter::finish()
{
    // Bytes of a character cut off by the end of the body are malformed.
    if (m_dropping)
        return std::nullopt;
    if (endsInsideCharacter(m_tail) || m_decoder.hasError())
        m_failed = true;
    if (m_partial.isEmpty())
        return std::nullopt;
    return std::exchange(m_partial, QString());
}

std::optional<NuvraChatSseEventAssembler::Frame> NuvraChatSseEventAssembler::addLine(const QString &line)
{
    if (line == NuvraChatSseLineSplitter::droppedLine()) {
        m_broken = true;
        return std::nullopt;
    }
    if (line.startsWith(QLatin1String("id:"))) {
        bool ok = false;
        const qint64 id = line.mid(3).trimmed().toLongLong(&ok);
        // The gap check adds one to the last id: an id whose successor does
        // not fit would overflow it.
        const bool usable = ok && id > 0 && id < std::numeric_limits<qint64>::max();
        m_pendingId = usable ? std::optional<qint64>(id) : std::nullopt;
        return std::nullopt;
    }
    if (line.startsWith(QLatin1String("data:"))) {
        // A broken event's data is never read: nothing of it is kept.
        if (m_broken)
            return std::nullopt;
        QString value = leftTrimmed(QStringView(line).mid(5));
        m_dataSize += value.size() + (m_data.isEmpty() ? 0 : 1);
        if (m_maxDataSize > 0 && m_dataSize > m_maxDataSize) {
            m_data = QStringList();
            m_broken = true;
            m_tooLarge = true;
            return std::nullopt;
        }
        m_data.append(std::move(value));
        return std::nullopt;
    }
    if (!line.isEmpty() || (m_data.isEmpty() && !m_broken))
        return std::nullopt;
    Frame frame{m_broken ? QString() : m_data.join(QLatin1Char('\n')), m_pendingId.value_or(0)};
    m_data.clear();
    m_dataSize = 0;
    m_pendingId.reset();
    m_broken = false;
    m_tooLarge = false;
    return frame;
}

} // namespace nuvra_chat
