#include "media_test_support.h"

#include "data/controller/nuvra_chat_avatar_resolver.h"
#include "support/nuvra_chat_screen_support.h"

namespace nuvra_chat::testing
{

MediaServer::MediaServer()
{
    const QString path =
        qEnvironmentVariable("NUVRA_CHAT_SOURCE_DIR") + QStringLiteral("/tools/fake_sidecar/demo/demo_data.json");
    server.data() = fake_sidecar::FakeSidecarData::loadDataSet(path);
    server.listen();
}

NuvraChatMessage MediaServer::message(const QString &id) const
{
    const NuvraChatAvatarResolver resolver(QUrl(server.baseUrl()), server.token());
    for (const Json &messages : server.data().messages) {
        for (const Json &json : messages) {
            if (fake_sidecar::textOf(json, "id") != id)
                continue;
            NuvraChatMessage message = NuvraChatMessage::fromJson(json);
            message.mediaJson = resolver.mediaJSONForMessage(message.mediaJson, message.id, message.type);
            return message;
        }
    }
    return {};
}

QString MediaServer::mediaUrl(const QString &id, bool thumbnail) const
{
    const NuvraChatAvatarResolver resolver(QUrl(server.baseUrl()), server.token());
    return thumbnail ? resolver.thumbnailURLForMessage(id) : resolver.mediaURLForMessage(id);
}

RowStack::RowStack(int width) : theme(TimelineTheme::current()), m_width(width)
{
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
    resize(width, 10);
}

MessageRowWidget *RowStack::add(const MessageTimelineRowEntry &entry, const ChatMessagesScope &scope)
{
    MessageRowInputs inputs;
    inputs.entry = &entry;
    auto layout = layoutMessageRow(inputs, scope, theme, m_width);
    auto *row = new MessageRowWidget(&theme, &handlers, this);
    row->setGeometry(0, m_height, m_width, layout->height);
    row->bind(layout);
    row->show();
    m_height += layout->height + 8;
    resize(m_width, m_height);
    layouts.append(layout);
    rows.append(row);
    return row;
}

MessageTimelineRowEntry rowEntry(const NuvraChatMessage &message, const MessagePointers &grouped)
{
    MessageTimelineRowEntry entry;
    entry.rowKey = message.chatId + u'/' + message.id;
    entry.detailsKey = entry.rowKey;
    entry.message = &message;
    entry.startsSenderGroup = true;
    entry.showsAvatar = true;
    entry.groupedMessages = grouped;
    return entry;
}

} // namespace nuvra_chat::testing
