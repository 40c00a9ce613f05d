/*
 * Loads one chat of the JSON demo data into shared message and contact containers, which scope()
 * then hands on with the user's own ids and push name, and makes a light or dark test theme
 * active.
 */
#include "timeline_demo.h"

#include "nuvra_chat_fake_sidecar_data.h"

#include "support/nuvra_chat_screen_support.h"
#include <QDateTime>

namespace nuvra_chat::testing
{

ChatMessagesScope DemoConversation::scope() const
{
    return ChatMessagesScope(messages, contacts, ownJids, QString(), pushName);
}

DemoConversation loadDemoConversation(const QString &chatName)
{
    // NUVRA_CHAT_SOURCE_DIR must name the source folder; unset, the path would start at /tools.
    const QString path =
        qEnvironmentVariable("NUVRA_CHAT_SOURCE_DIR") + QStringLiteral("/tools/fake_sidecar/demo/demo_data.json");
    const auto data = fake_sidecar::FakeSidecarData::loadDataSet(path);
    DemoConversation conversation;
    QString chatId;
    // The loop runs on after a match, so of two chats with the same name the last one wins.
    for (const Json &chat : data.chats) {
        if (fake_sidecar::textOf(chat, "name") == chatName)
            chatId = fake_sidecar::textOf(chat, "id");
    }
    auto messages = std::make_shared<NuvraChatMessageList>();
    // Appending keeps the data set's order, so newest first must already hold there.
    for (const Json &message : data.messages.value(chatId))
        messages->append(NuvraChatMessage::fromJson(message));
    auto contacts = std::make_shared<NuvraChatContactsByJid>();
    for (const Json &contact : data.contacts) {
        const NuvraChatContact parsed = NuvraChatContact::fromJson(contact);
        contacts->insert(parsed.jid, parsed);
    }
    for (const Json &own : data.ownJids)
        conversation.ownJids.append(toQString(own.get<std::string>()));
    conversation.messages = std::move(messages);
    conversation.contacts = std::move(contacts);
    conversation.pushName = fake_sidecar::textOf(data.account, "push_name");
    return conversation;
}

TimelineTheme testTheme(bool dark)
{
    // current() takes no brightness, so the switch has to come first.
    useTestTheme(dark ? Brightness::Dark : Brightness::Light);
    return TimelineTheme::current();
}

} // namespace nuvra_chat::testing
