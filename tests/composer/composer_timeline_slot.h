#pragma once

#include "shell/nuvra_chat_shell/composer/nuvra_chat_manual_composer.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline_list.h"

#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

namespace nuvra_chat::testing
{

// The conversation pane with the composer in its slot, as the shell wires
// it (with the timeline's services given, such as its Reply).
std::unique_ptr<QWidget> makeTimelineWithComposer(ManualComposerServices services,
                                                  MessageTimelineServices timelineServices = {});
// Shows a chat (none: no chat) in a linked account.
void showChatInTimeline(QWidget *pane, const std::optional<QString> &chatId);
ManualComposer *timelineComposer(QWidget *pane);

} // namespace nuvra_chat::testing
