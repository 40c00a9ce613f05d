#pragma once

#include "shell/nuvra_chat_shell/nuvra_chat_virtual_list.h"

#include <functional>
#include <optional>

class QVariantAnimation;

namespace nuvra_chat
{

// The chat column's list: entry 0 at the bottom edge and later entries
// above it, a short run of entries centred in the viewport, the selected
// entry brought to the middle when the selection or the number of entries
// changes, and one call of onEndReached when the user scrolls near the top,
// until the number of entries changes.
class NuvraChatCenteredReverseList : public NuvraChatVirtualList
{
    Q_OBJECT
public:
    static constexpr int endReachedDistance = 240;
    static constexpr int scrollToSelectedMs = 300;

    explicit NuvraChatCenteredReverseList(QWidget *parent = nullptr);

    void setOnEndReached(std::function<void()> onEndReached) { m_onEndReached = std::move(onEndReached); }
    // After the delegate's rows changed: reloads them, clears the end mark
    // when the count changed and brings a new selection to the middle.
    // moreSourceRows: more rows arrived behind the entries (a page that may
    // have folded into entries already shown); the end mark is cleared and,
    // when the count stayed and the top is still near, more is asked at once.
    void setRows(int itemCount, std::optional<int> selectedIndex, bool moreSourceRows = false);

    int itemCount() const { return m_itemCount; }
    std::optional<int> selectedIndex() const { return m_selectedIndex; }
    bool endReachedMark() const { return m_endReached; }
    // The offset that puts the entry's middle at the viewport's middle, as
    // far as the scroll range allows.
    int offsetCentering(int row);
    bool isScrollingToSelection() const;

private:
    void handleOffset(int offset, int maxOffset);
    void scheduleScrollToSelected();
    void scrollToSelected();

    std::function<void()> m_onEndReached;
    int m_itemCount = -1;
    std::optional<int> m_selectedIndex;
    bool m_endReached = false;
    quint64 m_scrollGeneration = 0;
    QVariantAnimation *m_animation = nullptr;
};

} // namespace nuvra_chat
