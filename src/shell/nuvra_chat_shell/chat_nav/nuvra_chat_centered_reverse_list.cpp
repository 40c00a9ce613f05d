#include "nuvra_chat_centered_reverse_list.h"

#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>

namespace nuvra_chat
{

NuvraChatCenteredReverseList::NuvraChatCenteredReverseList(QWidget *parent) : NuvraChatVirtualList(parent)
{
    setStartEdge(StartEdge::Bottom);
    setShortContentAlignment(Qt::AlignVCenter);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(this, &NuvraChatVirtualList::offsetChanged, this, &NuvraChatCenteredReverseList::handleOffset);

    m_animation = new QVariantAnimation(this);
    m_animation->setDuration(scrollToSelectedMs);
    m_animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setOffset(value.toInt()); });
    // Entries measured on the way replace estimates: the end is checked once
    // more, so the selection rests exactly in the middle.
    connect(m_animation, &QVariantAnimation::finished, this, [this] {
        if (m_selectedIndex && *m_selectedIndex >= 0 && *m_selectedIndex < m_itemCount)
            setOffset(offsetCentering(*m_selectedIndex));
    });
}

void NuvraChatCenteredReverseList::setRows(int itemCount, std::optional<int> selectedIndex, bool moreSourceRows)
{
    const bool countChanged = itemCount != m_itemCount;
    const bool selectionChanged = selectedIndex != m_selectedIndex;
    m_itemCount = itemCount;
    m_selectedIndex = selectedIndex;
    if (countChanged || moreSourceRows)
        m_endReached = false;
    reloadRows();
    // A page whose rows all folded into entries already shown leaves the
    // list as it was, near the top: without asking again here, no scroll
    // would ever come to ask, and the list would stop short. Asked after
    // the current pass, as the answer arrives while the owner rebuilds.
    if (moreSourceRows && !countChanged) {
        QTimer::singleShot(0, this, [self = QPointer(this)] {
            if (self)
                self->handleOffset(self->offset(), self->maxOffset());
        });
    }
    // A withdrawn selection leaves the position where it is.
    if (selectedIndex && (selectionChanged || countChanged))
        scheduleScrollToSelected();
}

void NuvraChatCenteredReverseList::handleOffset(int offset, int maxOffset)
{
    // The far end lies at the top: the highest offsets, where the oldest
    // entries are.
    if (m_endReached || maxOffset <= 0)
        return;
    if (offset < maxOffset - endReachedDistance)
        return;
    m_endReached = true;
    if (m_onEndReached)
        m_onEndReached();
}

int NuvraChatCenteredReverseList::offsetCentering(int row)
{
    const int from = offset();
    const bool wasBlocked = signalsBlocked();
    // Measuring the target moves the list; it goes straight back, unseen.
    blockSignals(true);
    scrollToRow(row, RowPlacement::Centered);
    const int target = offset();
    setOffset(from);
    blockSignals(wasBlocked);
    return target;
}

bool NuvraChatCenteredReverseList::isScrollingToSelection() const
{
    return m_animation->state() == QAbstractAnimation::Running;
}

void NuvraChatCenteredReverseList::scheduleScrollToSelected()
{
    const quint64 generation = ++m_scrollGeneration;
    // After the rows have been laid out for the new entries.
    QTimer::singleShot(0, this, [this, generation] {
        if (generation == m_scrollGeneration)
            scrollToSelected();
    });
}

void NuvraChatCenteredReverseList::scrollToSelected()
{
    if (!m_selectedIndex || *m_selectedIndex < 0 || *m_selectedIndex >= m_itemCount)
        return;
    const int target = offsetCentering(*m_selectedIndex);
    m_animation->stop();
    if (target == offset())
        return;
    m_animation->setStartValue(offset());
    m_animation->setEndValue(target);
    m_animation->start();
}

} // namespace nuvra_chat
