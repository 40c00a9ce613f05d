/*
 * Reads the account reply into typed values and settles which link state the app goes by.
 * NuvraChatAccountState::fromJson() parses the reported snapshot first, then lets
 * detail::effectiveAuthSnapshot() replace it when the account record shows a working link that the
 * report lags behind. The state questions compare the resulting text exactly.
 */
#include "nuvra_chat_account_state.h"

#include "core/nuvra_chat_strings.h"

namespace nuvra_chat
{

namespace detail
{

bool canUseConnectedAccountFallback(const QString &state)
{
    return state == QLatin1String("idle") || state == QLatin1String("starting") || state == QLatin1String("pairing") ||
           state == QLatin1String("qr_waiting");
}

NuvraChatAuthSnapshot effectiveAuthSnapshot(const NuvraChatAuthSnapshot &reported, const Json &account)
{
    // A wrongly typed "auth_state" fails the reading rather than being
    // guessed at, whatever the reported state.
    const QString accountState = trimWs(readString(account, "auth_state"));
    if (!canUseConnectedAccountFallback(trimWs(reported.state)))
        return reported;
    if (accountState != QLatin1String("connected") && accountState != QLatin1String("syncing"))
        return reported;
    if (!lenientBool(member(account, "can_send"), false))
        return reported;
    // Built afresh, so the QR code, the reason and the rescan flag of the old report are dropped.
    // A reported "qr_waiting" with a code, and an account in "syncing" that can send, give state
    // "syncing", canSend true and no code.
    NuvraChatAuthSnapshot effective;
    effective.state = accountState;
    effective.canSend = true;
    return effective;
}

} // namespace detail

NuvraChatAuthSnapshot NuvraChatAuthSnapshot::fromJson(const Json &json)
{
    requireJsonObject(json, "auth snapshot");
    NuvraChatAuthSnapshot snapshot;
    // The struct's own default, "idle", is the fallback for the state.
    snapshot.state = readString(json, "state", snapshot.state);
    snapshot.canSend = readBool(json, "can_send", false);
    snapshot.requiresRescan = readBool(json, "requires_rescan", false);
    snapshot.preserveNuvraChatData = readBool(json, "preserve_nuvra_chat_data", true);
    snapshot.qrCode = readString(json, "qr_code");
    snapshot.reason = readString(json, "reason");
    return snapshot;
}

bool NuvraChatAuthSnapshot::isConnected() const
{
    return state == QLatin1String("connected") || state == QLatin1String("syncing");
}

bool NuvraChatAuthSnapshot::isBusy() const
{
    return state == QLatin1String("starting") || state == QLatin1String("pairing");
}

bool NuvraChatAuthSnapshot::canAutoStartSignIn() const
{
    return state == QLatin1String("idle");
}

NuvraChatAccountState NuvraChatAccountState::fromJson(const Json &json)
{
    requireJsonObject(json, "account state");
    NuvraChatAccountState result;
    const Json &account = member(json, "account");
    if (account.is_object())
        result.account = account;
    const Json &auth = member(json, "auth");
    // Without an auth object the default "idle" snapshot is used, and as a pre-link state it can
    // still give way to a connected account.
    const NuvraChatAuthSnapshot reported =
        auth.is_object() ? NuvraChatAuthSnapshot::fromJson(auth) : NuvraChatAuthSnapshot{};
    result.authSnapshot = detail::effectiveAuthSnapshot(reported, result.account);
    const Json &ownJids = member(json, "own_jids");
    if (ownJids.is_array()) {
        for (const Json &item : ownJids) {
            // Entries of other types and blank ones are skipped, while order and duplicates stay:
            // ["a ", 5, " "] gives just "a".
            if (!item.is_string())
                continue;
            const QString jid = trimWs(toQString(item.get_ref<const std::string &>()));
            if (!jid.isEmpty())
                result.ownJids.append(jid);
        }
    }
    result.deviceId = trimWs(readString(json, "device_id"));
    return result;
}

} // namespace nuvra_chat
