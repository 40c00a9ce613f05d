#pragma once

#include "core/nuvra_chat_json.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

namespace nuvra_chat
{

// The signed-in user of the hosted backend.
struct NuvraChatBackendUser {
    QString id;
    QString email;

    // The backend's user object; missing members read as empty texts.
    static NuvraChatBackendUser fromJson(const Json &json);

    bool operator==(const NuvraChatBackendUser &) const = default;
};

// A signed-in session: the short-lived access token that every call carries,
// the refresh token that renews it, and when the access token expires.
struct NuvraChatBackendSession {
    QString accessToken;
    QString refreshToken;
    QDateTime expiresAt; // UTC
    NuvraChatBackendUser user;

    bool operator==(const NuvraChatBackendSession &) const = default;
};

namespace detail
{

// The session as it is kept in the keychain, tied to the backend it belongs
// to: a session of another backend (the app was rebuilt for another project)
// reads as none.
QByteArray encodeStoredSession(const NuvraChatBackendSession &session, const QString &backendUrl);
std::optional<NuvraChatBackendSession> decodeStoredSession(const QByteArray &data, const QString &backendUrl);

} // namespace detail

// Where the session survives restarts. Only the system keychain holds it in
// the app; there is no file or preferences fallback, because the refresh
// token is as good as the user's password for the cloud account.
class NuvraChatBackendSessionStore
{
public:
    struct Read {
        enum class Status { Found, NotFound, Unavailable };
        Status status = Status::Unavailable;
        QByteArray data; // only with Found
    };

    virtual ~NuvraChatBackendSessionStore() = default;
    virtual QCoro::Task<Read> read() = 0;
    // False when the keychain could not keep it.
    virtual QCoro::Task<bool> write(QByteArray data) = 0;
    // True when no item is left behind (also when there was none).
    virtual QCoro::Task<bool> remove() = 0;
};

// The Secret Service keychain (gnome-keyring, KWallet) through QtKeychain,
// never with its plaintext fallback: service "com.nuvrad.chat.cloud-session",
// account "default".
std::shared_ptr<NuvraChatBackendSessionStore> makeSystemBackendSessionStore();

// A store in memory, for tests and for processes that must not keep a session.
class NuvraChatMemoryBackendSessionStore : public NuvraChatBackendSessionStore
{
public:
    QCoro::Task<Read> read() override;
    QCoro::Task<bool> write(QByteArray data) override;
    QCoro::Task<bool> remove() override;

    std::optional<QByteArray> item;
    bool unavailable = false; // behaves like a machine without a keychain
    int writes = 0;
};

} // namespace nuvra_chat
