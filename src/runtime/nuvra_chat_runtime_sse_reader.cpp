/*
 * Pumps a streaming reply through a line splitter into the handlers and reports a single end.
 * Reply signals and calls posted by resumeLater() lead to onBytes(), which checks the status once,
 * reads one slice and posts itself again while bytes remain. onFinished() drains what is left and
 * then decides how the stream ended. A handler may stop or hold the reader from inside its call,
 * so m_stopped is looked at again after handlers return.
 */
#include "nuvra_chat_runtime_sse_reader.h"

#include <QNetworkReply>

#include <utility>

namespace nuvra_chat
{

NuvraChatSseReader::NuvraChatSseReader(QNetworkReply *reply, Handlers handlers, qint64 maxEventSize, qint64 maxLineSize)
    : m_reply(reply), m_handlers(std::move(handlers)), m_splitter(qsizetype(maxLineSize)), m_maxEventSize(maxEventSize)
{
}

std::shared_ptr<NuvraChatSseReader> NuvraChatSseReader::start(QNetworkReply *reply, QObject *context, Handlers handlers,
                                                              qint64 maxEventSize, qint64 maxLineSize)
{
    // The constructor is private, out of reach of std::make_shared. A shared_ptr must own the
    // reader before any signal arrives, since onBytes() calls shared_from_this().
    std::shared_ptr<NuvraChatSseReader> reader(
        new NuvraChatSseReader(reply, std::move(handlers), maxEventSize, maxLineSize));
    reader->m_context = context;
    // Qt would otherwise read the stream into the reply as fast as the peer
    // sends, however slowly the slices are taken out: a line that never ends
    // then grows in Qt's buffer, out of reach of the event size limit.
    reply->setReadBufferSize(readBufferSize);
    // The connections hold only weak pointers, so the caller's shared_ptr decides how long the
    // reader lives; once it is gone, the slots do nothing.
    const std::weak_ptr<NuvraChatSseReader> weak = reader;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, context, [weak] {
        if (const auto r = weak.lock())
            r->onBytes();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, context, [weak] {
        if (const auto r = weak.lock())
            r->onBytes();
    });
    QObject::connect(reply, &QNetworkReply::finished, context, [weak] {
        if (const auto r = weak.lock())
            r->onFinished();
    });
    return reader;
}

void NuvraChatSseReader::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    if (QNetworkReply *reply = m_reply.data()) {
        // abort() can emit finished() itself, so it is posted instead of run inside a signal of
        // the same reply. m_stopped is already set by then, and onFinished() returns at once.
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
        reply->deleteLater();
    }
}

void NuvraChatSseReader::hold()
{
    m_held = true;
}

void NuvraChatSseReader::release()
{
    if (!m_held)
        return;
    m_held = false;
    if (m_stopped || !m_reply)
        return;
    // finished() is not emitted a second time, so the end noted during the hold is replayed here.
    // The flag is cleared first because a handler may hold again during the replay and set it
    // anew.
    if (std::exchange(m_finishedWhileHeld, false)) {
        onFinished();
        return;
    }
    if (m_reply->bytesAvailable() > 0)
        resumeLater();
}

void NuvraChatSseReader::end(End how)
{
    if (m_stopped)
        return;
    // Keep this reader alive through the handler, which may drop its owner.
    const auto self = shared_from_this();
    // Stopping before the handler runs turns a nested stop() or end() into a no-op, so onEnd is
    // called at most once.
    stop();
    if (m_handlers.onEnd)
        m_handlers.onEnd(how);
}

void NuvraChatSseReader::onBytes()
{
    if (m_stopped || !m_reply)
        return;
    const auto self = shared_from_this();
    if (!m_open) {
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // No status yet: a later signal tries again, and onFinished() deals with a reply that
        // never gets one.
        if (!status.isValid())
            return;
        if (status.toInt() < 200 || status.toInt() > 299) {
            end({End::Kind::Status, status.toInt(), std::nullopt});
            return;
        }
        m_open = true;
        if (m_handlers.onOpen)
            m_handlers.onOpen();
        if (m_stopped)
            return;
    }
    // Tested after the status, so a held reader still reports the opening or a refused status;
    // only the body waits.
    if (m_held)
        return;
    const QStringList lines = m_splitter.feed(m_reply->read(sliceSize));
    // Tested before delivery: none of the lines from a slice with malformed bytes are handed over.
    if (m_splitter.failed()) {
        end({End::Kind::MalformedUtf8, 0, std::nullopt});
        return;
    }
    if (!deliver(lines))
        return;
    if (m_handlers.onSlice && !lines.isEmpty()) {
        m_handlers.onSlice();
        if (m_stopped)
            return;
    }
    // A line that never ends grows here, before any handler sees it.
    if (m_eventSize + m_splitter.pendingSize() > m_maxEventSize) {
        // With a limit of 100, 70 characters already counted and an unfinished line of 31 make 101
        // and end the stream, whatever field that line carries.
        end({End::Kind::TooLarge, 0, std::nullopt, m_maxEventSize});
        return;
    }
    if (m_reply && m_reply->bytesAvailable() > 0)
        resumeLater();
}

void NuvraChatSseReader::resumeLater()
{
    // No new readyRead comes for bytes already buffered.
    if (m_resumePosted || !m_context)
        return;
    // One posted call at a time is enough: signals arriving before it runs do not queue further
    // ones.
    m_resumePosted = true;
    const std::weak_ptr<NuvraChatSseReader> weak = weak_from_this();
    QMetaObject::invokeMethod(
        m_context,
        [weak] {
            if (const auto r = weak.lock()) {
                // Cleared before reading, so that onBytes() can post the next turn if bytes are
                // still left.
                r->m_resumePosted = false;
                r->onBytes();
            }
        },
        Qt::QueuedConnection);
}

bool NuvraChatSseReader::deliver(const QStringList &lines)
{
    for (const QString &line : lines) {
        // A dropped line (NuvraChatSseLineSplitter::droppedLine()) adds
        // nothing to its event's size.
        if (line.isEmpty())
            m_eventSize = 0;
        else if (line.startsWith(QLatin1String("data:")))
            m_eventSize += line.size();
        // The whole line counts, prefix included: "data: hi" adds 8. The test comes before onLine,
        // so the line that passes the limit is not handed over.
        if (m_eventSize > m_maxEventSize) {
            end({End::Kind::TooLarge, 0, std::nullopt, m_maxEventSize});
            return false;
        }
        if (m_handlers.onLine)
            m_handlers.onLine(line);
        if (m_stopped)
            return false;
    }
    return true;
}

void NuvraChatSseReader::onFinished()
{
    if (m_stopped || !m_reply)
        return;
    const auto self = shared_from_this();
    // The stream is over: what it left buffered is read now, before its end.
    do {
        if (m_held) {
            m_finishedWhileHeld = true;
            return;
        }
        // Drained in a loop and not over later turns, because the end may be reported only after
        // the last line. A hold taken by a handler leaves the loop, and release() starts it again.
        onBytes();
    } while (!m_stopped && m_open && m_reply && m_reply->bytesAvailable() > 0);
    if (m_stopped)
        return;
    QNetworkReply *reply = m_reply.data();
    if (!m_open) {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid())
            end({End::Kind::Status, status.toInt(), std::nullopt});
        else
            end({End::Kind::Transport, 0, NuvraChatHttpClient::transportError(reply, false)});
        return;
    }
    // After a transport error the unfinished line is left in the splitter and not delivered.
    if (reply->error() != QNetworkReply::NoError) {
        end({End::Kind::Transport, 0, NuvraChatHttpClient::transportError(reply, false)});
        return;
    }
    if (const auto last = m_splitter.finish()) {
        if (!deliver({*last}))
            return;
        if (m_handlers.onSlice) {
            m_handlers.onSlice();
            if (m_stopped)
                return;
        }
    }
    // finish() may itself have found a character cut off at the end of the body, so failed() is
    // read only after it.
    end({m_splitter.failed() ? End::Kind::MalformedUtf8 : End::Kind::Clean, 0, std::nullopt});
}

} // namespace nuvra_chat
