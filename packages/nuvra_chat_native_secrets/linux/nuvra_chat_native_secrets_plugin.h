#pragma once

namespace nuvra_chat::engine {
class PluginRegistrar;
}

namespace nuvra_chat::native_secrets {

// Registers the plug-in's channel handlers with the engine.
void registerNativeSecretsPlugin(engine::PluginRegistrar &registrar);

} // namespace nuvra_chat::native_secrets
