#pragma once

#include "core/nuvra_chat_http_wire.h"

#include <optional>

namespace nuvra_chat::testing
{

// What the reader made of an answer's bytes.
struct HttpReading {
    bool complete = false;
    bool failed = false;
    int status = 0;
    detail::HttpHeaders headers;
    QByteArray body;
    std::optional<qint64> contentLength;
    bool keepsConnection = false;
    // A read added more body bytes than it had room for.
    bool overfilled = false;

    bool operator==(const HttpReading &) const = default;
    std::optional<QByteArray> header(const QByteArray &name) const
    {
        for (const auto &[key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return std::nullopt;
    }
};

// Reads an answer's bytes as a connection brings them: `step` bytes at a
// time, at most `room` body bytes a read, then (when `closedAfter` and the
// answer is not over) the end of the connection. Shared by the reader's
// table tests and its fuzz harness.
inline HttpReading readHttpAnswerInSteps(const QByteArray &wire, qsizetype step, qint64 room, bool headRequest,
                                         bool closedAfter)
{
    using Event = detail::HttpResponseReader::Event;
    detail::HttpResponseReader reader(headRequest);
    HttpReading out;
    QByteArray in;
    for (qsizetype at = 0; at < wire.size() && !out.complete && !out.failed; at += step) {
        in += wire.mid(at, step);
        for (;;) {
            const qsizetype before = out.body.size();
            const Event event = reader.read(in, out.body, room);
            out.overfilled = out.overfilled || out.body.size() - before > room;
            out.complete = event == Event::Complete || (event == Event::Head && reader.isComplete());
            out.failed = event == Event::Failed;
            if (event == Event::NeedMore || out.complete || out.failed)
                break;
        }
    }
    if (closedAfter && !out.complete && !out.failed) {
        const Event end = reader.closed();
        out.complete = end == Event::Complete;
        out.failed = end == Event::Failed;
    }
    out.status = reader.status();
    out.headers = reader.headers();
    out.contentLength = reader.contentLength();
    out.keepsConnection = reader.keepsConnection();
    return out;
}

} // namespace nuvra_chat::testing
