#pragma once

#include "nuvra_chat_keychain_store.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <memory>

namespace nuvra_chat::engine
{
class PluginRegistrar;
struct MethodCall;
class MethodResult;
} // namespace nuvra_chat::engine

namespace nuvra_chat::native_secrets
{

// Hands out the cache's 32-byte master key over "com.nuvrad.chat/native_secrets".
// The keychain item is the key's one lasting home: created on the first call
// (from an adopted legacy key or fresh random bytes), then only ever read. A
// call with "existingOnly" only reads: without the item it fails.
class NuvraChatNativeSecretsPlugin : public QObject
{
    Q_OBJECT
public:
    static constexpr auto channelName = "com.nuvrad.chat/native_secrets";
    static constexpr auto pluginName = "NuvraChatNativeSecretsPlugin";
    static constexpr auto service = "com.nuvrad.chat.cache-master-key";
    static constexpr auto account = "default";

    explicit NuvraChatNativeSecretsPlugin(std::unique_ptr<KeychainBackend> store, QObject *parent = nullptr);
    ~NuvraChatNativeSecretsPlugin() override;

    // Creates the plug-in on the system keychain and sets it as the channel's handler.
    static void registerWith(engine::PluginRegistrar &registrar);

    void handle(const engine::MethodCall &call, const engine::MethodResult &result);

private:
    QCoro::Task<> resolve(std::optional<QString> legacyKey, bool existingOnly, engine::MethodResult result);
    QCoro::Task<QByteArray> resolveKey(std::optional<QString> legacyKey, bool existingOnly);
    QCoro::Task<QByteArray> writeKey(QByteArray key);

    std::unique_ptr<KeychainBackend> m_store;
    struct Queue;
    std::unique_ptr<Queue> m_queue;
};

// The user-wide lock file that serialises creating the item across processes.
QString defaultKeychainLockPath();

} // namespace nuvra_chat::native_secrets
