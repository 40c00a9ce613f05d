#include "nuvra_chat_single_instance.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include <QStandardPaths>

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra_chat::runner
{

namespace
{

constexpr qint64 maxRequestBytes = kMaxInstanceRequestBytes;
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

qint64 instanceRequestBytes(const QStringList &urls)
{
    qint64 bytes = 4;
    for (const QString &url : urls)
        bytes += 4 + 2 * qint64(url.size());
    return bytes;
}

qint64 busRequestBytes(const QStringList &urls)
{
    qint64 bytes = 0;
    for (const QString &url : urls)
        bytes += QStringView(url).toUtf8().size();
    return bytes;
}

QString instanceRequestRefusal(const QStringList &urls)
{
    return instanceRequestRefusal(urls, instanceRequestBytes(urls));
}

QString instanceRequestRefusal(const QStringList &urls, qint64 bytes)
{
    if (urls.size() > kMaxInstanceRequestUrls)
        return QStringLiteral("too many links at once (%1, at most %2)").arg(urls.size()).arg(kMaxInstanceRequestUrls);
    if (bytes > kMaxInstanceRequestBytes)
        return QStringLiteral("the links are too long to hand over (%1 bytes, at most %2)")
            .arg(bytes)
            .arg(kMaxInstanceRequestBytes);
    return {};
}

bool ensurePrivateFolder(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    // lstat: a link planted under the name must not lead elsewhere.
    struct stat info = {};
    if (::lstat(name.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return false;
    return (info.st_mode & 077) == 0 || ::chmod(name.constData(), 0700) == 0;
}

QString defaultInstanceServerName()
{
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtimeDir.isEmpty() && QFileInfo(runtimeDir).isDir())
        return QDir(runtimeDir).filePath(QStringLiteral("nuvra_chat-instance"));
    // A shared folder such as /tmp lets anyone take a name first: the socket
    // goes into a folder that only this user can enter. Should another user
    // hold that folder's name, the user's own cache folder serves.
    const QString candidates[] = {
        QDir(QDir::tempPath()).filePath(QStringLiteral("nuvra_chat-%1").arg(::getuid())),
        QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation))
            .filePath(QStringLiteral("nuvra_chat-instance")),
    };
    for (const QString &folder : candidates) {
        if (!folder.startsWith(QLatin1Char('/')))
            continue;
        QDir().mkpath(QFileInfo(folder).absolutePath());
        if (ensurePrivateFolder(folder))
            return QDir(folder).filePath(QStringLiteral("instance"));
    }
    return {};
}

ForwardResult forwardToRunningInstance(const QString &serverName, const QStringList &urls, int timeoutMs)
{
    using Outcome = ForwardResult::Outcome;
    if (serverName.isEmpty())
        return {Outcome::NoInstance, {}};
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(serverName);
    if (!socket.waitForConnected(int(deadline.remainingTime())) || !peerIsSameUser(socket))
        return {Outcome::NoInstance, {}};
    if (const QString refusal = instanceRequestRefusal(urls); !refusal.isEmpty())
        return {Outcome::Refused, refusal};
    QByteArray message;
    {
        QDataStream out(&message, QIODevice::WriteOnly);
        out << urls;
    }
    const ForwardResult unanswered{Outcome::Refused, QStringLiteral("the running Nuvra Chat did not answer")};
    socket.write(message);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(int(deadline.remainingTime())))
            return unanswered;
    }
    while (socket.bytesAvailable() == 0) {
        if (!socket.waitForReadyRead(int(deadline.remainingTime())))
            return unanswered;
    }
    char mark = 0;
    if (socket.getChar(&mark) && mark == receivedMark)
        return {Outcome::Forwarded, {}};
    return unanswered;
}

SingleInstanceServer::SingleInstanceServer(QObject *parent) : QObject(parent), m_server(new QLocalServer(this))
{
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstanceServer::acceptConnections);
}

SingleInstanceServer::~SingleInstanceServer() = default;

QString SingleInstanceServer::errorString() const
{
    return m_server->errorString();
}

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
            // past the limit would hold the window as long as its texts.
            quint32 count = 0;
            in >> count;
            if (in.status() == QDataStream::Ok && count > quint32(kMaxInstanceRequestUrls)) {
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
