#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace nuvra_chat::runner
{

// The largest request a running instance takes (a later start's links as
// UTF-16 with their lengths; the session bus's as UTF-8), and the most links
// in one. Each link is handled on
// the window's thread: a request past these would hold the window for
// seconds (a start, the desktop's Open over the session bus).
inline constexpr qint64 kMaxInstanceRequestBytes = 1 << 20;
inline constexpr int kMaxInstanceRequestUrls = 64;

// The size of a request as the instance reads it from a later start: the
// count and each text as UTF-16 with its length.
qint64 instanceRequestBytes(const QStringList &urls);
// The size of the links as the session bus carries them: their UTF-8 bytes.
qint64 busRequestBytes(const QStringList &urls);
// Why a request of that size is refused; empty when it is within both limits.
QString instanceRequestRefusal(const QStringList &urls, qint64 bytes);
// Why a later start's request is refused (its size as the instance reads it).
QString instanceRequestRefusal(const QStringList &urls);

// The per-user name under which the running instance listens: a socket in
// XDG_RUNTIME_DIR, else one in a folder of this user's own that nobody else
// may enter (in the temporary folder, or else in the user's cache folder).
// Empty when no such folder can be made.
QString defaultInstanceServerName();

// A folder at path that only this user can enter: made with mode 0700 when
// missing, tightened to 0700 when it is this user's, refused (false) when it
// is not a real folder of this user.
bool ensurePrivateFolder(const QString &path);

struct ForwardResult {
    enum class Outcome {
        Forwarded,  // the running instance confirmed receipt
        NoInstance, // nobody of this user listens under the name
        Refused,    // an instance listens but did not take the request
    };
    Outcome outcome = Outcome::NoInstance;
    QString error; // why, for Refused
};

// Hands the URLs (none: "show the window") to the instance listening under
// `serverName`. A request larger than the instance takes is refused before
// anything is sent.
ForwardResult forwardToRunningInstance(const QString &serverName, const QStringList &urls, int timeoutMs = 3000);

// The running instance's side: receives what later starts forward.
class SingleInstanceServer : public QObject
{
    Q_OBJECT
public:
    explicit SingleInstanceServer(QObject *parent = nullptr);
    ~SingleInstanceServer() override;

    // False when another live instance answers under the name or the name
    // cannot be listened on (errorString() says why); a stale socket left by
    // a crashed instance is removed and taken over.
    bool listen(const QString &serverName);
    QString errorString() const;

signals:
    // Empty: a plain start that asks for the window.
    void requestReceived(const QStringList &urls);

private:
    void acceptConnections();

    QLocalServer *m_server;
};

} // namespace nuvra_chat::runner
