#pragma once

#include "nuvra_chat_runtime_http.h"
#include "nuvra_chat_runtime_sse.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QNetworkReply;

namespace nuvra_chat
{

// Reads an event-stream reply as it arrives: checks its status when the
// headers come, then hands over its lines, then reports how it ended, once.
// Shared by the event bus and the account stream, which differ only in what
// they make of the lines and of the end. An event whose data grows past a
// limit ends the stream: its users keep an event's data lines until the
// event is complete.
class NuvraChatSseReader : public std::enable_shared_from_this<NuvraChatSseReader>
{
public:
    static constexpr qint64 defaultMaxEventSize = 32 * 1024 * 1024;
    // Bytes read in one turn of the event loop. A backlog (a history flood
    // that arrived while the thread was busy) is read a slice at a time, so
    // the events of one slice reach their listeners, and the window gets to
    // repaint, before the next slice is parsed.
    static constexpr qint64 sliceSize = 64 * 1024;
    // What Qt may hold of the stream before a slice is taken out of it.
    static constexpr qint64 readBufferSize = 4 * sliceSize;

    struct End {
        enum class Kind { Clean, Status, Transport, MalformedUtf8, TooLarge };
        Kind kind = Kind::Clean;
        int status = 0;                                // for Status
        std::optional<NuvraChatHttpException> failure; // for Transport
        qint64 limit = 0;                              // for TooLarge: the largest event allowed
    };
    struct Handlers {
        std::function<void()> onOpen; // a 2xx status arrived
        // A line over the line limit comes as NuvraChatSseLineSplitter::droppedLine().
        std::function<void(const QString &)> onLine;
        // The lines of one slice have been handed over (a user that gathers
        // them hands them on together).
        std::function<void()> onSlice;
        std::function<void(const End &)> onEnd;
    };

    // Takes over the reply; the handlers run on its thread while context
    // lives. maxEventSize counts the characters of an event's data lines;
    // a line over maxLineSize characters (when above 0) is dropped as it
    // streams, never kept whole.
    static std::shared_ptr<NuvraChatSseReader> start(QNetworkReply *reply, QObject *context, Handlers handlers,
                                                     qint64 maxEventSize = defaultMaxEventSize, qint64 maxLineSize = 0);

    // No handler runs after this; the reply is aborted from the event loop
    // (never inside one of its own signals) and deleted.
    void stop();
    // While held, nothing more is read (the reply keeps at most
    // readBufferSize bytes, and then the peer waits); the end of the stream
    // also waits for release().
    void hold();
    void release();

private:
    NuvraChatSseReader(QNetworkReply *reply, Handlers handlers, qint64 maxEventSize, qint64 maxLineSize);
    // Reads one slice; the rest of a backlog is read from a later turn.
    void onBytes();
    void resumeLater();
    void onFinished();
    void end(End end);
    // Hands over the lines; false when the reader ended meanwhile.
    bool deliver(const QStringList &lines);

    QPointer<QNetworkReply> m_reply;
    QPointer<QObject> m_context;
    Handlers m_handlers;
    NuvraChatSseLineSplitter m_splitter;
    const qint64 m_maxEventSize;
    // Characters of the current event's data lines so far.
    qint64 m_eventSize = 0;
    bool m_open = false;
    bool m_stopped = false;
    bool m_resumePosted = false;
    bool m_held = false;
    bool m_finishedWhileHeld = false;
};

} // namespace nuvra_chat
