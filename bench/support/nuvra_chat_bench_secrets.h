#pragma once

#include "nuvra_chat_keychain_store.h"
#include "nuvra_chat_method_channel.h"
#include "nuvra_chat_native_secrets_plugin.h"

#include <memory>

namespace nuvra_chat::bench
{

// The app's secure-key plug-in over a keychain that holds a fixed master
// key, so that the process filling a cache and every process it times reach
// one cache. Keep the plug-in alive while the channel is used.
inline std::unique_ptr<native_secrets::NuvraChatNativeSecretsPlugin> installFixedKeySecrets()
{
    auto keychain = std::make_unique<native_secrets::MemoryKeychainBackend>();
    keychain->item = QByteArray(32, '\x5a');
    auto plugin = std::make_unique<native_secrets::NuvraChatNativeSecretsPlugin>(std::move(keychain));
    auto *handler = plugin.get();
    engine::ChannelRegistry::instance().setHandler(
        QStringLiteral("com.nuvrad.chat/native_secrets"),
        [handler](const engine::MethodCall &call, const engine::MethodResult &result) {
            handler->handle(call, result);
        });
    return plugin;
}

} // namespace nuvra_chat::bench
