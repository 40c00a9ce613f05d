/*
 * Builds message records for one fixed test chat; a reaction is an ordinary test message with its
 * target and emoji added as JSON.
 */
#pragma once

#include "model/nuvra_chat_chat_records.h"

#include <QDateTime>
#include <QList>
#include <QString>

namespace nuvra_chat::testing
{

inline const QString kTestChat = QStringLiteral("4915550000@s.whatsapp.net");
inline const QString kTestPeer = QStringLiteral("4915551111@s.whatsapp.net");
inline const QString kTestOwn = QStringLiteral("4915559999@s.whatsapp.net");

// A time given as UTC text ("2024-03-09T22:30:00Z").
inline QDateTime utc(const char *iso)
{
    // Text without a zone would be read as local time and then shifted, so the trailing Z matters.
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toUTC();
}

// A message of the test conversation; fields beyond these are set by the test.
inline NuvraChatMessage testMessage(const QString &id, const QString &type, const QDateTime &time,
                                    const QString &sender = kTestPeer, const QString &text = {})
{
    NuvraChatMessage m;
    m.id = id;
    m.chatId = kTestChat;
    m.type = type;
    m.timestamp = time;
    m.senderJid = sender;
    // Only kTestOwn as sender gives an outgoing message; any other id counts as incoming.
    m.direction = sender == kTestOwn ? QStringLiteral("outgoing") : QStringLiteral("incoming");
    m.text = text;
    return m;
}

inline NuvraChatMessage testReaction(const QString &id, const QString &targetId, const QString &emoji,
                                     const QDateTime &time, const QString &sender = kTestPeer,
                                     const QString &extraMedia = {})
{
    NuvraChatMessage m = testMessage(id, QStringLiteral("reaction"), time, sender);
    // extraMedia lands right after the emoji's closing quote, so it must bring its own leading
    // comma, as in ,"count":2. The values go in unescaped and must already be valid JSON text.
    m.mediaJson = QStringLiteral("{\"reaction_target_message_id\":\"%1\",\"reaction_emoji\":\"%2\"%3}")
                      .arg(targetId, emoji, extraMedia);
    return m;
}

} // namespace nuvra_chat::testing
