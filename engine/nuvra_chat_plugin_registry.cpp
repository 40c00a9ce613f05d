/*
 * Runs a plug-in's register function with a registrar that lends it the shared ChannelRegistry.
 * The registrar is a local of registerPlugin, so the function must not keep a reference to it.
 */
#include "nuvra_chat_plugin_registry.h"

#include "nuvra_chat_method_channel.h"

namespace nuvra_chat::engine {

PluginRegistrar::PluginRegistrar(QString pluginName, ChannelRegistry &channels)
    : m_name(std::move(pluginName)), m_channels(channels)
{
}

PluginRegistry &PluginRegistry::instance()
{
    static PluginRegistry registry;
    return registry;
}

bool PluginRegistry::registerPlugin(const QString &name, const PluginRegisterFunction &registerWith)
{
    if (m_names.contains(name))
        return false;
    // Recorded before the function runs, so registering the same name from inside it returns
    // false.
    m_names.append(name);
    PluginRegistrar registrar(name, ChannelRegistry::instance());
    if (registerWith)
        registerWith(registrar);
    return true;
}

bool PluginRegistry::hasPlugin(const QString &name) const { return m_names.contains(name); }

QStringList PluginRegistry::pluginNames() const { return m_names; }

} // namespace nuvra_chat::engine
