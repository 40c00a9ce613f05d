/*
 * Answers resolveCacheMasterKey with the cache key in Base64. handle unpacks the arguments and
 * either starts resolve or queues it behind the running call; resolve awaits resolveKey, which
 * returns the stored key or passes a new one to writeKey. Failures below resolve are thrown and
 * turned into a single error reply there. The busy flag and waiting list serialise calls within
 * this plug-in object, while the backend's add settles races with other processes.
 */
#include "nuvra_chat_native_secrets_plugin.h"

#include "nuvra_chat_method_channel.h"
#include "nuvra_chat_plugin_registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <openssl/rand.h>

namespace nuvra_chat::native_secrets
{

namespace
{

constexpr qsizetype keyLength = 32;

// Every failure, whatever its cause, reaches the caller as this one reply.
struct SecureKeyFailed {
};

// "existingOnly": true asks only for a key the keychain holds already: a
// missing item is a failure, and nothing is created or adopted.
bool existingOnlyArgument(const QVariant &arguments)
{
    if (arguments.typeId() != QMetaType::QVariantMap)
        return false;
    // Only a real bool counts: a missing value, the number 1 or the string "true" all read as
    // false.
    const QVariant value = arguments.toMap().value(QStringLiteral("existingOnly"));
    return value.typeId() == QMetaType::Bool && value.toBool();
}

std::optional<QString> legacyKeyArgument(const QVariant &arguments)
{
    if (arguments.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariant value = arguments.toMap().value(QStringLiteral("legacyKey"));
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

QByteArray randomKey()
{
    // The bytes are indeterminate until RAND_bytes reports 1, so any other result throws before
    // the key can be used.
    QByteArray key(keyLength, Qt::Uninitialized);
    // The kernel's CSPRNG through OpenSSL; there is no weaker fallback.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(key.data()), int(key.size())) != 1)
        throw SecureKeyFailed{};
    return key;
}

} // namespace

// Calls run one at a time even though each waits on the keychain: a second
// call must see the item the first one created.
struct NuvraChatNativeSecretsPlugin::Queue {
    std::shared_ptr<bool> busy = std::make_shared<bool>(false);
    // Served first in, first out; each entry carries its own arguments and reply.
    QList<std::function<void()>> waiting;
};

NuvraChatNativeSecretsPlugin::NuvraChatNativeSecretsPlugin(std::unique_ptr<KeychainBackend> store, QObject *parent)
    : QObject(parent), m_store(std::move(store)), m_queue(std::make_unique<Queue>())
{
}

NuvraChatNativeSecretsPlugin::~NuvraChatNativeSecretsPlugin() = default;

void NuvraChatNativeSecretsPlugin::registerWith(engine::PluginRegistrar &registrar)
{
    // Parented to the application object, which therefore has to exist by now; the handler below
    // holds only a raw pointer to the plug-in.
    auto *plugin = new NuvraChatNativeSecretsPlugin(makeSystemKeychainBackend(defaultKeychainLockPath()),
                                                    QCoreApplication::instance());
    registrar.channels().setHandler(
        QString::fromLatin1(channelName),
        [plugin](const engine::MethodCall &call, const engine::MethodResult &result) { plugin->handle(call, result); });
}

void NuvraChatNativeSecretsPlugin::handle(const engine::MethodCall &call, const engine::MethodResult &result)
{
    if (call.method != QLatin1String("resolveCacheMasterKey")) {
        result.notImplemented();
        return;
    }
    // Both arguments are copied out before queueing, because a waiting call runs after the
    // reference to `call` may have ended.
    auto legacy = legacyKeyArgument(call.arguments);
    const bool existingOnly = existingOnlyArgument(call.arguments);
    if (*m_queue->busy) {
        m_queue->waiting.append([this, legacy, existingOnly, result] { resolve(legacy, existingOnly, result); });
        return;
    }
    resolve(legacy, existingOnly, result);
}

// The parameters are taken by value because the coroutine goes on after handle has returned.
QCoro::Task<> NuvraChatNativeSecretsPlugin::resolve(std::optional<QString> legacyKey, bool existingOnly,
                                                    engine::MethodResult result)
{
    *m_queue->busy = true;
    try {
        const QByteArray key = co_await resolveKey(std::move(legacyKey), existingOnly);
        // 32 bytes become 44 Base64 characters, the last one being padding.
        result.success(QString::fromLatin1(key.toBase64()));
    } catch (...) {
        result.error(QStringLiteral("secure_key_failed"),
                     QStringLiteral("Could not resolve Nuvra Chat secure cache key."));
    }
    *m_queue->busy = false;
    // The reply goes out while busy is still set, so a call made from within it joins the queue.
    // One entry is started here, and its own resolve starts the next.
    if (!m_queue->waiting.isEmpty())
        m_queue->waiting.takeFirst()();
}

QCoro::Task<QByteArray> NuvraChatNativeSecretsPlugin::resolveKey(std::optional<QString> legacyKey, bool existingOnly)
{
    const QString svc = QString::fromLatin1(service);
    const QString acct = QString::fromLatin1(account);
    const KeychainRead read = co_await m_store->read(svc, acct);
    if (read.status == KeychainRead::Status::Found) {
        // A stored item of the wrong size is an error and is left in place; replacing it would
        // change the key for everyone who reads it.
        if (read.data.size() != keyLength)
            throw SecureKeyFailed{};
        co_return read.data;
    }
    // Only a definite NotFound goes on to create a key. After a failed read, an existing key may
    // still be there.
    if (read.status == KeychainRead::Status::Failed || existingOnly)
        throw SecureKeyFailed{};

    QByteArray key;
    // A legacy key that is missing, empty or only whitespace leads to a random key. One that is
    // present but malformed fails instead, so a fresh key does not silently take its place.
    const QString legacy = legacyKey ? legacyKey->trimmed() : QString();
    if (!legacy.isEmpty()) {
        auto decoded = QByteArray::fromBase64Encoding(legacy.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        // toLatin1 turns characters outside Latin-1 into '?', which the strict decoder refuses.
        if (!decoded || decoded.decoded.size() != keyLength)
            throw SecureKeyFailed{};
        key = decoded.decoded;
    } else {
        key = randomKey();
    }
    co_return co_await writeKey(key);
}

QCoro::Task<QByteArray> NuvraChatNativeSecretsPlugin::writeKey(QByteArray key)
{
    if (key.size() != keyLength)
        throw SecureKeyFailed{};
    const QString svc = QString::fromLatin1(service);
    const QString acct = QString::fromLatin1(account);
    switch (co_await m_store->add(svc, acct, key)) {
    case KeychainAdd::Added:
        co_return key;
    case KeychainAdd::Duplicate: {
        // Another writer won the race: its key is the one every caller must get.
        const KeychainRead again = co_await m_store->read(svc, acct);
        // There is no second attempt: if the item has vanished again or has another size, the call
        // fails and the key offered here is dropped.
        if (again.status == KeychainRead::Status::Found && again.data.size() == keyLength)
            co_return again.data;
        throw SecureKeyFailed{};
    }
    case KeychainAdd::Failed:
        break;
    }
    throw SecureKeyFailed{};
}

// Processes exclude each other only if they arrive at the same path, so it depends on nothing but
// the user's standard folders. The cache folder serves when no runtime folder is known.
QString defaultKeychainLockPath()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return QDir(base).filePath(QStringLiteral("nuvra_chat-cache-master-key.lock"));
}

} // namespace nuvra_chat::native_secrets
