#pragma once

#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_texts.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_timeline_theme.h"

#include <QScrollArea>

#include <functional>

namespace nuvra_chat
{

// The content of the "Reactions" dialog: who reacted with what and when,
// newest first, one 54 px row each; it scrolls when the rows do not fit the
// height it was given.
class ReactionDetailsList : public QScrollArea
{
    Q_OBJECT
public:
    using AvatarPainter = std::function<void(QPainter &, const QRectF &, const ReactionDetailItem &)>;

    ReactionDetailsList(QList<ReactionDetailItem> items, const TimelineTheme &theme, int maxHeight,
                        AvatarPainter paintAvatar = {}, QWidget *parent = nullptr);

    const QList<ReactionDetailItem> &items() const { return m_items; }

private:
    QList<ReactionDetailItem> m_items;
};

} // namespace nuvra_chat
