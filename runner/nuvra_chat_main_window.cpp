#include "nuvra_chat_main_window.h"

#include "app/nuvra_chat_app_entry.h"
#include "nuvra_chat_method_channel.h"
#include "nuvra_chat_native_secrets_plugin.h"
#include "nuvra_chat_plugin_registry.h"
#include "nuvra_chat_runtime_channels.h"

namespace nuvra_chat::runner
{

MainWindow::MainWindow(std::shared_ptr<RuntimeDeepLinkLauncher> launcher, QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("nuvra_chat-main-window"));
    setWindowTitle(QStringLiteral("Nuvra Chat"));
    resize(1280, 800);
    setMinimumSize(480, 480);
    // The channels exist before the app library starts: its first call may
    // come while its root widget is being built.
    // The other plug-in kinds are served by the app library's own services.
    engine::PluginRegistry::instance().registerPlugin(
        QString::fromLatin1(native_secrets::NuvraChatNativeSecretsPlugin::pluginName),
        &native_secrets::NuvraChatNativeSecretsPlugin::registerWith);
    registerRuntimeChannels(engine::ChannelRegistry::instance(), std::move(launcher));
    setCentralWidget(createNuvraChatRootWidget(this));
}

} // namespace nuvra_chat::runner
