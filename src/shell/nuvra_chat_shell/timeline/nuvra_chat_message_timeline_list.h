#pragma once

#include "core/nuvra_chat_lru_cache.h"
#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_contact_avatar.h"
#include "shell/nuvra_chat_shell/nuvra_chat_virtual_list.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_row_widget.h"
#include "utils/nuvra_chat_url_opener.h"

#include <QHash>
#include <QMenu>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace nuvra_chat
{

enum class TimelineNotice { Info, Success, Warning, Error };

// What the timeline needs from the rest of the app. The first seven may be
// left empty (the action then does nothing; avatars come only from the
// messages' own addresses; the list draws the avatars); the last three fall
// back to the app's own: its snack bars, its UrlOpener and its unified
// overlay.
struct MessageTimelineServices {
    std::function<bool()> hasMoreMessages;
    std::function<void()> prefetchOlderMessages;
    // Set only when a navigation repository counts the time toggles.
    std::function<void()> recordMessageTimeToggle;
    std::function<void(const NuvraChatReplyReference &)> setReplyTo;
    // Ends the message search, so the whole conversation shows again.
    std::function<void()> clearMessageSearch;
    // The avatar address of a sender whose message carries none.
    std::function<QString(const QString &jid)> avatarUrlForJid;
    // Resolves avatar references of a web-page runtime (none: not shown).
    AvatarReferenceResolver avatarReferences;
    // Replaces the list's own avatars (initials, then the picture once the
    // image loader has it).
    std::function<void(QPainter &, const QRectF &, const MessageRowLayout &)> paintAvatar;

    std::function<void(TimelineNotice, const QString &)> showNotice;
    // Opens an address outside the app and says whether it could.
    std::function<QCoro::Task<bool>(const QUrl &, UrlOpener::Purpose)> openUrl;
    std::function<void(const QList<ReactionDetailItem> &)> showReactionDetails;
};

// The conversation's rows in a virtual list, newest at the bottom: it turns
// the messages into rows once per message list, lays rows out only near the
// viewport, keeps one row's details open, remembers which reply previews
// are expanded, and asks for older messages as the top comes near.
//
// With the keyboard in the list, a cursor marks one message with a ring: Up
// and Down move it, Home and End take it to the oldest and newest message
// loaded (page keys scroll), Enter or Space opens what it shows,
// and the Menu key or Shift+F10 offers what its row offers the pointer.
class MessageTimelineList : public QWidget, private NuvraChatVirtualListDelegate
{
    Q_OBJECT
public:
    explicit MessageTimelineList(MessageTimelineServices services, QWidget *parent = nullptr);
    ~MessageTimelineList() override;

    void setTheme(const TimelineTheme &theme);
    // A new scope (messages, contacts, own ids, titles) for the rows.
    void setScope(const ChatMessagesScope &scope);
    void setShowTimeToggleHint(bool show);
    void setMarkedRows(const std::optional<QSet<QString>> &detailsKeys);

    NuvraChatVirtualList *list() const { return m_list; }
    const QList<MessageTimelineRowEntry> &rowEntries() const { return m_rows; }
    std::optional<QString> expandedDetailsKey() const { return m_expanded; }
    // The live widget of a row, found by its key.
    MessageRowWidget *rowWidget(const QString &rowKey) const;
    // The row that shows the message of this details key (in a burst or an
    // album too); none when no row does.
    std::optional<int> rowOfMessage(const QString &detailsKey) const;

    // A click on a bubble that none of its parts (links, header, reply
    // preview, location) took.
    void setBubbleTapHandler(std::function<void(const NuvraChatMessage &message)> handler);
    // Shows the newest message, and so each new one, until the user scrolls.
    void scrollToNewest();

    // Asks for older messages when the oldest loaded row is near. Also for
    // the pane after a load ends: a request made while the controller was
    // still loading was ignored, and at the top edge no scroll follows.
    void maybePrefetchOlder();

    void toggleMessageDetails(const QString &detailsKey);
    void collapseMessageDetails();

    // The row key of the keyboard cursor's message (none before the list
    // first takes the keyboard).
    std::optional<QString> cursorKey() const { return m_cursorKey; }
    // The menu the Menu key opened, while it is open.
    QMenu *cursorMenu() const { return m_cursorMenu && m_cursorMenu->isVisible() ? m_cursorMenu.data() : nullptr; }
    // The list takes the keyboard with its cursor (and ring) on this row, as
    // when the keys brought it there.
    void takeKeyboardAtRow(int row);

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The virtual list's questions.
    int rowCount() const override;
    QString rowKey(int row) const override;
    quint64 rowRevision(int row) const override;
    int estimatedRowHeight(int row, int width) const override;
    int rowHeight(int row, int width) override;
    QWidget *createRowWidget(int kind, QWidget *parent) override;
    void bindRowWidget(QWidget *widget, int row, int width) override;
    void releaseRowWidget(QWidget *widget) override;

    MessageRowInputs inputsFor(int row) const;
    std::shared_ptr<const MessageRowLayout> layoutFor(int row, int width);
    void rebuildRows();
    void reload();
    void replyTo(const MessageRowLayout &row);
    void copyMessage(const MessageRowLayout &row);
    void notify(TimelineNotice kind, const QString &text) const;
    // Open through the services, and say when no program opens it (a
    // refused address is said by the opener).
    QCoro::Task<> openLinkSaying(QUrl url);
    QCoro::Task<> openLocationSaying(MessageLocation location);
    void fillDefaultServices();
    void showReactionDialog(const QList<ReactionDetailItem> &items);

    std::optional<int> cursorRow() const;
    bool showsCursor() const;
    void placeCursorInSight();
    void moveCursor(int delta);
    void moveCursorTo(int row);
    void bringRowIntoSight(int row);
    void updateCursorMarks();
    void placeCursorRing();
    void openCursorMessage();
    void openCursorMenu();
    bool handleListKey(QKeyEvent *event);

    struct CachedLayout {
        quint64 revision = 0;
        int width = 0;
        std::shared_ptr<const MessageRowLayout> layout;
    };

    MessageTimelineServices m_services;
    MessageRowHandlers m_handlers;
    std::unique_ptr<ContactAvatarPainter> m_avatars;
    TimelineTheme m_theme;
    ChatMessagesScope m_scope;
    bool m_showHint = true;
    std::optional<QSet<QString>> m_marked;
    quint64 m_generation = 1;

    // Derived once per message list and own-id set.
    NuvraChatMessagesPtr m_derivedFrom;
    QStringList m_derivedOwnJids;
    ReactionIndex m_reactions;
    MessagePointers m_visible;
    QList<MessageTimelineRowEntry> m_rows;

    std::optional<QString> m_cursorKey;
    std::optional<QString> m_hoveredKey;
    KeyboardFocusMark m_cursorMark;
    QPointer<QMenu> m_cursorMenu;
    QWidget *m_cursorRing = nullptr;
    bool m_cursorShown = false;

    std::optional<QString> m_expanded;
    QSet<QString> m_expandedReplies;
    // Laid-out rows by row key: documents and all, some 30 KB a row, so only
    // the rows used last are kept (a long scroll never reloads). The list's
    // rows in reach (the viewport and 900 px either side) are at most some
    // 160 rows of a single line even in a window 3,840 px tall; 400 rows held
    // 13 MB, the largest part of the heap in a long session.
    static constexpr std::size_t kCachedLayoutRows = 200;
    LruCache<QString, CachedLayout> m_layouts{kCachedLayoutRows};
    NuvraChatVirtualList *m_list = nullptr;
    bool m_prefetchScheduled = false;
};

} // namespace nuvra_chat
