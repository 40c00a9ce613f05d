// A large made-up account, for measuring how the app copes with one.
#include "nuvra_chat_fake_sidecar_data.h"

#include <array>

namespace nuvra_chat::fake_sidecar
{

namespace
{

constexpr std::array phrases = {
    "Are you around later?",
    "Just landed, will call you soon",
    "Can you send me the document from yesterday?",
    "Thanks again for dinner, it was lovely",
    "The meeting moved to Thursday at ten",
    "Haha yes, exactly what I thought",
    "Running ten minutes late, sorry!",
    "Did you see the photos from the weekend?",
    "Let's decide on the date by Friday",
    "Good news: the package arrived this morning",
    "I'll bring the cake, you bring the candles",
    "No worries, take your time",
};

constexpr std::array names = {"Alex", "Bea", "Chris", "Dana", "Eli", "Fay", "Gus", "Hana", "Ivo", "Jule"};

std::string isoText(const QDateTime &time)
{
    return toStd(time.toUTC().toString(Qt::ISODateWithMs));
}

} // namespace

// Nothing here is random: the same arguments give the same account, so measurements can be
// repeated. Chats and messages are both built newest first, the order FakeSidecarData keeps its
// messages in.
FakeSidecarData FakeSidecarData::generatedAccount(int chats, int messages, const QDateTime &now)
{
    FakeSidecarData data = connectedAccount();
    const std::string own = data.ownJids.empty() ? std::string() : data.ownJids[0].get<std::string>();
    // The first chats take one message more until the remainder is used up: 10 messages in 3 chats
    // make 4, 3 and 3. The check for zero chats avoids a division by zero.
    const int perChat = chats > 0 ? messages / chats : 0;
    const int remainder = chats > 0 ? messages % chats : 0;
    for (int c = 0; c < chats; ++c) {
        // Chats 9, 19, 29 and so on are groups. The index is padded with zeros to a fixed width,
        // which keeps the ids apart.
        const bool group = c % 10 == 9;
        const QString id = group ? QStringLiteral("1203630%1@g.us").arg(c, 8, 10, QLatin1Char('0'))
                                 : QStringLiteral("49170%1@s.whatsapp.net").arg(c, 7, 10, QLatin1Char('0'));
        const std::string chatId = toStd(id);
        // The index after the name tells chats apart once the names repeat: chat 12 is "Chris 12".
        const std::string name = group ? "Group " + std::to_string(c)
                                       : std::string(names[size_t(c) % names.size()]) + " " + std::to_string(c);
        // Newest chat first; a chat's newest message is its last-message time.
        const QDateTime last = now.addSecs(-60LL * c);
        data.chats.push_back(Json{{"id", chatId},
                                  {"account_id", "default"},
                                  {"jid", chatId},
                                  {"name", name},
                                  {"is_group", group},
                                  {"last_message_at", isoText(last)}});
        if (!group)
            data.contacts.push_back(Json{{"id", chatId}, {"jid", chatId}, {"push_name", name}});

        Json list = Json::array();
        const int count = perChat + (c < remainder ? 1 : 0);
        for (int m = 0; m < count; ++m) {
            // One message in three (1, 4, 7 and so on) is the user's own. In a group the others
            // come from seven made-up members in turn; in a direct chat the sender is the chat's
            // own jid.
            const bool outgoing = m % 3 == 1;
            const std::string member = group ? "49171" + std::to_string(1000000 + m % 7) + "@s.whatsapp.net" : chatId;
            Json message{{"id", "gen-" + std::to_string(c) + "-" + std::to_string(m)},
                         {"account_id", "default"},
                         {"chat_id", chatId},
                         {"sender_jid", outgoing ? own : member},
                         {"sender_display_name", outgoing ? "Demo User" : name},
                         {"timestamp", isoText(last.addSecs(-420LL * m))},
                         {"direction", outgoing ? "outgoing" : "incoming"},
                         {"type", "text"},
                         {"text", phrases[size_t(c + m) % phrases.size()]},
                         {"key_remote_jid", chatId},
                         {"key_from_me", outgoing}};
            // Messages 7, 27, 47 and so on are pictures that exist only as a description: no file
            // goes into data.media for them.
            if (m % 20 == 7) {
                message["type"] = "image";
                message["media_json"] = Json{{"kind", "image"}, {"mime_type", "image/jpeg"}, {"width", 1280},
                                             {"height", 960},   {"file_length", 180000 + m}, {"thumbnail_b64", "AAAA"}}
                                            .dump();
            }
            // Message 4 answers message 5, 19 answers 20: a higher index is older, so a reply
            // quotes something sent before it, and the oldest message has nothing to quote. The
            // quoted index is a multiple of 5, which a picture's never is, so "text" is the right
            // type for it.
            if (m % 15 == 4 && m + 1 < count) {
                message["reply_to_message_id"] = "gen-" + std::to_string(c) + "-" + std::to_string(m + 1);
                message["reply_to_sender_jid"] = member;
                message["reply_to_type"] = "text";
                // The same index sum as message m + 1 uses for its own text, so the quote matches
                // it. Change both together.
                message["reply_to_text"] = phrases[size_t(c + m + 1) % phrases.size()];
            }
            list.push_back(std::move(message));
        }
        data.messages.insert(id, std::move(list));
    }
    return data;
}

} // namespace nuvra_chat::fake_sidecar
