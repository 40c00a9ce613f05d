#include "nuvra_chat_native_secrets_plugin.h"

#include "nuvra_chat_plugin_registry.h"

namespace nuvra_chat::native_secrets {

void registerNativeSecretsPlugin(engine::PluginRegistrar &)
{
    // The keychain-backed handler arrives with the cache-opening work.
}

} // namespace nuvra_chat::native_secrets
