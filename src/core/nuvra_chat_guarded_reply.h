#pragma once

#include "core/nuvra_chat_multipart_form.h"
#include "core/nuvra_chat_sidecar_listener_guard.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;

namespace nuvra_chat
{

struct NuvraChatGuardedRequest {
    QNetworkRequest request = {}; // the address, headers and limits of the first hop
    QByteArray method = "GET";
    QByteArray body = {};
    NuvraChatMultipartForm *multiPart = nullptr; // taken over by the reply
    // A GET whose redirects are followed (else a redirect is the answer).
    bool followRedirects = false;
};

// A reply of the one request path that may carry the sidecar's token (in a
// header or in the address): the HTTP client, the event streams, uploads,
// pictures, files, documents and video streams all send through
// nuvraChatSendGuarded, and read this like any QNetworkReply.
//
// A hop to a loopback address goes over the sidecar's own client
// (nuvraChatSendOverCheckedConnection): the owner of the other end of each
// connection is looked at before its first byte, so the token never goes to
// a port another user's program holds (such a hop fails as a refused
// connection, the guard announcing the other program). A hop that carries a
// secret of the request never goes to any other address (an unspecified one
// such as 0.0.0.0 or ::, a host name, another machine): it fails as refused
// before anything is sent, and refusal() tells at once. Only a hop without
// credentials (a redirect off the origin) may go elsewhere, through the
// manager. Redirects are followed here, never by the HTTP stack: a hop to
// another origin (scheme, host or port) goes without the credential headers
// and without the query items that carry a secret of the first request; one
// whose address would still carry a secret elsewhere is refused, as is a step
// from https down to http and more than maxRedirects hops.
class NuvraChatGuardedReply : public QNetworkReply
{
    Q_OBJECT
public:
    static constexpr int maxRedirects = 8;
    using Listener = NuvraChatSidecarListenerGuard::Listener;

    ~NuvraChatGuardedReply() override;

    // Why the first hop was refused before anything was sent (its text is
    // the reply's errorString()).
    std::optional<Listener> refusal() const { return m_refusal; }

    void abort() override;
    void close() override;
    void setReadBufferSize(qint64 size) override;
    qint64 bytesAvailable() const override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;

private:
    friend NuvraChatGuardedReply *nuvraChatSendGuarded(QNetworkAccessManager &manager, NuvraChatGuardedRequest request);
    NuvraChatGuardedReply(QNetworkAccessManager &manager, NuvraChatGuardedRequest request);

    void startHop(QNetworkRequest request);
    void hopMetaData(QNetworkReply *hop);
    void hopFinished(QNetworkReply *hop);
    void followRedirect(QNetworkReply *hop);
    void dropHop();
    void fail(NetworkError error, const QString &text);
    void finishNow();
    bool readsFromHop() const;

    QPointer<QNetworkAccessManager> m_manager;
    NuvraChatGuardedRequest m_first;
    QNetworkRequest m_hopRequest;
    QPointer<QNetworkReply> m_hop; // the manager's child; gone with the manager
    bool m_hopIsAnswer = false;    // the hop's head is in: it is no redirect followed
    bool m_redirecting = false;
    int m_redirects = 0;
    QStringList m_secrets;
    std::optional<Listener> m_refusal;
};

// Sends the request through `manager` by the rules above. The reply's parent
// is the manager, as with the manager's own replies.
NuvraChatGuardedReply *nuvraChatSendGuarded(QNetworkAccessManager &manager, NuvraChatGuardedRequest request);

namespace detail
{
// The address of a redirect hop to another origin: without the query items
// that carry one of the secrets; none when a secret stands elsewhere in it.
std::optional<QUrl> withoutSecrets(const QUrl &url, const QStringList &secrets);
// The secrets a request carries: the credential of its "Authorization"
// header and the values of its address's token parameters.
QStringList requestSecrets(const QNetworkRequest &request);
} // namespace detail

} // namespace nuvra_chat
