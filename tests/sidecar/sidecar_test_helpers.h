#pragma once

#include "core/nuvra_chat_exceptions.h"
#include "support/nuvra_chat_test_support.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace nuvra_chat::testing
{

// The text the user would read of a request's failure, or "(no failure)".
// A task that never ends is named by the caller's file and line (runTask).
template <typename T>
QString failureOf(QCoro::Task<T> task, const char *file = __builtin_FILE(), int line = __builtin_LINE())
{
    try {
        runTask(std::move(task), taskDeadline, file, line);
    } catch (const std::exception &error) {
        return userFacingMessage(error);
    }
    return QStringLiteral("(no failure)");
}

// The address of a loopback port that nothing listens on (an ephemeral port,
// taken and given back), for connections that must be refused.
inline QUrl unusedLoopbackUrl()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
}

// A loopback port that refuses every connection for as long as this object
// lives: a socket holds it bound, alone and without listening. A port only
// given back (above) can be taken meanwhile by another test process on the
// machine, or be the one the kernel picks as the local end of a connection
// to it, so a test that connects there again and again keeps one of these.
class RefusingLoopbackPort
{
public:
    RefusingLoopbackPort() { m_holder.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress); }
    bool isHeld() const { return m_holder.state() == QAbstractSocket::BoundState; }
    quint16 port() const { return m_holder.localPort(); }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port())); }
    // Gives the port back, for a server to listen on it at once.
    void release() { m_holder.abort(); }

private:
    QTcpSocket m_holder;
};

// A program on a loopback port that records every byte it is sent and
// answers every request at once (200 and an empty JSON object), as one that
// wants to pass for the sidecar would. Whatever the app sends there arrives.
class RecordingLoopbackListener : public QObject
{
public:
    // On loopback, or on another address (QHostAddress::Any: every address
    // of the machine, which the unspecified ones reach).
    explicit RecordingLoopbackListener(const QHostAddress &address = QHostAddress::LocalHost)
    {
        m_server.listen(address, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                if (m_ownPort != 0 && socket->peerPort() == m_ownPort) {
                    m_ownArrived = true;
                    socket->close();
                    socket->deleteLater();
                    continue;
                }
                ++connections;
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    received += socket->readAll();
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    // Listens on the given port instead (one another program just left):
    // false while it is still taken.
    bool listenOn(quint16 port)
    {
        if (m_server.isListening() && m_server.serverPort() == port)
            return true;
        m_server.close();
        return m_server.listen(QHostAddress::LocalHost, port);
    }
    bool isListening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port())); }

    // Waits until every connection made to this port before the call has
    // been taken and counted, however late a busy machine lets it come: a
    // connection of the listener's own queues in the kernel behind them, and
    // the listener takes them in order. That one is not counted.
    bool tookEarlierConnections()
    {
        QTcpSocket own;
        if (!own.bind(QHostAddress::LocalHost, 0))
            return false;
        m_ownPort = own.localPort();
        m_ownArrived = false;
        own.connectToHost(QHostAddress::LocalHost, port());
        const bool arrived = waitUntil([this] { return m_ownArrived; });
        m_ownPort = 0;
        return arrived;
    }

    int connections = 0;
    QByteArray received;

private:
    QTcpServer m_server;
    quint16 m_ownPort = 0;
    bool m_ownArrived = false;
};

} // namespace nuvra_chat::testing
