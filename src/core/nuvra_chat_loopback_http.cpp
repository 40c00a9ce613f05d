#include "nuvra_chat_loopback_http.h"

#include "nuvra_chat_http_wire.h"
#include "nuvra_chat_multipart_form.h"
#include "nuvra_chat_sidecar_listener_guard.h"

#include <QFutureWatcher>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QTcpSocket>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

namespace nuvra_chat
{

namespace
{

using Listener = NuvraChatSidecarListenerGuard::Listener;

constexpr int kConnectionsPerOrigin = 6;
// What a connection may hold written ahead of the kernel, and read ahead of
// the reply's reader.
constexpr qint64 kSendWindow = 256 * 1024;
constexpr qint64 kSocketReadBuffer = 256 * 1024;
constexpr qint64 kSendPiece = 64 * 1024;
// A kept-alive connection nobody asked for again in this time is closed.
constexpr int kIdleLifetimeMs = 5000;

// The time from an answer's first byte to the end of its head, when the
// request has no shorter transfer timeout: a head arrives at once, and one
// trickled a byte at a time must end.
constexpr int kHeadLimitMs = 30000;

// The looks run here: a short kernel question each, never on the GUI thread.
// A look may wait up to two seconds for the kernel to make the other end of
// its connection: each has a thread of its own (threads are kept a while for
// the next), so that one such look never holds the looks of other new
// connections in line.
QThreadPool &lookPool()
{
    static QThreadPool pool;
    static std::once_flag configured;
    std::call_once(configured, [] {
        pool.setMaxThreadCount(256);
        pool.setExpiryTimeout(30000);
    });
    return pool;
}

// Whether the kernel holds nothing unread on a connection and it is still
// open: a byte there (an answer nobody asked for), its end or an error makes
// it unfit for the next request. What Qt has already read counts too.
bool connectionIsQuiet(QTcpSocket &socket)
{
    if (socket.state() != QAbstractSocket::ConnectedState || socket.bytesAvailable() != 0)
        return false;
    const qintptr fd = socket.socketDescriptor();
    if (fd < 0)
        return false;
    char byte = 0;
    ssize_t got = -1;
    do {
        got = ::recv(int(fd), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

QString originKey(const QUrl &url)
{
    return nuvraChatUrlOrigin(url).toString();
}

class CheckedHttpReply;

// The connections of one manager: a slot per request in flight (six per
// origin), kept-alive connections waiting for the next request, and the
// requests waiting for a slot.
class ConnectionPool : public QObject
{
public:
    explicit ConnectionPool(QObject *parent) : QObject(parent) {}

    static ConnectionPool &of(QNetworkAccessManager &manager)
    {
        const QString name = QStringLiteral("nuvra_chat-loopback-connections");
        const QList<QObject *> children = manager.findChildren<QObject *>(name, Qt::FindDirectChildrenOnly);
        for (QObject *child : children) {
            if (auto *pool = dynamic_cast<ConnectionPool *>(child))
                return *pool;
        }
        auto *pool = new ConnectionPool(&manager);
        pool->setObjectName(name);
        return *pool;
    }

    void acquire(CheckedHttpReply *reply, const QString &origin, bool takesKeptConnection);
    void release(const QString &origin, QTcpSocket *kept);
    void forget(CheckedHttpReply *reply, const QString &origin)
    {
        auto found = m_origins.find(origin);
        if (found == m_origins.end())
            return;
        auto &waiting = found->second.waiting;
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                     [reply](const Waiting &w) { return !w.reply || w.reply == reply; }),
                      waiting.end());
    }

private:
    struct Waiting {
        QPointer<CheckedHttpReply> reply;
        bool takesKeptConnection = false;
    };
    struct Origin {
        int active = 0;
        std::deque<Waiting> waiting;
        std::vector<QPointer<QTcpSocket>> kept;
    };

    QTcpSocket *takeKept(Origin &origin)
    {
        while (!origin.kept.empty()) {
            QPointer<QTcpSocket> socket = origin.kept.back();
            origin.kept.pop_back();
            if (socket && connectionIsQuiet(*socket)) {
                socket->disconnect(this);
                return socket;
            }
            if (socket)
                discard(*socket);
        }
        return nullptr;
    }
    // Cut from the pool before it goes: a socket deleted while connected
    // says "disconnected" from its destructor, when it is no longer a
    // QTcpSocket for the slots that would drop it.
    void discard(QTcpSocket &socket)
    {
        socket.disconnect(this);
        socket.abort();
        socket.deleteLater();
    }
    void keep(const QString &origin, QTcpSocket *socket);
    void dropKept(const QString &origin, QTcpSocket *socket)
    {
        auto found = m_origins.find(origin);
        if (found != m_origins.end()) {
            auto &kept = found->second.kept;
            kept.erase(std::remove(kept.begin(), kept.end(), QPointer<QTcpSocket>(socket)), kept.end());
        }
        discard(*socket);
    }
    void serveWaiting(const QString &origin);

    std::map<QString, Origin> m_origins;
    quint64 m_keepings = 0;
};

// One request over a checked loopback connection.
class CheckedHttpReply : public QNetworkReply
{
public:
    CheckedHttpReply(QNetworkAccessManager &manager, const QNetworkRequest &request, const QByteArray &method,
                     const QByteArray &body, QIODevice *bodyDevice)
        : QNetworkReply(&manager), m_pool(&ConnectionPool::of(manager)), m_origin(originKey(request.url())),
          m_method(method), m_body(body), m_bodyDevice(bodyDevice), m_reader(method == "HEAD")
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(detail::httpOperationOf(method));
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        m_destinations = nuvraChatLoopbackDestinations(request.url().host());
        m_port = request.url().port(80);
        m_bodyLength = m_bodyDevice ? m_bodyDevice->size() : m_body.size();
        m_sendsBody = m_bodyDevice || !m_body.isEmpty() || (method != "GET" && method != "HEAD" && method != "DELETE");
        // Only a request without a body may be sent again: nothing of it is
        // lost with a connection.
        m_mayRepeat = (method == "GET" || method == "HEAD") && !m_bodyDevice && m_body.isEmpty();
        if (m_bodyDevice)
            connect(m_bodyDevice, &QIODevice::readyRead, this, &CheckedHttpReply::writeBody);
        if (const int timeout = request.transferTimeout(); timeout > 0) {
            m_idle.setSingleShot(true);
            m_idle.setInterval(timeout);
            connect(&m_idle, &QTimer::timeout, this,
                    [this] { fail(TimeoutError, QStringLiteral("Operation timed out")); });
            moved();
        }
        const int transferTimeout = request.transferTimeout();
        m_headDeadline.setSingleShot(true);
        m_headDeadline.setInterval(transferTimeout > 0 ? std::min(transferTimeout, kHeadLimitMs) : kHeadLimitMs);
        connect(&m_headDeadline, &QTimer::timeout, this,
                [this] { fail(TimeoutError, QStringLiteral("The answer's head did not end in time")); });
        QMetaObject::invokeMethod(this, &CheckedHttpReply::start, Qt::QueuedConnection);
    }

    ~CheckedHttpReply() override
    {
        dropSocket();
        letGo();
    }

    // A slot is this request's: over a kept connection, or a new one.
    void takeSlot(QTcpSocket *kept)
    {
        m_holdsSlot = true;
        if (isFinished()) {
            letGo();
            return;
        }
        if (kept) {
            adopt(kept);
            m_reused = true;
            m_state = State::Sending;
            sendRequest();
            return;
        }
        connectNext();
    }

    void abort() override
    {
        if (!isFinished())
            fail(OperationCanceledError, QStringLiteral("Operation canceled"));
        QNetworkReply::close();
    }

    void setReadBufferSize(qint64 size) override
    {
        QNetworkReply::setReadBufferSize(size);
        schedulePump();
    }

    qint64 bytesAvailable() const override { return unread() + QNetworkReply::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (unread() == 0)
            return isFinished() ? -1 : 0;
        const qint64 count = std::min<qint64>(maxSize, unread());
        if (count <= 0)
            return 0;
        std::memcpy(data, m_received.constData() + m_receivedAt, size_t(count));
        m_receivedAt += qsizetype(count);
        // Read bytes leave the buffer in one move once they are most of it,
        // never a move per read (a reader taking small pieces of a large
        // buffer would move it over and over).
        if (m_receivedAt == m_received.size()) {
            m_received.clear();
            m_receivedAt = 0;
        } else if (m_receivedAt > 64 * 1024 && m_receivedAt * 2 > m_received.size()) {
            m_received.remove(0, m_receivedAt);
            m_receivedAt = 0;
        }
        // Room again: the rest of the answer is read on the next turn, never
        // inside the reader's own read.
        schedulePump();
        return count;
    }

private:
    enum class State { Waiting, Connecting, Looking, Sending, Done };

    void start()
    {
        if (isFinished())
            return;
        if (m_destinations.isEmpty() || m_port <= 0 || m_port > 65535) {
            fail(ProtocolInvalidOperationError, QStringLiteral("The address is no loopback address"));
            return;
        }
        if (m_pool)
            m_pool->acquire(this, m_origin, m_mayRepeat);
    }

    void adopt(QTcpSocket *socket)
    {
        m_socket = socket;
        socket->setParent(this);
        socket->setReadBufferSize(kSocketReadBuffer);
        connect(socket, &QTcpSocket::readyRead, this, &CheckedHttpReply::pump);
        connect(socket, &QTcpSocket::bytesWritten, this, &CheckedHttpReply::wrote);
        connect(socket, &QTcpSocket::disconnected, this, &CheckedHttpReply::peerClosed);
        connect(socket, &QAbstractSocket::errorOccurred, this, &CheckedHttpReply::socketError);
    }

    void closeSpare()
    {
        if (m_spareFd >= 0)
            ::close(std::exchange(m_spareFd, -1));
    }

    void dropSocket()
    {
        closeSpare();
        QTcpSocket *socket = std::exchange(m_socket, nullptr);
        if (!socket)
            return;
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }

    void connectNext()
    {
        dropSocket();
        m_state = State::Connecting;
        m_peerClosed = false;
        auto *socket = new QTcpSocket(this);
        socket->setProxy(QNetworkProxy::NoProxy);
        adopt(socket);
        connect(socket, &QTcpSocket::connected, this, &CheckedHttpReply::lookAtConnection);
        socket->connectToHost(m_destinations[m_destination], quint16(m_port));
    }

    void socketError(QAbstractSocket::SocketError error)
    {
        if (m_state == State::Connecting) {
            // "localhost" may be reached on its other address.
            if (error == QAbstractSocket::ConnectionRefusedError && m_destination + 1 < m_destinations.size()) {
                ++m_destination;
                connectNext();
                return;
            }
            const QString text = m_socket ? m_socket->errorString() : QString();
            fail(error == QAbstractSocket::ConnectionRefusedError ? ConnectionRefusedError : UnknownNetworkError,
                 error == QAbstractSocket::ConnectionRefusedError ? QStringLiteral("Connection refused") : text);
            return;
        }
        if (m_state == State::Sending)
            takeWhatArrived();
        peerClosed();
    }

    // A peer may answer before it has read the whole request (a 413 for a
    // body too large) and then reset the connection: writing the rest fails,
    // and Qt closes its descriptor before it reports that, with the answer
    // still in the kernel. While a body is being sent a second descriptor of
    // the connection is held for this (`m_spareFd`); what arrived is taken
    // through it, after what Qt had read.
    void takeWhatArrived()
    {
        if (!m_socket)
            return;
        m_in += m_socket->readAll();
        const int fd = m_spareFd;
        if (fd < 0)
            return;
        constexpr qsizetype kPiece = 64 * 1024;
        constexpr qsizetype kMostTaken = 1024 * 1024;
        for (qsizetype taken = 0; taken < kMostTaken;) {
            QByteArray piece(kPiece, Qt::Uninitialized);
            const ssize_t got = ::recv(fd, piece.data(), size_t(piece.size()), MSG_DONTWAIT);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            m_in.append(piece.constData(), qsizetype(got));
            taken += qsizetype(got);
        }
    }

    // Between the connect and the first byte: who owns the other end.
    void lookAtConnection()
    {
        if (!m_socket || m_state != State::Connecting)
            return;
        m_state = State::Looking;
        moved();
        nuvraChatLookAtConnection(*m_socket, this, [this](Listener owner) { looked(owner); });
    }

    void looked(Listener owner)
    {
        if (m_state != State::Looking)
            return;
        if (owner != Listener::ThisUser) {
            if (owner == Listener::AnotherUser)
                NuvraChatSidecarListenerGuard::instance().reportForeignListener(url());
            fail(ConnectionRefusedError, NuvraChatSidecarListenerGuard::refusalText(owner));
            return;
        }
        m_state = State::Sending;
        if (m_peerClosed || !m_socket || m_socket->state() != QAbstractSocket::ConnectedState) {
            // Gone during the look: nothing was sent, and the request ends
            // as one whose connection closed.
            fail(RemoteHostClosedError, QStringLiteral("Connection closed"));
            return;
        }
        sendRequest();
    }

    void sendRequest()
    {
        detail::HttpHeaders headers;
        for (const QByteArray &name : request().rawHeaderList())
            headers.append({name, request().rawHeader(name)});
        if (auto *form = qobject_cast<NuvraChatMultipartForm *>(m_bodyDevice.data());
            form && !request().hasRawHeader("Content-Type"))
            headers.append({"Content-Type", form->contentType()});
        const QByteArray head = detail::httpRequestHead(
            m_method, url(), headers, m_sendsBody ? std::optional<qint64>(m_bodyLength) : std::nullopt);
        m_headLeft = head.size();
        m_bodyWritten = 0;
        m_bodyQueued = 0;
        closeSpare();
        if (m_bodyLength > 0 && m_socket->socketDescriptor() >= 0)
            m_spareFd = ::fcntl(int(m_socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
        m_socket->write(head);
        writeBody();
        pump();
    }

    void writeBody()
    {
        if (m_state != State::Sending || !m_socket || m_bodyQueued >= m_bodyLength)
            return;
        while (m_bodyQueued < m_bodyLength && m_socket->bytesToWrite() < kSendWindow) {
            const qint64 want = std::min(kSendPiece, m_bodyLength - m_bodyQueued);
            if (!m_bodyDevice) {
                m_socket->write(m_body.constData() + m_bodyQueued, want);
                m_bodyQueued += want;
                continue;
            }
            QByteArray piece(qsizetype(want), Qt::Uninitialized);
            const qint64 got = m_bodyDevice->read(piece.data(), want);
            if (got < 0) {
                fail(UnknownContentError, QStringLiteral("The request's body could not be read"));
                return;
            }
            if (got == 0)
                return; // more when the body's device has it
            m_socket->write(piece.constData(), got);
            m_bodyQueued += got;
        }
    }

    void wrote(qint64 count)
    {
        moved();
        const qint64 ofHead = std::min(count, m_headLeft);
        m_headLeft -= ofHead;
        if (count > ofHead) {
            m_bodyWritten += count - ofHead;
            // All of it is with the kernel: no write can fail any more.
            if (m_bodyWritten >= m_bodyLength)
                closeSpare();
            emit uploadProgress(m_bodyWritten, m_bodyLength);
        }
        writeBody();
    }

    void schedulePump()
    {
        if (m_pumpQueued || m_state != State::Sending)
            return;
        m_pumpQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_pumpQueued = false;
                pump();
            },
            Qt::QueuedConnection);
    }

    void peerClosed()
    {
        m_peerClosed = true;
        if (m_state == State::Sending)
            pump();
    }

    // Reads what arrived, as far as the reader has room.
    void pump()
    {
        if (m_state != State::Sending || !m_socket || m_pumping)
            return;
        m_pumping = true;
        const QPointer<CheckedHttpReply> self(this);
        bool headNow = false;
        bool bodyNow = false;
        bool complete = false;
        bool failed = false;
        // The reader took every byte it could (a line may wait for its end).
        bool readerWaits = false;
        for (;;) {
            const qint64 limit = readBufferSize();
            const qint64 room = limit > 0 ? limit - unread() : std::numeric_limits<qint64>::max();
            if (m_reader.inBody() && room <= 0)
                break;
            if (readerWaits || m_in.isEmpty()) {
                const qint64 want = m_reader.inBody() ? std::min<qint64>(room, kSendPiece) + 64 : 16 * 1024;
                const QByteArray more = m_socket->read(want);
                if (more.isEmpty())
                    break;
                m_in += more;
                moved();
                // The answer began: its head must end within its limit.
                if (!m_reader.inBody() && !m_reader.isComplete() && !m_headDeadline.isActive())
                    m_headDeadline.start();
            }
            const qint64 before = m_received.size();
            const auto event = m_reader.read(m_in, m_received, room);
            readerWaits = event == detail::HttpResponseReader::Event::NeedMore;
            if (m_received.size() > before) {
                m_bodyRead += m_received.size() - before;
                bodyNow = true;
            }
            if (event == detail::HttpResponseReader::Event::Head) {
                headNow = true;
                if (m_reader.isComplete()) {
                    complete = true;
                    break;
                }
            } else if (event == detail::HttpResponseReader::Event::Complete) {
                complete = true;
                break;
            } else if (event == detail::HttpResponseReader::Event::Failed) {
                failed = true;
                break;
            }
        }
        // The end of the connection counts once everything before it was read.
        if (!complete && !failed && m_peerClosed && m_socket->bytesAvailable() == 0 &&
            (m_in.isEmpty() || readerWaits)) {
            if (!m_reader.started() && m_reused && m_mayRepeat) {
                m_pumping = false;
                repeatOnFreshConnection();
                return;
            }
            const auto event = m_reader.closed();
            complete = event == detail::HttpResponseReader::Event::Complete;
            failed = !complete;
        }
        m_pumping = false;
        if (headNow || failed || complete)
            m_headDeadline.stop();
        if (headNow) {
            publishHead();
            emit metaDataChanged();
            if (!self || isFinished())
                return;
        }
        if (bodyNow) {
            emit downloadProgress(m_bodyRead, totalLength());
            emit readyRead();
            if (!self || isFinished())
                return;
        }
        if (failed) {
            if (m_reader.started())
                fail(RemoteHostClosedError, m_reader.failure());
            else
                fail(RemoteHostClosedError, QStringLiteral("Connection closed"));
            return;
        }
        if (complete)
            finishAnswer();
    }

    qint64 totalLength() const { return m_reader.contentLength().value_or(-1); }
    qint64 unread() const { return m_received.size() - m_receivedAt; }

    // Bytes moved: the transfer timeout, when the request has one, starts over.
    void moved()
    {
        if (m_idle.interval() > 0)
            m_idle.start();
    }

    void publishHead()
    {
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, m_reader.status());
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, m_reader.reason());
        for (const auto &[name, value] : m_reader.headers())
            setRawHeader(name, value);
        if (m_reader.status() >= 300 && m_reader.status() < 400) {
            if (const auto location = m_reader.header("Location"))
                setAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(*location));
        }
    }

    void repeatOnFreshConnection()
    {
        // The kept connection had closed before it took the request: once
        // more, on a connection of its own, looked at like every other.
        m_reused = false;
        m_mayRepeat = false;
        m_headDeadline.stop();
        m_in.clear();
        m_reader = detail::HttpResponseReader(m_method == "HEAD");
        m_destination = 0;
        connectNext();
    }

    void finishAnswer()
    {
        m_state = State::Done;
        m_idle.stop();
        m_headDeadline.stop();
        closeSpare();
        QTcpSocket *socket = std::exchange(m_socket, nullptr);
        // Kept only when nothing followed the answer: bytes after it would
        // be read as the next request's answer.
        const bool keep = socket && m_reader.keepsConnection() && !m_peerClosed && m_in.isEmpty() &&
                          m_bodyQueued >= m_bodyLength && connectionIsQuiet(*socket);
        if (socket) {
            socket->disconnect(this);
            if (!keep) {
                socket->abort();
                socket->deleteLater();
            }
        }
        releaseSlot(keep ? socket : nullptr);
        setFinished(true);
        emit finished();
    }

    void fail(NetworkError error, const QString &text)
    {
        if (isFinished())
            return;
        m_state = State::Done;
        m_idle.stop();
        m_headDeadline.stop();
        dropSocket();
        letGo();
        setError(error, text);
        setFinished(true);
        const QPointer<CheckedHttpReply> self(this);
        emit errorOccurred(error);
        if (self)
            emit finished();
    }

    void releaseSlot(QTcpSocket *kept)
    {
        if (!std::exchange(m_holdsSlot, false)) {
            if (kept)
                kept->deleteLater();
            return;
        }
        if (m_pool)
            m_pool->release(m_origin, kept);
        else if (kept)
            kept->deleteLater();
    }

    // Gives up the slot, or the place in the queue.
    void letGo()
    {
        if (m_holdsSlot) {
            releaseSlot(nullptr);
        } else if (m_pool) {
            m_pool->forget(this, m_origin);
        }
    }

    QPointer<ConnectionPool> m_pool;
    QString m_origin;
    QByteArray m_method;
    QByteArray m_body;
    QPointer<QIODevice> m_bodyDevice;
    qint64 m_bodyLength = 0;
    bool m_sendsBody = false;
    bool m_mayRepeat = false;
    QList<QHostAddress> m_destinations;
    qsizetype m_destination = 0;
    int m_port = 0;

    State m_state = State::Waiting;
    QTcpSocket *m_socket = nullptr;
    bool m_holdsSlot = false;
    bool m_reused = false;
    bool m_peerClosed = false;
    bool m_pumping = false;
    bool m_pumpQueued = false;
    qint64 m_headLeft = 0;
    qint64 m_bodyQueued = 0;
    qint64 m_bodyWritten = 0;
    qint64 m_bodyRead = 0;
    QByteArray m_in;
    QByteArray m_received; // the body that arrived, from m_receivedAt on unread
    qsizetype m_receivedAt = 0;
    detail::HttpResponseReader m_reader;
    QTimer m_idle;
    QTimer m_headDeadline;
    int m_spareFd = -1;
};

void ConnectionPool::acquire(CheckedHttpReply *reply, const QString &origin, bool takesKeptConnection)
{
    Origin &state = m_origins[origin];
    if (takesKeptConnection) {
        if (QTcpSocket *kept = takeKept(state)) {
            ++state.active;
            reply->takeSlot(kept);
            return;
        }
    }
    if (state.active < kConnectionsPerOrigin) {
        ++state.active;
        reply->takeSlot(nullptr);
        return;
    }
    state.waiting.push_back({reply, takesKeptConnection});
}

void ConnectionPool::release(const QString &origin, QTcpSocket *kept)
{
    Origin &state = m_origins[origin];
    state.active = std::max(0, state.active - 1);
    if (kept)
        keep(origin, kept);
    serveWaiting(origin);
}

void ConnectionPool::keep(const QString &origin, QTcpSocket *socket)
{
    socket->setParent(this);
    m_origins[origin].kept.push_back(socket);
    // A kept connection that the peer closes, or that says anything unasked,
    // is of no further use; nor is one nobody took for a while (counted from
    // its latest keeping: a connection taken and kept again starts afresh).
    const QPointer<QTcpSocket> guard(socket);
    const auto drop = [this, origin, guard] {
        if (guard)
            dropKept(origin, guard);
    };
    connect(socket, &QTcpSocket::readyRead, this, drop);
    connect(socket, &QTcpSocket::disconnected, this, drop);
    const quint64 keeping = ++m_keepings;
    socket->setProperty("nuvraChatKeeping", keeping);
    QTimer::singleShot(kIdleLifetimeMs, socket, [this, origin, socket, keeping] {
        if (socket->parent() == this && socket->property("nuvraChatKeeping").toULongLong() == keeping)
            dropKept(origin, socket);
    });
}

void ConnectionPool::serveWaiting(const QString &origin)
{
    Origin &state = m_origins[origin];
    while (!state.waiting.empty() && state.active < kConnectionsPerOrigin) {
        const Waiting next = state.waiting.front();
        state.waiting.pop_front();
        if (!next.reply)
            continue;
        QTcpSocket *kept = next.takesKeptConnection ? takeKept(state) : nullptr;
        ++state.active;
        next.reply->takeSlot(kept);
    }
}

} // namespace

void nuvraChatLookAtConnection(const QTcpSocket &socket, QObject *context,
                               std::function<void(NuvraChatSidecarListenerGuard::Listener)> then)
{
    const NuvraChatSidecarListenerGuard::ConnectionEnds ends{socket.localAddress(), socket.localPort(),
                                                             socket.peerAddress(), socket.peerPort()};
    auto *watcher = new QFutureWatcher<Listener>(context);
    QObject::connect(watcher, &QFutureWatcher<Listener>::finished, context, [watcher, then = std::move(then)] {
        const Listener owner = watcher->result();
        watcher->deleteLater();
        then(owner);
    });
    watcher->setFuture(QtConcurrent::run(
        &lookPool(), [ends] { return NuvraChatSidecarListenerGuard::instance().connectionReceiver(ends); }));
}

QNetworkReply *nuvraChatSendOverCheckedConnection(QNetworkAccessManager &manager, const QNetworkRequest &request,
                                                  const QByteArray &method, const QByteArray &body,
                                                  QIODevice *bodyDevice)
{
    return new CheckedHttpReply(manager, request, method, body, bodyDevice);
}

} // namespace nuvra_chat
