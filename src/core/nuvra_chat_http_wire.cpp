#include "nuvra_chat_http_wire.h"

#include <algorithm>
#include <string_view>

namespace nuvra_chat
{

namespace detail
{

namespace
{

constexpr qint64 kMaxHeadBytes = 64 * 1024;
constexpr qsizetype kMaxChunkLine = 1024;

bool headerIs(const QByteArray &name, const char *wanted)
{
    return name.compare(wanted, Qt::CaseInsensitive) == 0;
}

} // namespace

QNetworkAccessManager::Operation httpOperationOf(const QByteArray &method)
{
    if (method == "GET")
        return QNetworkAccessManager::GetOperation;
    if (method == "HEAD")
        return QNetworkAccessManager::HeadOperation;
    if (method == "POST")
        return QNetworkAccessManager::PostOperation;
    if (method == "PUT")
        return QNetworkAccessManager::PutOperation;
    if (method == "DELETE")
        return QNetworkAccessManager::DeleteOperation;
    return QNetworkAccessManager::CustomOperation;
}

namespace
{
// A header's name is a token: anything else (a line break, a colon, a
// space) would let the name end the head or start another header.
bool isHeaderName(const QByteArray &name)
{
    static constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
    return !name.isEmpty() && std::all_of(name.cbegin(), name.cend(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               marks.find(c) != std::string_view::npos;
    });
}

// Space or tab, as around a header's value.
bool isOptionalSpace(char c)
{
    return c == ' ' || c == '\t';
}

// What may part the status from the reason: any white space, as readers
// are allowed to take it.
bool isStatusSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// A value a header line may carry: a line break or a NUL inside would be
// read otherwise by another reader of the same bytes.
bool isHeaderValue(const QByteArray &value)
{
    return !value.contains('\0') && !value.contains('\r') && !value.contains('\n');
}

QByteArray withoutOptionalSpace(const QByteArray &value)
{
    qsizetype start = 0;
    while (start < value.size() && isOptionalSpace(value.at(start)))
        ++start;
    qsizetype end = value.size();
    while (end > start && isOptionalSpace(value.at(end - 1)))
        --end;
    return value.mid(start, end - start);
}

} // namespace

QByteArray httpRequestHead(const QByteArray &method, const QUrl &url, const HttpHeaders &headers,
                           std::optional<qint64> bodyLength, const QByteArray &connection)
{
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (!target.startsWith('/'))
        target.prepend('/');
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(url.port());
    QByteArray head;
    head.reserve(256);
    head += method;
    head += ' ';
    head += target;
    head += " HTTP/1.1\r\nHost: ";
    head += host;
    head += "\r\n";
    for (const auto &[name, value] : headers) {
        // The connection's own framing is this client's to say.
        if (headerIs(name, "Host") || headerIs(name, "Content-Length") || headerIs(name, "Transfer-Encoding") ||
            headerIs(name, "Connection") || !isHeaderName(name) || !isHeaderValue(value))
            continue;
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (bodyLength) {
        head += "Content-Length: ";
        head += QByteArray::number(*bodyLength);
        head += "\r\n";
    }
    if (!connection.isEmpty()) {
        head += "Connection: ";
        head += connection;
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

std::optional<QByteArray> HttpResponseReader::takeLine(QByteArray &in)
{
    const qsizetype end = in.indexOf('\n');
    if (end < 0)
        return std::nullopt;
    QByteArray line = in.left(end);
    in.remove(0, end + 1);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

HttpResponseReader::Event HttpResponseReader::fail(const QString &why)
{
    m_state = State::Failed;
    m_failure = why;
    return Event::Failed;
}

bool HttpResponseReader::readHeaderLine(const QByteArray &line)
{
    // A line folded onto the one before (obs-fold) continues its value,
    // joined by a space; nothing is read as a header of its own from it.
    if (isOptionalSpace(line.front())) {
        if (m_lastHeader < 0 || !isHeaderValue(line))
            return false;
        const QByteArray more = withoutOptionalSpace(line);
        QByteArray &value = m_headers[m_lastHeader].second;
        if (!more.isEmpty())
            value += (value.isEmpty() ? "" : " ") + more;
        return true;
    }
    // The name is a token right up to the colon.
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return false;
    const QByteArray name = line.left(colon);
    const QByteArray value = withoutOptionalSpace(line.mid(colon + 1));
    if (!isHeaderName(name) || !isHeaderValue(value))
        return false;
    // Repeated headers read as one list, as Qt reads them.
    const auto same = std::find_if(m_headers.begin(), m_headers.end(),
                                   [&name](const auto &h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
    if (same != m_headers.end()) {
        same->second += (headerIs(name, "Set-Cookie") ? "\n" : ", ") + value;
        m_lastHeader = same - m_headers.begin();
    } else {
        m_headers.append({name, value});
        m_lastHeader = m_headers.size() - 1;
    }
    return true;
}

std::optional<QByteArray> HttpResponseReader::header(const QByteArray &name) const
{
    for (const auto &[key, value] : m_headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

std::optional<qint64> HttpResponseReader::contentLength() const
{
    if (header("Transfer-Encoding"))
        return std::nullopt;
    const auto length = header("Content-Length");
    if (!length)
        return std::nullopt;
    // Digits only: a sign or a space inside is no length. The same length
    // given twice (a header repeated by a server's layers, read as a list)
    // is that length; two that differ are none.
    std::optional<QByteArray> first;
    for (const QByteArray &item : length->split(',')) {
        const QByteArray digits = item.trimmed();
        if (digits.isEmpty() || digits.size() > 18 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            (first && digits != *first))
            return std::nullopt;
        first = digits;
    }
    return first->toLongLong();
}

bool HttpResponseReader::keepsConnection() const
{
    if (m_state != State::Done)
        return false;
    // After a switch of protocols the connection speaks something else; and
    // an answer without a body that announced one may be followed by it.
    if (m_status == 101 || (m_bodiless && m_announcedBody))
        return false;
    // A length beside chunks is read as chunks, but another reader on the
    // way may have taken the length: what follows is not trusted.
    if (header("Transfer-Encoding") && header("Content-Length"))
        return false;
    const QByteArray connection = header("Connection").value_or(QByteArray()).toLower();
    if (connection.contains("close"))
        return false;
    return m_minorVersion >= 1 || connection.contains("keep-alive");
}

HttpResponseReader::Event HttpResponseReader::startBody()
{
    const bool noBody = m_headRequest || (m_status >= 100 && m_status < 200) || m_status == 204 || m_status == 304;
    if (noBody) {
        m_bodiless = true;
        const auto length = header("Content-Length");
        m_announcedBody = header("Transfer-Encoding") || (length && length->trimmed() != "0");
        m_state = State::Done;
        return Event::Head;
    }
    // The body is handed on as it came: one that is compressed (or encoded
    // any other way) would reach its reader as bytes it does not expect.
    // An empty list of codings is none.
    if (const auto coding = header("Content-Encoding");
        coding && !coding->trimmed().isEmpty() && coding->trimmed().compare("identity", Qt::CaseInsensitive) != 0)
        return fail(QStringLiteral("The answer's content encoding is not supported"));
    if (const auto encoding = header("Transfer-Encoding")) {
        if (encoding->trimmed().compare("chunked", Qt::CaseInsensitive) != 0)
            return fail(QStringLiteral("The answer's transfer encoding is not supported"));
        m_state = State::ChunkSize;
        return Event::Head;
    }
    if (header("Content-Length")) {
        const auto length = contentLength();
        if (!length)
            return fail(QStringLiteral("The answer's length is malformed"));
        m_left = *length;
        m_state = m_left == 0 ? State::Done : State::Length;
        return Event::Head;
    }
    m_state = State::UntilClose;
    return Event::Head;
}

HttpResponseReader::Event HttpResponseReader::read(QByteArray &in, QByteArray &body, qint64 room)
{
    if (!in.isEmpty())
        m_started = true;
    for (;;) {
        switch (m_state) {
        case State::StatusLine:
        case State::Headers: {
            const qsizetype before = in.size();
            const std::optional<QByteArray> line = takeLine(in);
            m_headBytes += line ? before - in.size() : in.size();
            if (m_headBytes > kMaxHeadBytes)
                return fail(QStringLiteral("The answer's head is too long"));
            if (!line) {
                m_headBytes -= in.size();
                return Event::NeedMore;
            }
            if (m_state == State::StatusLine) {
                // "HTTP/1.1 200 OK": HTTP/1.0 or 1.1, a status of exactly
                // three digits, then the end or white space and the reason.
                if ((!line->startsWith("HTTP/1.1 ") && !line->startsWith("HTTP/1.0 ")) || line->size() < 12)
                    return fail(QStringLiteral("The answer is no HTTP/1.1 response"));
                m_minorVersion = line->at(7) - '0';
                const QByteArray code = line->mid(9, 3);
                if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                    code.at(0) == '0' || (line->size() > 12 && !isStatusSpace(line->at(12))))
                    return fail(QStringLiteral("The answer's status is malformed"));
                m_status = code.toInt();
                qsizetype reason = 13;
                while (reason < line->size() && isStatusSpace(line->at(reason)))
                    ++reason;
                m_reason = line->mid(reason);
                m_headers.clear();
                m_lastHeader = -1;
                m_state = State::Headers;
                continue;
            }
            if (!line->isEmpty()) {
                if (!readHeaderLine(*line))
                    return fail(QStringLiteral("An answer's header is malformed"));
                continue;
            }
            // An interim answer (100 Continue) is followed by the real one;
            // its bytes count in the head's bound with those of the real one.
            if (m_status >= 100 && m_status < 200 && m_status != 101) {
                m_state = State::StatusLine;
                continue;
            }
            return startBody();
        }
        case State::Length:
        case State::ChunkData:
        case State::UntilClose: {
            if (in.isEmpty())
                return Event::NeedMore;
            if (room <= 0)
                return Event::Body;
            qint64 take = std::min<qint64>(in.size(), room);
            if (m_state != State::UntilClose)
                take = std::min(take, m_left);
            body.append(in.constData(), qsizetype(take));
            in.remove(0, qsizetype(take));
            if (m_state != State::UntilClose)
                m_left -= take;
            if (m_state == State::Length && m_left == 0)
                m_state = State::Done;
            else if (m_state == State::ChunkData && m_left == 0)
                m_state = State::ChunkEnd;
            return m_state == State::Done ? Event::Complete : Event::Body;
        }
        case State::ChunkSize: {
            const std::optional<QByteArray> line = takeLine(in);
            if (!line) {
                if (in.size() > kMaxChunkLine)
                    return fail(QStringLiteral("An answer's chunk is malformed"));
                return Event::NeedMore;
            }
            // The size comes first; white space may only follow it.
            const qsizetype extension = line->indexOf(';');
            QByteArray size = extension < 0 ? *line : line->left(extension);
            while (!size.isEmpty() && isOptionalSpace(size.back()))
                size.chop(1);
            const bool hex = std::all_of(size.begin(), size.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            });
            bool ok = false;
            const qint64 length = hex ? size.toLongLong(&ok, 16) : -1;
            if (!ok || length < 0 || size.isEmpty() || size.size() > 15)
                return fail(QStringLiteral("An answer's chunk is malformed"));
            m_left = length;
            m_state = length == 0 ? State::Trailers : State::ChunkData;
            continue;
        }
        case State::ChunkEnd: {
            const std::optional<QByteArray> line = takeLine(in);
            if (!line)
                return in.size() > 2 ? fail(QStringLiteral("An answer's chunk is malformed")) : Event::NeedMore;
            if (!line->isEmpty())
                return fail(QStringLiteral("An answer's chunk is malformed"));
            m_state = State::ChunkSize;
            continue;
        }
        case State::Trailers: {
            const qsizetype before = in.size();
            const std::optional<QByteArray> line = takeLine(in);
            m_headBytes += line ? before - in.size() : 0;
            if (m_headBytes > kMaxHeadBytes || (!line && in.size() > kMaxHeadBytes))
                return fail(QStringLiteral("The answer's trailer is too long"));
            if (!line)
                return Event::NeedMore;
            if (line->isEmpty()) {
                m_state = State::Done;
                return Event::Complete;
            }
            continue;
        }
        case State::Done:
            return Event::Complete;
        case State::Failed:
            return Event::Failed;
        }
    }
}

HttpResponseReader::Event HttpResponseReader::closed()
{
    if (m_state == State::UntilClose || m_state == State::Done) {
        m_state = State::Done;
        return Event::Complete;
    }
    if (m_state == State::Failed)
        return Event::Failed;
    return fail(m_started ? QStringLiteral("The connection closed before the answer was complete")
                          : QStringLiteral("The connection closed without an answer"));
}

} // namespace detail

} // namespace nuvra_chat
