#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace nuvra_chat::runner
{

// The per-user name under which the running instance listens: a socket in
// XDG_RUNTIME_DIR, else one in the temporary folder named after the user id.
QString defaultInstanceServerName();

// Hands the URLs (none: "show the window") to the instance listening under
// `serverName`; true once that instance has confirmed receipt.
bool forwardToRunningInstance(const QString &serverName, const QStringList &urls, int timeoutMs = 3000);

// The running instance's side: receives what later starts forward.
class SingleInstanceServer : public QObject
{
    Q_OBJECT
public:
    explicit SingleInstanceServer(QObject *parent = nullptr);
    ~SingleInstanceServer() override;

    // False when another live instance answers under the name; a stale
    // socket left by a crashed instance is removed and taken over.
    bool listen(const QString &serverName);

signals:
    // Empty: a plain start that asks for the window.
    void requestReceived(const QStringList &urls);

private:
    void acceptConnections();

    QLocalServer *m_server;
};

} // namespace nuvra_chat::runner
