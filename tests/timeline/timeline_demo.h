#pragma once

#include "shell/nuvra_chat_shell/timeline/nuvra_chat_chat_messages_scope.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_timeline_theme.h"

#include <QString>
#include <QStringList>

namespace nuvra_chat::testing
{

// One conversation of the demo data set, as the data controller would
// publish it: its messages newest first, the contacts, the user's own ids.
struct DemoConversation {
    NuvraChatMessagesPtr messages;
    NuvraChatContactIndexPtr contacts;
    QStringList ownJids;
    QString pushName;

    ChatMessagesScope scope() const;
};

DemoConversation loadDemoConversation(const QString &chatName);

// The test theme (symbol font, DejaVu Sans, default seed) made active, as
// the timeline reads it.
TimelineTheme testTheme(bool dark = false);

} // namespace nuvra_chat::testing
