#include "nuvra_chat_keychain_store.h"

#include <QCoro/QCoroSignal>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QTimer>
#include <qt6keychain/keychain.h>

namespace nuvra_chat::native_secrets
{

namespace
{

QCoro::Task<> pause(int milliseconds)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(milliseconds);
    co_await qCoro(&timer, &QTimer::timeout);
}

class SystemKeychainBackend final : public KeychainBackend
{
public:
    explicit SystemKeychainBackend(QString lockFilePath) : m_lockFilePath(std::move(lockFilePath)) {}

    QCoro::Task<KeychainRead> read(QString service, QString account) override
    {
        co_return co_await readItem(service, account);
    }

    QCoro::Task<KeychainAdd> add(QString service, QString account, QByteArray data) override
    {
        QDir().mkpath(QFileInfo(m_lockFilePath).absolutePath());
        QLockFile lock(m_lockFilePath);
        // A lock file older than 30 seconds counts as stale, so one left behind does not block
        // later adds for good.
        lock.setStaleLockTime(30'000);
        // Wait for another process's read-check-write without blocking the
        // event loop; give up after a while rather than hang the start-up.
        QDeadlineTimer deadline(10'000);
        // tryLock(0) returns at once and the wait happens in pause. At 50 ms a round, the
        // 10-second deadline allows about 200 tries; a permission error ends the loop early, since
        // waiting cannot cure it.
        while (!lock.tryLock(0)) {
            if (deadline.hasExpired() || lock.error() == QLockFile::PermissionError)
                co_return KeychainAdd::Failed;
            co_await pause(50);
        }
        // The lock lives in the coroutine frame, so it stays held across these waits and is
        // released on each return below.
        const KeychainRead existing = co_await readItem(service, account);
        if (existing.status == KeychainRead::Status::Found)
            co_return KeychainAdd::Duplicate;
        // A failed read does not prove the item is absent, and writing now could overwrite an
        // existing key.
        if (existing.status == KeychainRead::Status::Failed)
            co_return KeychainAdd::Failed;

        QKeychain::WritePasswordJob job(service);
        // The job is a local of the coroutine; with auto-delete on, QtKeychain would delete it
        // itself after it finishes.
        job.setAutoDelete(false);
        job.setInsecureFallback(false);
        job.setKey(account);
        job.setBinaryData(data);
        job.start();
        co_await qCoro(&job, &QKeychain::Job::finished);
        co_return job.error() == QKeychain::NoError ? KeychainAdd::Added : KeychainAdd::Failed;
    }

private:
    static QCoro::Task<KeychainRead> readItem(const QString &service, const QString &account)
    {
        QKeychain::ReadPasswordJob job(service);
        job.setAutoDelete(false);
        job.setInsecureFallback(false);
        job.setKey(account);
        job.start();
        co_await qCoro(&job, &QKeychain::Job::finished);
        switch (job.error()) {
        case QKeychain::NoError:
            co_return KeychainRead{KeychainRead::Status::Found, job.binaryData()};
        case QKeychain::EntryNotFound:
            co_return KeychainRead{KeychainRead::Status::NotFound, {}};
        // Errors such as a locked or unreachable keychain must stay distinct from NotFound, which
        // lets add write.
        default:
            co_return KeychainRead{KeychainRead::Status::Failed, {}};
        }
    }

    QString m_lockFilePath;
};

} // namespace

std::unique_ptr<KeychainBackend> makeSystemKeychainBackend(const QString &lockFilePath)
{
    return std::make_unique<SystemKeychainBackend>(lockFilePath);
}

QCoro::Task<KeychainRead> MemoryKeychainBackend::read(QString, QString)
{
    if (failReads)
        co_return KeychainRead{KeychainRead::Status::Failed, {}};
    if (item)
        co_return KeychainRead{KeychainRead::Status::Found, *item};
    co_return KeychainRead{KeychainRead::Status::NotFound, {}};
}

QCoro::Task<KeychainAdd> MemoryKeychainBackend::add(QString, QString, QByteArray data)
{
    ++addCalls;
    // The racing item lands once, before the failure switches are looked at. With item empty and
    // racingItem holding A, this add returns Duplicate (unless failAdds is set) and the next read
    // finds A.
    if (racingItem) {
        item = std::exchange(racingItem, std::nullopt);
    }
    if (failAdds)
        co_return KeychainAdd::Failed;
    if (phantomDuplicate)
        co_return KeychainAdd::Duplicate;
    if (item)
        co_return KeychainAdd::Duplicate;
    item = data;
    co_return KeychainAdd::Added;
}

} // namespace nuvra_chat::native_secrets
