#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace nuvra_chat::native_secrets
{

// The outcome of reading or adding the one keychain item.
struct KeychainRead {
    enum class Status { Found, NotFound, Failed };
    Status status = Status::Failed;
    QByteArray data; // only with Found
};

enum class KeychainAdd { Added, Duplicate, Failed };

// A generic-password store holding at most one item per service and account.
// It keeps no key in memory: every call asks the keychain anew.
class KeychainBackend
{
public:
    virtual ~KeychainBackend() = default;
    virtual QCoro::Task<KeychainRead> read(QString service, QString account) = 0;
    // Adds the item only when none exists; Duplicate when one does.
    virtual QCoro::Task<KeychainAdd> add(QString service, QString account, QByteArray data) = 0;
};

// The Secret Service keychain (gnome-keyring, KWallet) through QtKeychain,
// never with its plaintext fallback. QtKeychain can only overwrite, so the
// add-if-absent step runs under a lock file shared by every process of the
// user, with a read before the write.
std::unique_ptr<KeychainBackend> makeSystemKeychainBackend(const QString &lockFilePath);

// An in-memory keychain for tests; state can be shaped directly.
class MemoryKeychainBackend : public KeychainBackend
{
public:
    QCoro::Task<KeychainRead> read(QString service, QString account) override;
    QCoro::Task<KeychainAdd> add(QString service, QString account, QByteArray data) override;

    std::optional<QByteArray> item;
    bool failReads = false;
    bool failAdds = false;
    // Simulates another process that adds this item between our read and our add.
    std::optional<QByteArray> racingItem;
    // Reports a duplicate although no item is there (an item deleted again at once).
    bool phantomDuplicate = false;
    int addCalls = 0;
};

} // namespace nuvra_chat::native_secrets
