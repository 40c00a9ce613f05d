#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace nuvra_chat::engine {

class ChannelRegistry;

// What a plug-in receives when it registers: access to the channel registry.
class PluginRegistrar {
public:
    PluginRegistrar(QString pluginName, ChannelRegistry &channels);
    const QString &pluginName() const { return m_name; }
    ChannelRegistry &channels() const { return m_channels; }

private:
    QString m_name;
    ChannelRegistry &m_channels;
};

using PluginRegisterFunction = std::function<void(PluginRegistrar &)>;

// The process-wide list of registered plug-ins, in registration order.
class PluginRegistry {
public:
    static PluginRegistry &instance();

    // Registers a plug-in once; a second registration under the same name is ignored.
    bool registerPlugin(const QString &name, const PluginRegisterFunction &registerWith);
    bool hasPlugin(const QString &name) const;
    QStringList pluginNames() const;

private:
    PluginRegistry() = default;
    QStringList m_names;
};

} // namespace nuvra_chat::engine
