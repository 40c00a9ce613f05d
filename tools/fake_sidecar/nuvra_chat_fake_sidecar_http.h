#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>

namespace nuvra_chat::fake_sidecar
{

// One request as the fake saw it, kept for tests to inspect.
struct RecordedRequest {
    QByteArray method;
    QByteArray target;                            // the request target as sent (path and query, still encoded)
    QString path;                                 // the path, percent-decoded
    QByteArray rawPath;                           // the path as sent
    QByteArray rawQuery;                          // the query as sent, without "?"
    QList<QPair<QString, QString>> query;         // decoded items in order ("+" as a blank)
    QList<QPair<QByteArray, QByteArray>> headers; // names lower-cased, in order
    QByteArray body;                              // the whole body, after undoing a chunked transfer

    std::optional<QString> queryValue(const QString &name) const;
    bool hasQuery(const QString &name) const { return queryValue(name).has_value(); }
    std::optional<QByteArray> header(const QByteArray &lowerName) const;
    // The path split at "/" into decoded segments (a "%2F" stays inside its segment).
    QStringList pathSegments() const;
};

// An incremental HTTP/1.1 request parser: bytes in, complete requests out.
// Any local program can connect, so nothing a request claims is trusted: a
// body larger than maxBodyBytes (by its length or by its chunks) is refused
// with 413, and a head check may refuse a request before its body is read.
class HttpRequestParser
{
public:
    enum class Status { NeedMore, Complete, Malformed, Refused };
    static constexpr qint64 maxHeadBytes = 64 * 1024;
    static constexpr qint64 maxBodyBytes = 256 * 1024 * 1024;

    // Called once a request's head is read, before its body: 0 reads the
    // body, any other value refuses the request with that status.
    using HeadCheck = std::function<int(const RecordedRequest &head)>;
    void setHeadCheck(HeadCheck check) { m_headCheck = std::move(check); }

    // Appends bytes; call next() until it stops returning Complete. After
    // Refused, out holds the request's head and refusal() the status; the
    // connection must then be closed, as its body was never read.
    void feed(const QByteArray &bytes) { m_buffer.append(bytes); }
    Status next(RecordedRequest &out);
    int refusal() const { return m_refusal; }
    // Bytes of the request currently being read (for tests that watch uploads).
    qsizetype bufferedBytes() const { return m_buffer.size(); }

private:
    QByteArray m_buffer;
    HeadCheck m_headCheck;
    int m_refusal = 0;
};

// Decodes "a=1&b=x+y" (form encoding: "+" is a blank).
QList<QPair<QString, QString>> decodeFormQuery(const QByteArray &query);

struct MultipartPart {
    QList<QPair<QByteArray, QByteArray>> headers; // lower-cased names
    QString name;                                 // from Content-Disposition
    std::optional<QString> fileName;
    QByteArray body;
};

// Splits a multipart/form-data body; empty when the content type has no boundary.
QList<MultipartPart> parseMultipart(const QByteArray &contentType, const QByteArray &body);

QByteArray reasonPhrase(int status);

} // namespace nuvra_chat::fake_sidecar
