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

QStringList NuvraChatSseLineSplitter::feed(const QByteArray &chunk)
{
    QStringList lines;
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
        lines.append(std::exchange(m_partial, QString()));
        m_afterCr = c == u'\r';
        start = i + 1;
    }
    m_partial += QStringView(text).mid(start);
    return lines;
}

std::optional<QString> NuvraChatSseLineSplitter::finish()
{
    // Bytes of a character cut off by the end of the body are malformed.
    if (endsInsideCharacter(m_tail) || m_decoder.hasError())
        m_failed = true;
    if (m_partial.isEmpty())
        return std::nullopt;
    return std::exchange(m_partial, QString());
}

std::optional<NuvraChatSseEventAssembler::Frame> NuvraChatSseEventAssembler::addLine(const QString &line)
{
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
        m_data.append(leftTrimmed(QStringView(line).mid(5)));
        return std::nullopt;
    }
    if (!line.isEmpty() || m_data.isEmpty())
        return std::nullopt;
    Frame frame{m_data.join(QLatin1Char('\n')), m_pendingId.value_or(0)};
    m_data.clear();
    m_pendingId.reset();
    return frame;
}

} // namespace nuvra_chat
