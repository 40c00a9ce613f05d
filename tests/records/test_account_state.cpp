/*
 * Pins how an account state reply turns into an auth snapshot, an account object, a list of own
 * ids and a device id. The snapshot reader on its own is strict about value kinds, while the
 * reader for the whole reply drops some unusable parts and may replace a stale auth snapshot with
 * one built from the account row. The tests go from the snapshot alone to the merged reply, and
 * then to two helpers by themselves. They share no state, so they can run in any order.
 */
#include "auth/nuvra_chat_account_state.h"
#include "core/nuvra_chat_exceptions.h"
#include "support/nuvra_chat_test_json.h"

#include <gtest/gtest.h>

using namespace nuvra_chat;
using nuvra_chat::testing::json;

TEST(AccountState, SnapshotReadsStrictlyWithDefaults)
{
    const NuvraChatAuthSnapshot defaults = NuvraChatAuthSnapshot::fromJson(json("{}"));
    EXPECT_EQ(defaults, NuvraChatAuthSnapshot{});
    EXPECT_EQ(defaults.state, QStringLiteral("idle"));
    EXPECT_TRUE(defaults.preserveNuvraChatData);
    // An explicit null counts as absent, so the preserve flag still comes out true instead of
    // turning false.
    EXPECT_EQ(NuvraChatAuthSnapshot::fromJson(json(R"({"state":null,"preserve_nuvra_chat_data":null})")), defaults);

    // The padded state and QR code must come back with their spaces, because the snapshot reader
    // does not trim.
    const auto snapshot = NuvraChatAuthSnapshot::fromJson(json(R"({"state":" pairing ","can_send":true,
        "requires_rescan":true,"preserve_nuvra_chat_data":false,"qr_code":" 2@abc ","reason":"r"})"));
    EXPECT_EQ(snapshot, (NuvraChatAuthSnapshot{QStringLiteral(" pairing "), true, true, false,
                                               QStringLiteral(" 2@abc "), QStringLiteral("r")}));

    // Each row breaks a single field, so a throw points at that field. Neither 1 nor the text
    // "true" passes for a boolean here.
    for (const char *row : {R"({"state":1})", R"({"can_send":"true"})", R"({"requires_rescan":1})",
                            R"({"preserve_nuvra_chat_data":"no"})", R"({"qr_code":[]})", R"({"reason":{}})"})
        EXPECT_THROW(NuvraChatAuthSnapshot::fromJson(json(row)), JsonTypeError) << row;
}

TEST(AccountState, SnapshotGroupsCompareTheStoredState)
{
    // The groups match the exact stored text. " connected" and "Idle" fall into no group, as does
    // a state the client does not know, so such a state never starts a sign-in by itself.
    const struct {
        const char *state;
        bool connected, busy, autoStart;
    } cases[] = {
        {"idle", false, false, true},           {"starting", false, true, false},    {"pairing", false, true, false},
        {"qr_waiting", false, false, false},    {"connected", true, false, false},   {"syncing", true, false, false},
        {"logged_out", false, false, false},    {" connected", false, false, false}, {"Idle", false, false, false},
        {"something_new", false, false, false},
    };
    for (const auto &c : cases) {
        NuvraChatAuthSnapshot snapshot;
        snapshot.state = QString::fromUtf8(c.state);
        EXPECT_EQ(snapshot.isConnected(), c.connected) << c.state;
        EXPECT_EQ(snapshot.isBusy(), c.busy) << c.state;
        EXPECT_EQ(snapshot.canAutoStartSignIn(), c.autoStart) << c.state;
    }
}

// The account row wins only when its trimmed state is connected or syncing, its send flag reads as
// true and the auth state is still a pre-link one. In the first row "  connected " with "TRUE"
// replaces qr_waiting and clears the code; with can_send 0 the QR snapshot stays. A logged_out
// state is kept even though the account claims to be connected.
TEST(AccountState, ConnectedAccountRepairsAStalePreLinkState)
{
    const struct {
        const char *reply;
        const char *state;
        bool canSend;
        const char *qrCode;
    } cases[] = {
        {R"({"auth":{"state":"qr_waiting","qr_code":"QR","reason":"r","requires_rescan":true,
             "preserve_nuvra_chat_data":false},
            "account":{"auth_state":"  connected ","can_send":"TRUE"}})",
         "connected", true, ""},
        {R"({"auth":{"state":"qr_waiting","qr_code":"QR"},"account":{"auth_state":"connected","can_send":0}})",
         "qr_waiting", false, "QR"},
        {R"({"auth":{"state":"logged_out"},"account":{"auth_state":"connected","can_send":true}})", "logged_out", false,
         ""},
        {R"({"account":{"auth_state":"syncing","can_send":1}})", "syncing", true, ""},
        {R"({"auth":{"state":" pairing "},"account":{"auth_state":"connected","can_send":" 1 "}})", "connected", true,
         ""},
        {R"({"auth":{"state":"starting"},"account":{"auth_state":"pairing","can_send":true}})", "starting", false, ""},
        {R"({"auth":{"state":"idle"},"account":{"can_send":true}})", "idle", false, ""},
        {R"({"auth":"connected","account":"x"})", "idle", false, ""},
        {R"({})", "idle", false, ""},
    };
    for (const auto &c : cases) {
        const auto state = NuvraChatAccountState::fromJson(json(c.reply));
        EXPECT_EQ(state.authSnapshot.state, QString::fromUtf8(c.state)) << c.reply;
        EXPECT_EQ(state.authSnapshot.canSend, c.canSend) << c.reply;
        EXPECT_EQ(state.authSnapshot.qrCode, QString::fromUtf8(c.qrCode)) << c.reply;
        // No auth part in the table reports can_send, so a true value here marks a repaired
        // snapshot. The first row sends the opposite of all three values checked below, which
        // would show up if they were carried over.
        if (state.authSnapshot.canSend) {
            // The repaired snapshot is a fresh one, not the reported one patched.
            EXPECT_FALSE(state.authSnapshot.requiresRescan);
            EXPECT_TRUE(state.authSnapshot.preserveNuvraChatData);
            EXPECT_TRUE(state.authSnapshot.reason.isEmpty());
        }
    }
}

TEST(AccountState, AccountOwnIdsAndDeviceId)
{
    const auto state = NuvraChatAccountState::fromJson(json(R"({"account":{"push_name":"Me","auth_state":"idle"},
        "own_jids":["  49123@s.whatsapp.net ","",5,"   ","777@lid",null],"device_id":"  dev-1 "})"));
    EXPECT_EQ(state.account, json(R"({"push_name":"Me","auth_state":"idle"})"));
    // Ids are trimmed, and blank or non-text entries are skipped without failing the reply.
    EXPECT_EQ(state.ownJids, (QStringList{QStringLiteral("49123@s.whatsapp.net"), QStringLiteral("777@lid")}));
    EXPECT_EQ(state.deviceId, QStringLiteral("dev-1"));

    // An account that is not an object becomes an empty object, and an id list that is not an
    // array becomes an empty list.
    const auto bare = NuvraChatAccountState::fromJson(json(R"({"account":[1],"own_jids":"a@b"})"));
    EXPECT_EQ(bare.account, Json::object());
    EXPECT_TRUE(bare.ownJids.isEmpty());
    EXPECT_TRUE(bare.deviceId.isEmpty());

    // Leniency stops at these fields. The account's auth_state must be text even when logged_out
    // already rules out the repair, and can_send is strict under auth though loose under account.
    for (const char *row :
         {R"({"device_id":5})", R"({"account":{"auth_state":true}})",
          R"({"auth":{"state":"logged_out"},"account":{"auth_state":1}})", R"({"auth":{"can_send":1}})"})
        EXPECT_THROW(NuvraChatAccountState::fromJson(json(row)), JsonTypeError) << row;
}

TEST(AccountState, HelperRules)
{
    for (const char *state : {"idle", "starting", "pairing", "qr_waiting"})
        EXPECT_TRUE(detail::canUseConnectedAccountFallback(QString::fromUtf8(state))) << state;
    // The helper does not trim, so " idle" is refused. The reply with " pairing " above is still
    // repaired, which means its state is trimmed before this check.
    for (const char *state : {"connected", "syncing", "logged_out", " idle", ""})
        EXPECT_FALSE(detail::canUseConnectedAccountFallback(QString::fromUtf8(state))) << state;

    // Non-zero numbers count as true, even -1 and 2.5, while text must be "1" or "true" after
    // trimming and ignoring case. The fallback passed is false, so these rows cannot tell a value
    // read as false from one that was unreadable.
    const struct {
        const char *value;
        bool expected;
    } cases[] = {
        {"2.5", true},    {"-1", true},    {"0", false},  {"\"yes\"", false}, {"\" 1 \"", true}, {"\"True\"", true},
        {"\"0\"", false}, {"null", false}, {"{}", false}, {"[true]", false},  {"true", true},    {"false", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lenientBool(json(c.value), false), c.expected) << c.value;
}
