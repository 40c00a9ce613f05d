#pragma once

#include "core/nuvra_chat_json.h"

#include <QByteArray>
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
};

} // namespace nuvra_chat::fake_sidecar
