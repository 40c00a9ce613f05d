/*
 * Shows a list of reactions as painted rows inside a scroll area. The constructor sorts the items
 * first and then hands a copy to one inner widget, which paints avatar, title, time and emoji of
 * each row itself instead of using child widgets. The inner widget is as tall as its rows need,
 * while the scroll area takes the height that reactionDetailsListHeight gives for the item count
 * and the maximum, and what does not fit is scrolled.
 */
#include "nuvra_chat_reaction_details.h"

#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

namespace nuvra_chat
{

namespace
{

constexpr int kRowHeight = 54;
constexpr int kDivider = 1;
constexpr double kAvatar = 32;

// One widget paints the whole list, so its fixed height has to agree with the row positions in
// paintEvent: both count a row height per item and a divider between two items.
class ReactionRows : public QWidget
{
public:
    ReactionRows(const QList<ReactionDetailItem> &items, const TimelineTheme &theme,
                 ReactionDetailsList::AvatarPainter paintAvatar, QWidget *parent)
        : QWidget(parent), m_items(items), m_theme(theme), m_paintAvatar(std::move(paintAvatar))
    {
        const int count = int(m_items.size());
        // Three items give 54 * 3 + 2 = 164 px. An empty list keeps the height of one row.
        setFixedHeight(std::max(kRowHeight, kRowHeight * count + kDivider * std::max(0, count - 1)));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QFont titleFont = m_theme.labelLarge.font;
        titleFont.setWeight(QFont::Bold);
        const QFont timeFont = m_theme.bodySmall.font;
        const QFont emojiFace = emojiFont(23, m_theme.fontFamily);
        for (int i = 0; i < m_items.size(); ++i) {
            const ReactionDetailItem &item = m_items.at(i);
            // Each row starts 55 px below the one before, so row 2 starts at 110 and its divider
            // is drawn at 109.5, inside the one pixel left between the rows.
            const double top = i * (kRowHeight + kDivider);
            if (i > 0) {
                painter.setPen(QPen(m_theme.outlineVariant, 0.6));
                painter.drawLine(QPointF(42, top - 0.5), QPointF(width(), top - 0.5));
            }
            const QRectF avatar(0, top + (kRowHeight - kAvatar) / 2, kAvatar, kAvatar);
            // Without a painter a plain filled circle holds the avatar's place, so the text starts
            // at the same x either way.
            if (m_paintAvatar) {
                m_paintAvatar(painter, avatar, item);
            } else {
                painter.setPen(Qt::NoPen);
                painter.setBrush(m_theme.surfaceContainerHighest);
                painter.drawEllipse(avatar);
            }
            // The emoji is measured before the text, because the title and time get only what it
            // leaves: at a width of 300 and an emoji of 30 that is 300 - 44 - 16 - 30 = 210 px. In
            // a very narrow list the width stops at 0 instead of going negative.
            const double emojiWidth = std::ceil(QFontMetricsF(emojiFace).horizontalAdvance(item.emoji));
            const double textLeft = kAvatar + 12;
            const double textWidth = std::max(0.0, width() - textLeft - 16 - emojiWidth);
            const QString time = detail::formatFullTimestamp(item.time);
            const QFontMetricsF titleMetrics(titleFont);
            const QFontMetricsF timeMetrics(timeFont);
            // Title and time are centred in the row as one block; without a time the title is
            // centred alone.
            const double blockHeight = titleMetrics.height() + (time.isEmpty() ? 0 : 3 + timeMetrics.height());
            double y = top + (kRowHeight - blockHeight) / 2;
            painter.setFont(titleFont);
            painter.setPen(m_theme.onSurface);
            painter.drawText(QRectF(textLeft, y, textWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                             titleMetrics.elidedText(item.title, Qt::ElideRight, textWidth));
            if (!time.isEmpty()) {
                y += titleMetrics.height() + 3;
                painter.setFont(timeFont);
                painter.setPen(withOpacity(m_theme.onSurfaceVariant, 0.72));
                painter.drawText(QRectF(textLeft, y, textWidth, timeMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                                 timeMetrics.elidedText(time, Qt::ElideRight, textWidth));
            }
            painter.setFont(emojiFace);
            painter.setPen(m_theme.onSurface);
            painter.drawText(QRectF(width() - emojiWidth, top, emojiWidth, kRowHeight), Qt::AlignCenter, item.emoji);
        }
    }

private:
    QList<ReactionDetailItem> m_items;
    TimelineTheme m_theme;
    ReactionDetailsList::AvatarPainter m_paintAvatar;
};

} // namespace

ReactionDetailsList::ReactionDetailsList(QList<ReactionDetailItem> items, const TimelineTheme &theme, int maxHeight,
                                         AvatarPainter paintAvatar, QWidget *parent)
    : QScrollArea(parent), m_items(std::move(items))
{
    setObjectName(QStringLiteral("nuvra_chat-reaction-details-list"));
    // Sorting comes before the rows are created, so items() and the painted rows have the same
    // order. Being stable, it leaves reactions of the same time in the order they were given.
    std::stable_sort(m_items.begin(), m_items.end(),
                     [](const ReactionDetailItem &a, const ReactionDetailItem &b) { return a.time > b.time; });
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The rows follow the width of the viewport, which the right-aligned emoji depends on; their
    // fixed height is kept, and so the list can scroll.
    setWidgetResizable(true);
    viewport()->setAutoFillBackground(false);
    setWidget(new ReactionRows(m_items, theme, std::move(paintAvatar), this));
    setFixedHeight(reactionDetailsListHeight(int(m_items.size()), maxHeight));
}

} // namespace nuvra_chat
