/*
 * Turns the raw bytes of a connection into requests, and takes form queries and multipart bodies
 * apart. The caller feeds bytes to the parser and calls next(), which reads the head, asks the
 * head check, reads the body by chunks or by length, and only then cuts the request off the
 * buffer. Until that cut, every call starts again at the front of the buffer, so no half-read
 * state is carried between calls. Names of headers and of their parameters are lower-cased while
 * being read, so look-ups must ask in lower case.
 */
#include "nuvra_chat_fake_sidecar_http.h"

#include <QStringList>
#include <QUrl>

namespace nuvra_chat::fake_sidecar
{

namespace
{

QString percentDecode(QByteArray text, bool plusIsBlank)
{
    // Blanks are put in before the percent escapes are undone, so an escaped plus survives:
    // "a+b%2Bc" becomes "a b+c".
    if (plusIsBlank)
        text.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text));
}

// Reads a chunked body from the start of data: nullopt while it is still
// incomplete.
struct Dechunked {
    enum class Outcome { Complete, Malformed, TooLarge };
    Outcome outcome = Outcome::Complete;
    QByteArray body;
    // Set only with Complete; it stays 0 for the other outcomes.
    qsizetype consumed = 0; // bytes of data used
};

// Walks from size line to size line, so data must begin at the first chunk. For
// "4\r\nWiki\r\n0\r\n\r\n" the first size line ends at 3, the data and its line end at 9, the zero
// chunk's line at 12, and the empty line makes consumed 14.
std::optional<Dechunked> dechunk(const QByteArray &data, qint64 maxBody)
{
    Dechunked out;
    qsizetype pos = 0;
    for (;;) {
        const qsizetype lineEnd = data.indexOf("\r\n", pos);
        if (lineEnd < 0)
            return std::nullopt;
        QByteArray sizeText = data.mid(pos, lineEnd - pos);
        // A chunk extension is dropped before the number is read: "5;name=x" counts as 5.
        if (const qsizetype semi = sizeText.indexOf(';'); semi >= 0)
            sizeText.truncate(semi);
        bool ok = false;
        // Sizes are hexadecimal, so "1A" is 26 bytes. An empty size line fails to convert and
        // counts as malformed.
        const qlonglong size = sizeText.trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0) {
            out.outcome = Dechunked::Outcome::Malformed;
            return out;
        }
        // Checked before any position arithmetic: a claimed size near the
        // integer limit would overflow it.
        if (size > maxBody - out.body.size()) {
            out.outcome = Dechunked::Outcome::TooLarge;
            return out;
        }
        pos = lineEnd + 2;
        if (size == 0) {
            // Trailers end with an empty line.
            const qsizetype end = data.indexOf("\r\n", pos);
            if (end < 0)
                return std::nullopt;
            // Without trailers the empty line follows at once and only its two bytes are skipped.
            if (end == pos) {
                out.consumed = pos + 2;
                return out;
            }
            // With trailers, the end of the last one and the empty line are found together, hence
            // four bytes.
            const qsizetype trailersEnd = data.indexOf("\r\n\r\n", pos);
            if (trailersEnd < 0)
                return std::nullopt;
            out.consumed = trailersEnd + 4;
            return out;
        }
        // The two extra bytes are the line end after the chunk's data; waiting for them too lets
        // the next round start right at a size line.
        if (data.size() < pos + size + 2)
            return std::nullopt;
        out.body.append(data.mid(pos, size));
        pos += size + 2;
    }
}

// The parameters of a header value ("form-data; name=\"a\"; filename=\"b\""):
// names lower-cased, values as tokens or quoted strings, whose backslash
// escapes are undone (a ';' inside quotes belongs to the value).
QList<QPair<QByteArray, QByteArray>> headerParams(const QByteArray &header)
{
    QList<QPair<QByteArray, QByteArray>> params;
    // The text before the first ';', such as "form-data", is no parameter and is skipped.
    qsizetype pos = header.indexOf(';');
    while (pos >= 0 && pos < header.size()) {
        ++pos; // past ';'
        const qsizetype eq = header.indexOf('=', pos);
        if (eq < 0)
            break;
        const QByteArray name = header.mid(pos, eq - pos).trimmed().toLower();
        pos = eq + 1;
        while (pos < header.size() && header[pos] == ' ')
            ++pos;
        QByteArray value;
        if (pos < header.size() && header[pos] == '"') {
            for (++pos; pos < header.size() && header[pos] != '"'; ++pos) {
                if (header[pos] == '\\' && pos + 1 < header.size())
                    ++pos;
                value += header[pos];
            }
            // Goes on from the closing quote. A value whose quote never closes runs to the end of
            // the header, and the search then gives -1, which ends the loop.
            pos = header.indexOf(';', pos);
        } else {
            const qsizetype end = header.indexOf(';', pos);
            // A length of -1 takes the rest of the header, for the last parameter.
            value = header.mid(pos, end < 0 ? -1 : end - pos).trimmed();
            pos = end;
        }
        params.append({name, value});
    }
    return params;
}

// The first parameter of that name wins; name must be lower case.
std::optional<QByteArray> headerParam(const QByteArray &header, const QByteArray &name)
{
    for (const auto &[key, value] : headerParams(header)) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

} // namespace

// The first of several equal names wins. An item without "=" is found too, with an empty value, so
// it differs from a missing one.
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
    // Splitting comes before decoding. Empty segments are dropped, so "/a//b/" gives "a" and "b",
    // and a "+" stays a plus.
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
        // Only the first "=" separates, so "a=b=c" is the name "a" with the value "b=c".
        const qsizetype eq = pair.indexOf('=');
        if (eq < 0)
            items.append({percentDecode(pair, true), QString()});
        else
            items.append({percentDecode(pair.left(eq), true), percentDecode(pair.mid(eq + 1), true)});
    }
    return items;
}

// Writes to out only for Complete and Refused, and removes bytes from the buffer only for
// Complete.
HttpRequestParser::Status HttpRequestParser::next(RecordedRequest &out)
{
    const qsizetype headEnd = m_buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return m_buffer.size() > maxHeadBytes ? Status::Malformed : Status::NeedMore;

    // Splitting at the line feed leaves a carriage return on the lines, which the trimming of each
    // line takes off.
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
        // Turns down a line without a colon as well as one with an empty name.
        if (colon <= 0)
            return Status::Malformed;
        request.headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    }

    const auto refuse = [this, &out, &request](int status) {
        m_refusal = status;
        out = std::move(request);
        return Status::Refused;
    };
    // Asked again at every call while the body is still arriving, since the head is read anew each
    // time; a check must bear being called repeatedly for one request.
    if (m_headCheck) {
        if (const int status = m_headCheck(request); status != 0)
            return refuse(status);
    }

    const qsizetype bodyStart = headEnd + 4;
    qsizetype consumed = bodyStart;
    // A chunked transfer goes before a content length, which is then not looked at. With neither,
    // the body is empty and the request ends with its head.
    if (request.header("transfer-encoding").value_or(QByteArray()).toLower().contains("chunked")) {
        const auto chunked = dechunk(m_buffer.mid(bodyStart), maxBodyBytes);
        if (!chunked)
            return Status::NeedMore;
        if (chunked->outcome == Dechunked::Outcome::Malformed)
            return Status::Malformed;
        if (chunked->outcome == Dechunked::Outcome::TooLarge)
            return refuse(413);
        request.body = chunked->body;
        consumed = bodyStart + chunked->consumed;
    } else if (const auto length = request.header("content-length")) {
        bool ok = false;
        const qlonglong size = length->toLongLong(&ok);
        if (!ok || size < 0)
            return Status::Malformed;
        // Refused on the claimed length alone, without waiting for the body, and before the length
        // is added to a position.
        if (size > maxBodyBytes)
            return refuse(413);
        if (m_buffer.size() < bodyStart + size)
            return Status::NeedMore;
        request.body = m_buffer.mid(bodyStart, size);
        consumed = bodyStart + size;
    }
    // Bytes after this request stay and begin the next one, which is why the caller asks again
    // after Complete.
    m_buffer.remove(0, consumed);
    out = std::move(request);
    return Status::Complete;
}

QList<MultipartPart> parseMultipart(const QByteArray &contentType, const QByteArray &body)
{
    QList<MultipartPart> parts;
    const QByteArray boundary = headerParam(contentType, "boundary").value_or(QByteArray());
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
        // The line end before a delimiter belongs to the delimiter, not to the part's body. A part
        // with no delimiter after it is left out of the result.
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
            part.name = QString::fromUtf8(headerParam(value, "name").value_or(QByteArray()));
            // Stays unset when the header has no file name, which tells a plain field from a file
            // with an empty name.
            if (const auto fileName = headerParam(value, "filename"))
                part.fileName = QString::fromUtf8(*fileName);
        }
        part.body = body.mid(headEnd + 4, next - headEnd - 4);
        parts.append(part);
        // Steps over the line end only, so that the next round finds pos on the delimiter, as the
        // first one does.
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
    case 413:
        return "Content Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        // Keeps the phrase from being empty for a status not listed above.
        return "Status";
    }
}

} // namespace nuvra_chat::fake_sidecar
