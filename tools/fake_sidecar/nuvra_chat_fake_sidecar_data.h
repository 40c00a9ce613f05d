#pragma once

#include "core/nuvra_chat_json.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>

namespace nuvra_chat::fake_sidecar
{

// A media file the fake serves under /media/<id>.
struct FakeMedia {
    QByteArray bytes;
    QByteArray mimeType;
    QString fileName;
    QByteArray thumbnail; // served for ?thumbnail=1; the bytes themselves when empty
    QByteArray thumbnailMimeType;
};

// Everything the fake answers from. Tests change it freely between requests.
struct FakeSidecarData {
    Json auth = Json::object();    // the link state ("auth" object)
    Json account = Json::object(); // the account record
    Json ownJids = Json::array();
    QString deviceId;
    Json chats = Json::array();       // chat objects, in reply order
    Json contacts = Json::array();    // contact objects
    QMap<QString, Json> messages;     // chat id -> array of message objects, newest first
    QMap<QString, FakeMedia> media;   // media id -> file
    QMap<QString, FakeMedia> avatars; // jid -> picture

    // A linked account that can send, with no chats.
    static FakeSidecarData connectedAccount();

    // A data set: the account ("auth", "account", "own_jids", "device_id"),
    // "contacts", and "chats" each with its "messages". Times may be written
    // relative to the start ("now-3h15m"); a message's "media" object becomes
    // its "media_json" text, its "file" names media to make ("picture",
    // "pdf", "voice"), and an "avatar" of a chat or contact makes its picture.
    // Throws FormatError on a malformed set.
    static FakeSidecarData fromDataSet(const Json &set, const QDateTime &now);
    // A large linked account made up on the spot: chats (every tenth a
    // group) sharing the messages evenly, newest chat first, each message a
    // minute or more before the next; a few are pictures or replies.
    static FakeSidecarData generatedAccount(int chats, int messages, const QDateTime &now);
    // The data set in the file; relative times count from `base`.
    static FakeSidecarData loadDataSet(const QString &path, const QDateTime &base = QDateTime::currentDateTimeUtc());
};

// The time a data set's relative times count from, kept in the runtime
// folder: the first start writes `now` there and later starts read it back,
// so that a history moves neither against itself nor against what an
// earlier run added. `now` when no folder is given, and when the folder's
// time cannot be read or written (a warning on standard output then).
QDateTime keptBaseTime(const QString &runtimeDir, const QDateTime &now);

// The member's text when it is a string, else empty: the fake reads data sets
// and requests without failing on a member of another kind.
QString textOf(const Json &object, const char *key);

} // namespace nuvra_chat::fake_sidecar
