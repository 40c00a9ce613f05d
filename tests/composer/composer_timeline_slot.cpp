/*
 * Builds a message timeline with a manual composer in its slot and hands it out as a plain
 * QWidget. The other two functions cast that widget back to MessageTimeline, so they work on the
 * pane made here and on no other kind of widget.
 */
#include "composer_timeline_slot.h"

#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline.h"

namespace nuvra_chat::testing
{

std::unique_ptr<QWidget> makeTimelineWithComposer(ManualComposerServices services,
                                                  MessageTimelineServices timelineServices)
{
    MessageTimelineViews views;
    views.composer = manualComposerFactory(std::move(services));
    auto pane = std::make_unique<MessageTimeline>(false, std::move(timelineServices), views);
    pane->setTheme(TimelineTheme::current());
    pane->resize(560, 520);
    pane->show();
    return pane;
}

void showChatInTimeline(QWidget *pane, const std::optional<QString> &chatId)
{
    MessageTimelineState state;
    state.firstAccountReadFinished = true;
    state.linkConnected = true;
    state.chatsLoadedOnce = true;
    state.selectedChatId = chatId;
    // The cast is unchecked: a pane of another type is undefined behaviour.
    static_cast<MessageTimeline *>(pane)->setState(state);
}

ManualComposer *timelineComposer(QWidget *pane)
{
    return qobject_cast<ManualComposer *>(static_cast<MessageTimeline *>(pane)->composer());
}

} // namespace nuvra_chat::testing
