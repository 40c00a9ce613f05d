#pragma once

#include "core/nuvra_chat_json.h"

#include <QString>
#include <QStringList>

namespace nuvra_chat
{

// The WhatsApp link as the sidecar's state machine reports it.
struct NuvraChatAuthSnapshot {
    QString state = QStringLiteral("idle");
    bool canSend = false;
    bool requiresRescan = false;
    bool preserveNuvraChatData = true;
    QString qrCode;
    QString reason;

    static NuvraChatAuthSnapshot fromJson(const Json &json);

    // The state is compared as stored, without trimming.
    bool isConnected() const;
    bool isBusy() const;
    bool canAutoStartSignIn() const;

    bool operator==(const NuvraChatAuthSnapshot &) const = default;
};

// "/account": the link state together with the account record, the user's
// own WhatsApp ids and the device id.
struct NuvraChatAccountState {
    // The effective snapshot: a stale pre-link state gives way to the
    // account's own connected state when the account can send.
    NuvraChatAuthSnapshot authSnapshot;
    // Kept whole for the readers of its members.
    Json account = Json::object();
    QStringList ownJids;
    QString deviceId;

    static NuvraChatAccountState fromJson(const Json &json);

    bool operator==(const NuvraChatAccountState &) const = default;
};

namespace detail
{

// The states that may lag behind an already linked account.
bool canUseConnectedAccountFallback(const QString &state);
NuvraChatAuthSnapshot effectiveAuthSnapshot(const NuvraChatAuthSnapshot &reported, const Json &account);

} // namespace detail

} // namespace nuvra_chat
