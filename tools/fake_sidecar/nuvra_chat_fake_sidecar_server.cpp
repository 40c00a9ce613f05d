/*
 * Serves scripted HTTP answers and a numbered event stream over plain TCP sockets. Bytes from each
 * socket go through that connection's parser; whole requests are recorded, then answered by a set
 * reply, the health check, the event stream or the routes. Events get rising ids and are kept in a
 * bounded log, from which a reconnecting client is brought up to date before it joins the live
 * streams. Everything hangs on socket and timer signals, so an event loop must run, and a socket's
 * bookkeeping goes when it disconnects.
 */
#include "nuvra_chat_fake_sidecar_server.h"

#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>

namespace nuvra_chat::fake_sidecar
{

// The blank line ends the event, so data must hold no line breaks of its own. Id 7 with data {}
// gives the lines "id: 7" and "data: {}" and then an empty one; an id of 0 or less leaves the id
// line out.
QByteArray frameEventData(const QByteArray &data, qint64 id)
{
    QByteArray frame;
    if (id > 0)
        frame += "id: " + QByteArray::number(id) + "\n";
    frame += "data: " + data + "\n\n";
    return frame;
}

// dump() without an indent writes the JSON on one line and escapes line breaks inside strings,
// which keeps the framing intact.
QByteArray frameEvent(const Json &event, qint64 id)
{
    return frameEventData(QByteArray::fromStdString(event.dump()), id);
}

// bodyLength keeps its default of -1, so writeReply announces no length, and since a piece is
// never empty the sending ends only with the connection.
FakeReply endlessReply(QByteArray contentType, char fill)
{
    FakeReply reply;
    reply.contentType = std::move(contentType);
    reply.bodyPiece = [fill](qint64, qint64 wanted) { return QByteArray(int(wanted), fill); };
    return reply;
}

FakeSidecarServer::FakeSidecarServer(QString token, QObject *parent)
    : QObject(parent), m_server(new QTcpServer(this)), m_token(std::move(token)),
      m_data(FakeSidecarData::connectedAccount()),
      m_runId(QString::number(QRandomGenerator::system()->generate64() & 0xffffffffffffULL, 36))
{
    connect(m_server, &QTcpServer::newConnection, this, &FakeSidecarServer::onNewConnection);
    connect(&m_keepAlive, &QTimer::timeout, this, &FakeSidecarServer::sendKeepAlive);
    m_keepAlive.start(std::chrono::seconds(15));
    connect(&m_liveMessages, &QTimer::timeout, this, &FakeSidecarServer::receiveLiveMessage);
}

// Zero has to stop the timer: a QTimer started with interval 0 would fire on every pass of the
// event loop.
void FakeSidecarServer::setLiveMessageInterval(std::chrono::milliseconds interval)
{
    if (interval.count() <= 0)
        m_liveMessages.stop();
    else
        m_liveMessages.start(interval);
}

FakeSidecarServer::~FakeSidecarServer()
{
    // Sockets are children of the server object; drop the bookkeeping first so
    // that no disconnect handler touches it while they go.
    for (QTcpSocket *socket : m_connections.keys())
        socket->disconnect(this);
    m_connections.clear();
    m_eventStreams.clear();
}

bool FakeSidecarServer::listen(const QHostAddress &address, quint16 port)
{
    return m_server->listen(address, port);
}

QString FakeSidecarServer::errorString() const
{
    return m_server->errorString();
}

quint16 FakeSidecarServer::port() const
{
    return m_server->serverPort();
}

// The host is fixed, whatever address listen() was given, and the port is 0 until the server
// listens.
QString FakeSidecarServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

QList<RecordedRequest> FakeSidecarServer::requestsTo(const QString &path) const
{
    QList<RecordedRequest> matching;
    for (const RecordedRequest &request : m_requests) {
        if (request.path == path)
            matching.append(request);
    }
    return matching;
}

// Replaces an existing entry in place, so there is at most one per method and path.
// overriddenReply() takes the first match, and a second entry appended for the same pair would
// never be seen.
void FakeSidecarServer::setReply(const QByteArray &method, const QString &path, const FakeReply &reply)
{
    for (auto &entry : m_replies) {
        if (entry.first == qMakePair(method, path)) {
            entry.second = reply;
            return;
        }
    }
    m_replies.append({{method, path}, reply});
}

void FakeSidecarServer::setKeepAliveInterval(std::chrono::milliseconds interval)
{
    if (interval.count() <= 0) {
        m_keepAlive.stop();
        return;
    }
    m_keepAlive.start(interval);
}

// One signal can stand for several waiting connections, so the loop takes them until none is left.
void FakeSidecarServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        Connection connection;
        // The token is checked before a body is read: a caller without it
        // never gets to make this process hold its upload.
        connection.parser.setHeadCheck([this](const RecordedRequest &head) {
            // 0 lets the request through to its body, 401 refuses it. The conditional applies to
            // the whole "or" chain: a set reply, /health or a valid token is each enough.
            return overriddenReply(head) || head.path == QLatin1String("/health") || authorized(head) ? 0 : 401;
        });
        m_connections.insert(socket, std::move(connection));
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_connections.remove(socket);
            // remove() tells whether the socket was a stream, so ordinary connections closing do
            // not report a changed count.
            if (m_eventStreams.remove(socket))
                emit eventStreamCountChanged(eventStreamCount());
            socket->deleteLater();
        });
    }
}

// Runs for each chunk that arrives, which may hold part of a request or several. The loop answers
// whole requests in order and returns on NeedMore until the next chunk comes.
void FakeSidecarServer::onReadyRead(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    it->parser.feed(socket->readAll());
    // A streaming connection takes no further requests.
    while (!it->streaming) {
        RecordedRequest request;
        const auto status = it->parser.next(request);
        if (status == HttpRequestParser::Status::NeedMore)
            return;
        if (status == HttpRequestParser::Status::Malformed) {
            socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
            return;
        }
        if (status == HttpRequestParser::Status::Refused) {
            const int refusal = it->parser.refusal();
            // Refused requests are recorded and announced too, so that a test can check what came
            // without a valid token.
            m_requests.append(request);
            emit requestReceived(request);
            emit logLine(
                QStringLiteral("%1 %2 %3").arg(QString::fromLatin1(request.method), request.path).arg(refusal));
            const QByteArray body = refusal == 401 ? R"({"error":"unauthorized"})" : R"({"error":"request too large"})";
            // The body that follows was never read: the connection ends here.
            socket->write("HTTP/1.1 " + QByteArray::number(refusal) + " " + reasonPhrase(refusal) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body);
            socket->disconnectFromHost();
            return;
        }
        m_requests.append(request);
        emit requestReceived(request);
        handle(socket, request);
        // handle() may have closed the socket.
        it = m_connections.find(socket);
        if (it == m_connections.end())
            return;
    }
}

const FakeReply *FakeSidecarServer::overriddenReply(const RecordedRequest &request) const
{
    for (const auto &[key, reply] : m_replies) {
        if (key.first == request.method && key.second == request.path)
            return &reply;
    }
    return nullptr;
}

// The order decides: a reply set for /health or /events wins over the built-in answer, and the
// event stream is split off before the routes because it has no single reply to write.
void FakeSidecarServer::handle(QTcpSocket *socket, const RecordedRequest &request)
{
    if (const FakeReply *reply = overriddenReply(request)) {
        writeRoutedReply(socket, request, *reply);
        return;
    }
    if (request.path == QLatin1String("/health")) {
        // The braces fill FakeReply's first five fields by position (status, contentType, body,
        // hang, disposition), so reordering that struct would change this answer.
        writeReply(
            socket, request,
            {m_healthy ? 200 : 503, "application/json", m_healthy ? R"({"ok":true})" : R"({"ok":false})", false, {}});
        return;
    }
    // Unauthorized requests were refused from their head (onNewConnection).
    if (request.method == "GET" && request.path == QLatin1String("/events")) {
        openEventStream(socket, request);
        return;
    }
    writeRoutedReply(socket, request, route(request));
}

// Writes one reply, with the special cases in order: wait, hold, close, head only, made body, held
// body, and last the whole body at once. The log line comes after the wait and before the rest, so
// held and closed requests are logged as well.
void FakeSidecarServer::writeReply(QTcpSocket *socket, const RecordedRequest &request, const FakeReply &reply)
{
    if (reply.delay.count() > 0) {
        // The copy has no delay, so the second call goes on to write. With the socket as the
        // timer's context, nothing is written if the client's socket is deleted meanwhile.
        FakeReply now = reply;
        now.delay = {};
        QTimer::singleShot(reply.delay, socket, [this, socket, request, now] { writeReply(socket, request, now); });
        return;
    }
    QString outcome = reply.hang                 ? QStringLiteral("(held)")
                      : reply.closeWithoutAnswer ? QStringLiteral("(closed)")
                                                 : QString::number(reply.status);
    if (reply.silentAfterHead)
        outcome += QStringLiteral(" (head, then silent)");
    emit logLine(QStringLiteral("%1 %2 %3").arg(QString::fromLatin1(request.method), request.path, outcome));
    if (reply.hang)
        return;
    if (reply.closeWithoutAnswer) {
        socket->disconnectFromHost();
        return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    if (!reply.contentType.isEmpty())
        head += "Content-Type: " + reply.contentType + "\r\n";
    if (!reply.disposition.isEmpty())
        head += "Content-Disposition: " + reply.disposition + "\r\n";
    if (!reply.location.isEmpty())
        head += "Location: " + reply.location + "\r\n";
    if (reply.silentAfterHead) {
        socket->write(head + "Connection: close\r\n\r\n");
        return;
    }
    // A made body announces its bodyLength, where -1 means unknown; `body` plays no part then,
    // even when it is set.
    const qint64 length = reply.bodyPiece ? reply.bodyLength : reply.body.size();
    if (length >= 0)
        head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    // Without a length the body ends with the connection.
    const bool close = length < 0 || request.header("connection").value_or(QByteArray()).toLower() == "close";
    head += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    if (reply.bodyPiece) {
        socket->write(head);
        sendMadeBody(socket, reply);
        return;
    }
    // With a body of 100 bytes and holdBodyAfter 10, the head says 100, 10 bytes go out and 90
    // wait in m_heldBodies. A limit at or past the body's size holds nothing back.
    if (reply.holdBodyAfter >= 0 && reply.holdBodyAfter < reply.body.size()) {
        socket->write(head + reply.body.left(reply.holdBodyAfter));
        m_heldBodies.append({QPointer<QTcpSocket>(socket), reply.body.mid(reply.holdBodyAfter)});
        return;
    }
    socket->write(head + reply.body);
    if (close)
        socket->disconnectFromHost();
}

// Sends the body piece by piece, driven by a timer when paced and otherwise by the socket's own
// progress.
void FakeSidecarServer::sendMadeBody(QTcpSocket *socket, const FakeReply &reply)
{
    struct Sending {
        std::function<QByteArray(qint64, qint64)> piece;
        qint64 length;
        qint64 sent = 0;
        QMetaObject::Connection connection;
    };
    // Shared because the lambda is copied into the connection and outlives this call: the direct
    // call below and the later signals must advance the same offset. The piece function is copied
    // too, as `reply` may be gone by then.
    const auto sending = std::make_shared<Sending>(Sending{reply.bodyPiece, reply.bodyLength, 0, {}});
    const bool paced = reply.bodyPieceInterval.count() > 0;
    // Fast, a few pieces stay queued ahead of what the client took (so the
    // fake holds little of a long body); paced, one piece per tick.
    const qint64 pieceBytes = paced ? reply.bodyPieceBytes : 256 * 1024;
    const auto more = [socket, sending, paced, pieceBytes] {
        do {
            if (socket->state() != QAbstractSocket::ConnectedState)
                return;
            qint64 wanted = pieceBytes;
            // A length of 300 KiB goes out unpaced as 256 KiB and then 44 KiB; the third round
            // wants 0 bytes, which counts as the end.
            if (sending->length >= 0)
                wanted = std::min(wanted, sending->length - sending->sent);
            const QByteArray bytes = wanted > 0 ? sending->piece(sending->sent, wanted) : QByteArray();
            if (bytes.isEmpty()) {
                QObject::disconnect(sending->connection);
                // Only a body without an announced length needs the close, as that is how the
                // client learns of its end.
                if (sending->length < 0)
                    socket->disconnectFromHost();
                return;
            }
            socket->write(bytes);
            // From an empty queue the unpaced loop stops after four pieces of 256 KiB, which make
            // 1 MiB; bytesWritten starts it again.
            sending->sent += bytes.size();
        } while (!paced && socket->bytesToWrite() < 1024 * 1024);
    };
    if (paced) {
        // The timer is the socket's child and goes with it.
        auto *timer = new QTimer(socket);
        sending->connection = connect(timer, &QTimer::timeout, socket, more);
        timer->start(reply.bodyPieceInterval);
    } else {
        sending->connection = connect(socket, &QTcpSocket::bytesWritten, socket, more);
    }
    // Sends the first piece without waiting for a signal. The connection must be stored before
    // this, since a short body can end within this call and then disconnects it.
    more();
}

int FakeSidecarServer::heldBodyCount() const
{
    // The QPointer is null once the socket is deleted; the state check also leaves out one that
    // has disconnected but still awaits deletion.
    return int(std::count_if(m_heldBodies.cbegin(), m_heldBodies.cend(), [](const auto &held) {
        return held.first && held.first->state() == QAbstractSocket::ConnectedState;
    }));
}

void FakeSidecarServer::releaseHeldBodies()
{
    // The list is emptied before the writes, so each rest is sent once; the rest for a client that
    // has left is dropped.
    for (const auto &[socket, rest] : std::exchange(m_heldBodies, {})) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            socket->write(rest);
    }
}

// Turns the connection into an event stream for good. What the client missed is written before the
// socket joins m_eventStreams, so old events always come ahead of new ones.
void FakeSidecarServer::openEventStream(QTcpSocket *socket, const RecordedRequest &request)
{
    // Stops the request loop in onReadyRead: whatever else the client sends on this connection is
    // not answered.
    m_connections[socket].streaming = true;
    // No length: the body runs until either side closes the connection.
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                  "Connection: close\r\n\r\n");
    socket->write(": connected\n\n");

    bool ok = false;
    // A missing or non-numeric "since" leaves ok false, and the stream starts with the next new
    // event.
    const qint64 since = request.queryValue(QStringLiteral("since")).value_or(QString()).toLongLong(&ok);
    QString how = QStringLiteral("stream");
    // "since=0" asks for every event kept (a client whose first event came garbled).
    if (ok && since >= 0 && since != m_lastEventId) {
        const qint64 oldestKept = m_eventLog.empty() ? m_lastEventId + 1 : m_eventLog.front().id;
        // With events 5 to 7 kept, since=4 replays all three, since=5 replays 6 and 7, and since=7
        // needs nothing. since=3 would leave a gap at 4 and since=9 was never given, so both get
        // the reset. An empty log has nothing to replay and resets any other id.
        if (since < m_lastEventId && since >= oldestKept - 1) {
            qint64 replayed = 0;
            for (const LoggedEvent &event : m_eventLog) {
                if (event.id > since) {
                    socket->write(event.frame);
                    ++replayed;
                }
            }
            how = QStringLiteral("stream, %1 events replayed after %2").arg(replayed).arg(since);
        } else {
            // An id this sidecar never gave or no longer keeps: the client must start over.
            socket->write(frameEvent(Json{{"type", "sync.reset"}}, m_lastEventId));
            how = QStringLiteral("stream, reset for unknown %1").arg(since);
        }
    }
    emit logLine(QStringLiteral("GET /events 200 (%1)").arg(how));
    m_eventStreams.insert(socket);
    emit eventStreamCountChanged(eventStreamCount());
}

qint64 FakeSidecarServer::pushEvent(const Json &event)
{
    return pushEventData(QByteArray::fromStdString(event.dump()));
}

// The id is used up and the event logged even when no stream is open, so a later "since" can still
// fetch it.
qint64 FakeSidecarServer::pushEventData(const QByteArray &data, const std::optional<QByteArray> &sentInstead)
{
    const qint64 id = ++m_lastEventId;
    const QByteArray frame = frameEventData(data, id);
    m_eventLog.push_back({id, frame});
    // With the default capacity of 1000, the 1001st kept event pushes out the oldest. A capacity
    // of 0 or less keeps none, and a lowered one takes effect at the next push.
    while (m_eventLog.size() > size_t(std::max(m_eventLogCapacity, 0)))
        m_eventLog.pop_front();
    // The altered bytes go out under the same id, so a client that asks again from the id before
    // gets the intact event out of the log.
    sendToEventStreams(sentInstead ? frameEventData(*sentInstead, id) : frame);
    return id;
}

void FakeSidecarServer::pushUnnumberedEvent(const Json &event)
{
    sendToEventStreams(frameEvent(event, 0));
}

void FakeSidecarServer::sendToEventStreams(const QByteArray &bytes)
{
    for (QTcpSocket *socket : std::as_const(m_eventStreams))
        socket->write(bytes);
    // While m_holdingWrites is set the bytes only queue up in the sockets; whoever set it has them
    // flushed together.
    if (!m_holdingWrites)
        flushEventStreams();
}

void FakeSidecarServer::flushEventStreams()
{
    for (QTcpSocket *socket : std::as_const(m_eventStreams))
        socket->flush();
}

void FakeSidecarServer::closeEventStreams()
{
    // A copy, because disconnectFromHost() can emit disconnected at once, and that handler removes
    // the socket from m_eventStreams.
    const QList<QTcpSocket *> streams = m_eventStreams.values();
    for (QTcpSocket *socket : streams)
        socket->disconnectFromHost();
}

// nextId 100 sets the last id to 99, so the next event is 100 and since=98 is answered with a
// reset, while since=99 counts as up to date. A nextId of 0 or 1 starts the numbering over at 1.
void FakeSidecarServer::resetEventLog(qint64 nextId)
{
    m_eventLog.clear();
    m_lastEventId = std::max<qint64>(nextId - 1, 0);
}

// A line that starts with a colon is a comment in server-sent events: clients ignore it, and it
// takes no id and no place in the log.
void FakeSidecarServer::sendKeepAlive()
{
    sendToEventStreams(": keep-alive\n\n");
}

} // namespace nuvra_chat::fake_sidecar
