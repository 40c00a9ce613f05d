#pragma once

#include "database/cache/nuvra_chat_cache_database.h"
#include "opening/nuvra_chat_opening_fixture.h"

#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

namespace nuvra_chat::testing
{

// A real encrypted cache opened the way the app opens it, and small writers
// for the chat rows the AI services read.
class AiDataTest : public OpeningTest
{
protected:
    void SetUp() override;
    void TearDown() override;

    void addChat(const QString &id, const QString &jid, const QDateTime &updatedAt,
                 std::optional<QDateTime> lastMessageAt = std::nullopt);
    void addContact(const QString &jid, const QString &phoneJid);
    void addMessage(const QString &id, const QString &chatId, const QDateTime &time,
                    const QString &type = QStringLiteral("text"),
                    const QString &direction = QStringLiteral("incoming"));

    std::unique_ptr<NuvraChatLocalDb> db;
};

// A local wall-clock time.
QDateTime local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

} // namespace nuvra_chat::testing
