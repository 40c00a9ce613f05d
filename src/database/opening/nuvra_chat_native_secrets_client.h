#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <optional>

namespace nuvra_chat
{

// The app's side of the secure-key plug-in's channel.
class NuvraChatNativeSecrets
{
public:
    // Asks the plug-in for the 32-byte master key, offering a legacy key for
    // adoption. With existingOnly the plug-in only reads the key it keeps:
    // it creates and adopts none, and fails without one. Throws the
    // channel's errors, FormatError for a reply that is not base64, and
    // StateError for one that is not 32 bytes.
    static QCoro::Task<QByteArray> resolveCacheMasterKey(std::optional<QByteArray> legacyKey,
                                                         bool existingOnly = false);
};

} // namespace nuvra_chat
