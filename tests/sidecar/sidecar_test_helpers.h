#pragma once

#include <QHostAddress>
#include <QTcpServer>
#include <QUrl>

namespace nuvra_chat::testing
{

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

} // namespace nuvra_chat::testing
