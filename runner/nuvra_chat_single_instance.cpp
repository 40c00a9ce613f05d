#include "nuvra_chat_single_instance.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

namespace nuvra_chat::runner
{

namespace
{

constexpr qint64 maxRequestBytes = 1 << 20;
constexpr char receivedMark = 'k';

// Links carry tokens: they go only to, and are taken only from, a process of
// the same user, whoever created the socket file.
bool peerIsSameUser(const QLocalSocket &socket)
{
    struct ucred credentials = {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == ::getuid();
}

} // namespace

QString defaultInstanceServerName()
{
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtimeDir.isEmpty() && QFileInfo(runtimeDir).isDir())
        return QDir(runtimeDir).filePath(QStringLiteral("nuvra_chat-instance"));
    return QDir(QDir::tempPath()).filePath(QStringLiteral("nuvra_chat-instance-%1").arg(::getuid()));
}

bool forwardToRunningInstance(const QString &serverName, const QStringList &urls, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(serverName);
    if (!socket.waitForConnected(int(deadline.remainingTime())) || !peerIsSameUser(socket))
        return false;
    QByteArray message;
    {
        QDataStream out(&message, QIODevice::WriteOnly);
        out << urls;
    }
    socket.write(message);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(int(deadline.remainingTime())))
            return false;
    }
    while (socket.bytesAvailable() == 0) {
        if (!socket.waitForReadyRead(int(deadline.remainingTime())))
            return false;
    }
    char mark = 0;
    return socket.getChar(&mark) && mark == receivedMark;
}

SingleInstanceServer::SingleInstanceServer(QObject *parent) : QObject(parent), m_server(new QLocalServer(this))
{
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstanceServer::acceptConnections);
}

SingleInstanceServer::~SingleInstanceServer() = default;

bool SingleInstanceServer::listen(const QString &serverName)
{
    // With access options Qt binds elsewhere and renames the socket into
    // place, replacing a live instance's socket rather than failing: look
    // for a live instance first.
    QLocalSocket probe;
    probe.connectToServer(serverName);
    if (probe.waitForConnected(1000))
        return false;
    QLocalServer::removeServer(serverName);
    return m_server->listen(serverName);
}

void SingleInstanceServer::acceptConnections()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsSameUser(*socket)) {
            socket->abort();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->bytesAvailable() > maxRequestBytes) {
                socket->abort();
                return;
            }
            QDataStream in(socket);
            in.startTransaction();
            // The list is read text by text: reading it whole reserves room
            // for the count it claims before any text arrives, and a count
            // the request limit could never hold would exhaust memory. Every
            // text takes at least its 4-byte length.
            quint32 count = 0;
            in >> count;
            if (in.status() == QDataStream::Ok && count > maxRequestBytes / 4) {
                socket->abort();
                return;
            }
            QStringList urls;
            for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
                QString url;
                in >> url;
                urls.append(url);
            }
            if (!in.commitTransaction()) {
                if (in.status() == QDataStream::ReadCorruptData)
                    socket->abort();
                return;
            }
            socket->putChar(receivedMark);
            socket->flush();
            socket->disconnectFromServer();
            emit requestReceived(urls);
        });
    }
}

} // namespace nuvra_chat::runner
