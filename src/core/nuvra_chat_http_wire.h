#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QString>
#include <QUrl>

#include <optional>

// The bytes of HTTP/1.1 on a connection of the sidecar's client
// (nuvra_chat_loopback_http.h): pure, so that every framing is tested with
// a table.

namespace nuvra_chat
{

namespace detail
{

// The operation Qt names a request's method by.
QNetworkAccessManager::Operation httpOperationOf(const QByteArray &method);

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// The head of a request: its line, "Host", the request's headers (less
// those that the connection decides), the body's length when it has one, and
// "Connection" when the connection says (`connection`, e.g. "close").
QByteArray httpRequestHead(const QByteArray &method, const QUrl &url, const HttpHeaders &headers,
                           std::optional<qint64> bodyLength, const QByteArray &connection = {});

// Reads one HTTP/1.1 response from the bytes of a connection: the status
// line and headers (interim 1xx answers skipped), then a body delimited by
// its length, by chunks or by the end of the connection. Strict where two
// readers could frame the same bytes differently, and bounded: a head over
// 64 KiB (interim answers included), a malformed line, a header name that is
// no token, a NUL or line break in a value, a version other than 1.0 and
// 1.1, a status other than three digits, a length other than digits (or the
// same length repeated), a transfer encoding other than "chunked" or a
// content encoding other than identity fails. Tolerant where readers must
// be: a folded header line continues its value after a space, and white
// space may part the status from the reason.
class HttpResponseReader
{
public:
    enum class Event {
        NeedMore, // every byte given was taken; more are needed
        Head,     // the head is complete (status and headers read)
        Body,     // body bytes were added
        Complete, // the response is complete
        Failed,   // the bytes are no HTTP response
    };

    explicit HttpResponseReader(bool headRequest = false) : m_headRequest(headRequest) {}

    // Takes bytes from the front of `in`, adding at most `room` body bytes
    // to `body`; stops after the head, after body bytes and at the end.
    Event read(QByteArray &in, QByteArray &body, qint64 room);
    // The connection ended (after `in` was read empty).
    Event closed();

    int status() const { return m_status; }
    const QByteArray &reason() const { return m_reason; }
    const HttpHeaders &headers() const { return m_headers; }
    std::optional<QByteArray> header(const QByteArray &name) const;
    // The body's announced length; none for chunks or up to the end.
    std::optional<qint64> contentLength() const;
    bool inBody() const { return m_state > State::Headers && m_state < State::Done; }
    bool isComplete() const { return m_state == State::Done; }
    // Any byte of a response arrived.
    bool started() const { return m_started; }
    // The connection may carry another request once this response is complete.
    bool keepsConnection() const;
    const QString &failure() const { return m_failure; }

private:
    enum class State {
        StatusLine,
        Headers,
        Length,
        ChunkSize,
        ChunkData,
        ChunkEnd,
        Trailers,
        UntilClose,
        Done,
        Failed
    };

    Event fail(const QString &why);
    Event startBody();
    // A line ended by CRLF (or LF) from the front of `in`; none while incomplete.
    std::optional<QByteArray> takeLine(QByteArray &in);
    // Adds a header line of the head, or continues the one before; false
    // when the line is malformed.
    bool readHeaderLine(const QByteArray &line);

    bool m_headRequest;
    State m_state = State::StatusLine;
    bool m_started = false;
    qint64 m_headBytes = 0;
    int m_status = 0;
    int m_minorVersion = 1;
    QByteArray m_reason;
    HttpHeaders m_headers;
    qsizetype m_lastHeader = -1; // the header the latest line added to
    // An answer that has no body (to HEAD, 1xx, 204, 304), and whether it
    // announced one all the same (a length other than 0, or chunks).
    bool m_bodiless = false;
    bool m_announcedBody = false;
    qint64 m_left = 0; // of the body or the chunk
    QString m_failure;
};

} // namespace detail

} // namespace nuvra_chat
