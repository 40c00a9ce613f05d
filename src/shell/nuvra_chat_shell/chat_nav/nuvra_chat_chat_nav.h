#pragma once

#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_chat_nav_model.h"
#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_contact_avatar.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"
#include "shell/nuvra_chat_shell/nuvra_chat_virtual_list.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace nuvra_chat
{

class ChatNavRowWidget;
class NuvraChatCenteredReverseList;

// What the chat column asks of the data layer.
struct ChatNavActions {
    // Selects a conversation with all its chat ids; none clears the selection.
    std::function<void(const std::optional<NuvraChatChat> &chat, const QStringList &chatIds)> selectChat{};
    std::function<void(const QStringList &chatIds)> applySelectedChatSourceIds{};
    std::function<void()> prefetchMoreChats{};
    // The avatar address of a WhatsApp id ("" when there is none).
    std::function<QString(const QString &jid)> avatarURLForJid{};
    // Resolves avatar references of a web-page runtime (none: not shown).
    AvatarReferenceResolver avatarReferences{};
    // Pins or unpins a chat (only with a navigation repository).
    std::function<void(const QString &chatId)> toggleChatPin{};
    // Enter on the open chat's entry: the chat stays open and is typed into.
    std::function<void()> enterOpenChat{};
};

// The narrow chat column: the folded chats as a list built from the bottom
// up, the selected conversation marked, a tap selecting, a long press (or a
// right click) offering a pin, and a single status row while there is
// nothing to list. Arrow keys move through the entries (Home and End to the
// top and bottom ones), Enter opens one (never closing the open chat) and
// the menu key offers its pin. While the pointer is over the column its
// entries keep their order (a click lands on the chat that was under it);
// the new order applies when the pointer leaves.
class ChatNav : public QWidget, private NuvraChatVirtualListDelegate
{
    Q_OBJECT
public:
    explicit ChatNav(ChatNavActions actions, QWidget *parent = nullptr);
    ~ChatNav() override;

    // Rebuilds only when the state differs from the last one.
    void setState(const ChatNavState &state);
    const ChatNavState &state() const { return m_state; }
    const ChatNavView &view() const { return m_view; }
    int rebuildCount() const { return m_rebuilds; }

    NuvraChatCenteredReverseList *list() const { return m_list; }
    ChatNavRowWidget *statusRow() const { return m_status; }
    // The live row of an entry (nullptr when it is not near the viewport).
    ChatNavRowWidget *rowForEntry(int entryIndex) const;
    ChatNavRowWidget *rowForTitle(const QString &title) const;
    std::optional<int> keyboardIndex() const { return m_keyboardIndex; }
    // The pointer is over the column: the entries hold their order.
    bool holdsOrder() const { return m_heldOrder.has_value(); }

    // From the chat search field: Down hands the keyboard to the first chat
    // listed, Enter opens it; both answer false when no chat is listed.
    bool takeKeyboardAtFirstEntry();
    bool openFirstEntry();
    // The entry the keyboard is on ("" when none), and the list taking the
    // keyboard on that entry again (a window built anew carries it on): on
    // the entry once the list shows it, until the keyboard moves.
    QString keyboardEntryKey() const;
    void takeKeyboardAtEntry(const QString &entryKey);

    // What a tap and a long press on an entry do.
    void activateEntry(int entryIndex);
    // What Enter on an entry does: a tap's opening, without its closing.
    void openEntry(int entryIndex);
    void longPressEntry(int entryIndex);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    std::optional<int> firstEntry() const;
    std::optional<int> lastEntry() const;
    // A tap (`tap`) on the selected entry clears the selection; Enter keeps it.
    void selectEntry(int entryIndex, bool tap);
    // The list's rows.
    int rowCount() const override;
    QString rowKey(int row) const override;
    // The row of the entry with that key; none for "" or an entry not listed.
    std::optional<int> rowOfKey(const QString &key) const;
    quint64 rowRevision(int row) const override;
    int estimatedRowHeight(int row, int width) const override;
    int rowHeight(int row, int width) override;
    int rowKind(int row) const override;
    QWidget *createRowWidget(int kind, QWidget *parent) override;
    void bindRowWidget(QWidget *widget, int row, int width) override;

    void rebuild();
    void releaseHeldOrder();
    const ChatItem &chatItemAt(int row) const;
    double gapAbove(int row) const;
    bool isSelectedEntry(int row) const;
    void moveKeyboard(int delta);
    void takeKeyboardAtRow(int row);
    void updateKeyboardMarks();

    ChatNavActions m_actions;
    ChatNavState m_state;
    bool m_hasState = false;
    // Rows of the chat list behind the entries, to tell a page that folded
    // into existing entries from no page at all.
    qsizetype m_sourceRows = 0;
    ChatNavView m_view;
    int m_rebuilds = 0;
    quint64 m_generation = 0;
    mutable std::vector<std::optional<ChatItem>> m_itemCache;
    mutable int m_estimateWidth = -1;
    mutable int m_estimate = 0;
    std::optional<int> m_keyboardIndex;
    // The entry the keyboard is to be on once the list shows it.
    QString m_keyboardEntryToFind;
    // The order of the entries while the pointer is over the column, and the
    // chat search it was taken under (a new search shows its own order).
    std::optional<QStringList> m_heldOrder;
    QString m_heldSearch;
    KeyboardFocusMark m_focusMark;
    std::unique_ptr<ContactAvatarPainter> m_avatars;
    NuvraChatCenteredReverseList *m_list = nullptr;
    ChatNavRowWidget *m_status = nullptr;
};

} // namespace nuvra_chat
