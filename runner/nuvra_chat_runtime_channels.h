#pragma once

#include <memory>

namespace nuvra_chat::engine
{
class ChannelRegistry;
}

namespace nuvra_chat::runner
{

class RuntimeDeepLinkLauncher;

inline constexpr auto runtimeChannelName = "com.nuvrad.chat/runtime";
inline constexpr auto runtimeDeepLinkChannelName = "com.nuvrad.chat/runtime_deep_link";

// Installs the handlers of the runner's two channels: `resolveEndpoint` and
// `renewEndpoint` (a fresh token first; both answered from a background run,
// replied on the main thread), `launchedRuntimeStatus`, `endLaunchedRuntime`
// (kills the sidecars the runner launched, in the background), and
// `startRuntimeFromURL` (null at once, the link handled by the launcher).
void registerRuntimeChannels(engine::ChannelRegistry &channels, std::shared_ptr<RuntimeDeepLinkLauncher> launcher);

} // namespace nuvra_chat::runner
