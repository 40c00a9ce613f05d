#include "nuvra_chat_fake_sidecar_http.h"

#include <QStringList>
#include <QUrl>

namespace nuvra_chat::fake_sidecar
{

namespace
{

QString percentDecode(QByteArray text, bool plusIsBlank)
{
    if (plusIsBlank)
        text.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text));
}

// Reads a chunked body from the start of data: nullopt while it is still
// incomplete; consumed < 0 when a chunk header is malformed.
struct Dechunked {
    QByteArray body;
    qsizetype consumed = 0; // bytes of data used; -1 on a malformed chunk header
};

std::optional<Dechunked> dechunk(const QByteArray &data)
{
    Dechunked out;
    qsizetype pos = 0;
    for (;;) {
        const qsizetype lineEnd = data.indexOf("\r\n", pos);
        if (lineEnd < 0)
            return std::nullopt;
        QByteArray sizeText = data.mid(pos, lineEnd - pos);
        if (const qsizetype semi = sizeText.indexOf(';'); semi >= 0)
            sizeText.truncate(semi);
        bool ok = false;
        const qlonglong size = sizeText.trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0) {
            out.consumed = -1;
            return out;
        }
        pos = lineEnd + 2;
        if (size == 0) {
            // Trailers end with an empty line.
            const qsizetype end = data.indexOf("\r\n", pos);
            if (end < 0)
                return std::nullopt;
            if (end == pos) {
                out.consumed = pos + 2;
                return out;
            }
            const qsizetype trailersEnd = data.indexOf("\r\n\r\n", pos);
            if (trailersEnd < 0)
                return std::nullopt;
            out.consumed = trailersEnd + 4;
            return out;
        }
        if (data.size() < pos + size + 2)
            return std::nullopt;
        out.body.append(data.mid(pos, size));
        pos += size + 2;
    }
}

QByteArray headerParam(const QByteArray &header, const QByteArray &name)
{
    for (const QByteArray &piece : header.split(';')) {
        const QByteArray item = piece.trimmed();
        const qsizetype eq = item.indexOf('=');
        if (eq < 0 || item.left(eq).trimmed().toLower() != name)
            continue;
        QByteArray value = item.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return {};
}

} // namespace

std::optional<QString> RecordedRequest::queryValue(const QString &name) const
{
    for (const auto &[key, value] : query) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

std::optional<QByteArray> RecordedRequest::header(const QByteArray &lowerName) const
{
    for (const auto &[key, value] : headers) {
        if (key == lowerName)
            return value;
    }
    return std::nullopt;
}

QStringList RecordedRequest::pathSegments() const
{
    QStringList segments;
    const QList<QByteArray> raw = rawPath.split('/');
    for (const QByteArray &segment : raw) {
        if (!segment.isEmpty())
            segments.append(percentDecode(segment, false));
    }
    return segments;
}

QList<QPair<QString, QString>> decodeFormQuery(const QByteArray &query)
{
    QList<QPair<QString, QString>> items;
    if (query.isEmpty())
        return items;
    for (const QByteArray &pair : query.split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype eq = pair.indexOf('=');
        if (eq < 0)
            items.append({percentDecode(pair, true), QString()});
        else
            items.append({percentDecode(pair.left(eq), true), percentDecode(pair.mid(eq + 1), true)});
    }
    return items;
}

HttpRequestParser::Status HttpRequestParser::next(RecordedRequest &out)
{
    const qsizetype headEnd = m_buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return m_buffer.size() > 64 * 1024 ? Status::Malformed : Status::NeedMore;

    const QList<QByteArray> lines = m_buffer.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1."))
        return Status::Malformed;

    RecordedRequest request;
    request.method = requestLine[0];
    request.target = requestLine[1];
    const qsizetype question = request.target.indexOf('?');
    request.rawPath = question < 0 ? request.target : request.target.left(question);
    request.rawQuery = question < 0 ? QByteArray() : request.target.mid(question + 1);
    request.path = percentDecode(request.rawPath, false);
    request.query = decodeFormQuery(request.rawQuery);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return Status::Malformed;
        request.headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    }

    const qsizetype bodyStart = headEnd + 4;
    qsizetype consumed = bodyStart;
    if (request.header("transfer-encoding").value_or(QByteArray()).toLower().contains("chunked")) {
        const auto chunked = dechunk(m_buffer.mid(bodyStart));
        if (!chunked)
            return Status::NeedMore;
        if (chunked->consumed < 0)
            return Status::Malformed;
        request.body = chunked->body;
        consumed = bodyStart + chunked->consumed;
    } else if (const auto length = request.header("content-length")) {
        bool ok = false;
        const qlonglong size = length->toLongLong(&ok);
        if (!ok || size < 0)
            return Status::Malformed;
        if (m_buffer.size() < bodyStart + size)
            return Status::NeedMore;
        request.body = m_buffer.mid(bodyStart, size);
        consumed = bodyStart + size;
    }
    m_buffer.remove(0, consumed);
    out = std::move(request);
    return Status::Complete;
}

QList<MultipartPart> parseMultipart(const QByteArray &contentType, const QByteArray &body)
{
    QList<MultipartPart> parts;
    const QByteArray boundary = headerParam(contentType, "boundary");
    if (boundary.isEmpty())
        return parts;
    const QByteArray delimiter = "--" + boundary;
    qsizetype pos = body.indexOf(delimiter);
    while (pos >= 0) {
        pos += delimiter.size();
        if (body.mid(pos, 2) == "--")
            break;
        pos = body.indexOf("\r\n", pos);
        if (pos < 0)
            break;
        pos += 2;
        const qsizetype headEnd = body.indexOf("\r\n\r\n", pos);
        if (headEnd < 0)
            break;
        const qsizetype next = body.indexOf("\r\n" + delimiter, headEnd + 4);
        if (next < 0)
            break;
        MultipartPart part;
        for (const QByteArray &line : body.mid(pos, headEnd - pos).split('\n')) {
            const QByteArray trimmed = line.trimmed();
            const qsizetype colon = trimmed.indexOf(':');
            if (colon > 0)
                part.headers.append({trimmed.left(colon).trimmed().toLower(), trimmed.mid(colon + 1).trimmed()});
        }
        for (const auto &[key, value] : part.headers) {
            if (key != "content-disposition")
                continue;
            part.name = QString::fromUtf8(headerParam(value, "name"));
            if (value.contains("filename="))
                part.fileName = QString::fromUtf8(headerParam(value, "filename"));
        }
        part.body = body.mid(headEnd + 4, next - headEnd - 4);
        parts.append(part);
        pos = next + 2;
    }
    return parts;
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace nuvra_chat::fake_sidecar
