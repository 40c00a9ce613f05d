/*
 * Turns a signed-in session into JSON bytes and back, and keeps such bytes either in the system
 * keychain or in memory. The stores treat the bytes as opaque: a caller encodes before writing and
 * decodes after reading, and must pass the same backend address to both steps. Both stores report
 * reads with the same three states, so "nothing kept" stays distinct from "the keychain could not
 * answer".
 */
#include "nuvra_chat_backend_session.h"

#include "core/nuvra_chat_time.h"

#include <QCoro/QCoroSignal>
#include <qt6keychain/keychain.h>

namespace nuvra_chat
{

NuvraChatBackendUser NuvraChatBackendUser::fromJson(const Json &json)
{
    return {lenientString(member(json, "id")), lenientString(member(json, "email"))};
}

namespace detail
{

QByteArray encodeStoredSession(const NuvraChatBackendSession &session, const QString &backendUrl)
{
    Json json = Json::object();
    json["backend"] = toStd(backendUrl);
    json["access_token"] = toStd(session.accessToken);
    json["refresh_token"] = toStd(session.refreshToken);
    json["expires_at"] = toUnixSeconds(session.expiresAt);
    json["user"] = Json{{"id", toStd(session.user.id)}, {"email", toStd(session.user.email)}};
    return QByteArray::fromStdString(json.dump());
}

// The backend is compared as exact text, so even an added trailing slash makes a stored session
// read as none.
std::optional<NuvraChatBackendSession> decodeStoredSession(const QByteArray &data, const QString &backendUrl)
{
    const auto json = tryParseJson(QString::fromUtf8(data));
    if (!json || !json->is_object() || lenientString(member(*json, "backend")) != backendUrl)
        return std::nullopt;
    NuvraChatBackendSession session;
    session.accessToken = lenientString(member(*json, "access_token"));
    session.refreshToken = lenientString(member(*json, "refresh_token"));
    const auto expiresAt = lenientInt(member(*json, "expires_at"));
    // A missing or unreadable expiry becomes 0, which is 1970-01-01 UTC: the session is still
    // returned, but as one whose access token has long expired.
    session.expiresAt = fromUnixSecondsUtc(expiresAt.value_or(0));
    session.user = NuvraChatBackendUser::fromJson(member(*json, "user"));
    // Both tokens are required, while an empty user id or email does not reject the session.
    if (session.accessToken.isEmpty() || session.refreshToken.isEmpty())
        return std::nullopt;
    return session;
}

} // namespace detail

namespace
{

const QString kKeychainService = QStringLiteral("com.nuvrad.chat.cloud-session");
const QString kKeychainAccount = QStringLiteral("default");

template <typename JobType> void prepare(JobType &job)
{
    // The jobs are local variables of the coroutines below. With auto-delete on, QtKeychain would
    // also delete them after they finish, and their results are still read then.
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(kKeychainAccount);
}

class SystemSessionStore final : public NuvraChatBackendSessionStore
{
public:
    QCoro::Task<Read> read() override
    {
        QKeychain::ReadPasswordJob job(kKeychainService);
        prepare(job);
        job.start();
        // The job only begins its work from the event loop, so this wait is connected before the
        // signal can fire.
        co_await qCoro(&job, &QKeychain::Job::finished);
        switch (job.error()) {
        case QKeychain::NoError:
            co_return Read{Read::Status::Found, job.binaryData()};
        case QKeychain::EntryNotFound:
            co_return Read{Read::Status::NotFound, {}};
        // Any other error, such as a locked keychain or denied access, must not read as NotFound,
        // or a caller could take a kept session for a missing one.
        default:
            co_return Read{Read::Status::Unavailable, {}};
        }
    }

    QCoro::Task<bool> write(QByteArray data) override
    {
        QKeychain::WritePasswordJob job(kKeychainService);
        prepare(job);
        job.setBinaryData(data);
        job.start();
        co_await qCoro(&job, &QKeychain::Job::finished);
        co_return job.error() == QKeychain::NoError;
    }

    QCoro::Task<bool> remove() override
    {
        QKeychain::DeletePasswordJob job(kKeychainService);
        prepare(job);
        job.start();
        co_await qCoro(&job, &QKeychain::Job::finished);
        co_return job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound;
    }
};

} // namespace

std::shared_ptr<NuvraChatBackendSessionStore> makeSystemBackendSessionStore()
{
    return std::make_shared<SystemSessionStore>();
}

QCoro::Task<NuvraChatBackendSessionStore::Read> NuvraChatMemoryBackendSessionStore::read()
{
    if (unavailable)
        co_return Read{Read::Status::Unavailable, {}};
    if (item)
        co_return Read{Read::Status::Found, *item};
    co_return Read{Read::Status::NotFound, {}};
}

QCoro::Task<bool> NuvraChatMemoryBackendSessionStore::write(QByteArray data)
{
    if (unavailable)
        co_return false;
    // Counts accepted writes only; a refused write returns before this, and remove() leaves the
    // count alone.
    ++writes;
    item = std::move(data);
    co_return true;
}

QCoro::Task<bool> NuvraChatMemoryBackendSessionStore::remove()
{
    if (unavailable)
        co_return false;
    item.reset();
    co_return true;
}

} // namespace nuvra_chat
