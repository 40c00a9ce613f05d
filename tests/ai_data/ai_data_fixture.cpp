#include "ai_data_fixture.h"

#include "support/nuvra_chat_test_support.h"

namespace nuvra_chat::testing
{

void AiDataTest::SetUp()
{
    OpeningTest::SetUp();
    db = open();
}

void AiDataTest::TearDown()
{
    if (db)
        db->close();
    db.reset();
    OpeningTest::TearDown();
}

void AiDataTest::addChat(const QString &id, const QString &jid, const QDateTime &updatedAt,
                         std::optional<QDateTime> lastMessageAt)
{
    auto chat = CacheChatsCompanion::insert(id, QStringLiteral("default"), jid);
    chat.updatedAt = updatedAt;
    chat.lastMessageAt = lastMessageAt;
    runTask(db->insert(db->cacheChats, chat));
}

void AiDataTest::addContact(const QString &jid, const QString &phoneJid)
{
    auto contact = CacheContactsCompanion::insert(jid, QStringLiteral("default"), jid);
    contact.phoneJid = phoneJid;
    runTask(db->insert(db->cacheContacts, contact));
}

void AiDataTest::addMessage(const QString &id, const QString &chatId, const QDateTime &time, const QString &type,
                            const QString &direction)
{
    auto message = CacheMessagesCompanion::insert(id, QStringLiteral("default"), chatId, time);
    message.type = type;
    message.direction = direction;
    message.messageText = QStringLiteral("text of ") + id;
    runTask(db->insert(db->cacheMessages, message));
}

QDateTime local(int year, int month, int day, int hour, int minute, int second)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::LocalTime);
}

} // namespace nuvra_chat::testing
