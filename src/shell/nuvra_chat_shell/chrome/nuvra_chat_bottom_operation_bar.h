#pragma once

#include "shell/nuvra_chat_shell/chrome/nuvra_chat_account_sheets.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_filter_sheets.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"

#include <QKeySequence>
#include <QTimer>
#include <QWidget>

#include <functional>

class QLineEdit;

namespace nuvra_chat
{

class AppActionButton;
class OperationDivider;

// What the bottom bar reads; it redraws only when this changes.
struct BottomBarState {
    NuvraChatNavAiMode aiMode = NuvraChatNavAiMode::all;
    bool cloudSignedIn = false;
    QString deviceID{};
    QString filter{};
    bool hasSelectedChat = false;
    bool isConnected = false;
    QString messageSearchQuery{};
    QString chatSearchQuery{};
    // A navigation repository exists (the AI-chat filter needs one).
    bool hasNavRepository = false;

    bool operator==(const BottomBarState &) const = default;
};

struct BottomBarActions {
    std::function<void(const QString &)> setChatSearchQuery{};
    std::function<void(const QString &)> setMessageSearchQuery{};
    std::function<void()> clearChatSearch{};
    std::function<void()> clearMessageSearch{};
    MessageFilterSheetIo messageFilter{};
    AiChatFilterSheetIo aiChatFilter{};
    WhatsAppAccountIo account{};
    AiSessionIo aiSession{};
    // The cloud sign-in buttons shown while the AI account is signed out.
    std::function<QWidget *(QWidget *parent)> cloudSignInButtons{};
    // Where the keyboard goes when a search ends and the control that had
    // it before is gone (the composer's field); none: nowhere.
    std::function<QWidget *()> mainField{};
    // Down (false) and Enter (true) in the chat search field: the keyboard
    // to the first chat found, or that chat opened; false when none is found.
    std::function<bool(bool open)> chatResultsKey{};
    // The same in a message search for `query` (trimmed), from `field`: the
    // keyboard to the newest message found, or that message shown in its
    // chat, once found; false when there is no chat to search.
    std::function<bool(const QString &query, bool open, QWidget *field)> messageResultsKey{};
};

// Whether the bar folds away: only while an on-screen keyboard takes space
// and a composer has the focus. A desktop reports no such space.
bool bottomBarCollapsed(double bottomInset, bool composerFocused, bool promptFocused);

// Switches the bottom bar's search to the chat list from anywhere in the
// window.
QKeySequence chatSearchShortcut();
// Searches the open chat's messages from anywhere in the window.
QKeySequence messageSearchShortcut();

// The search field of the bottom bar: it searches the selected chat's
// messages, or the chat list once switched to chat search.
class BottomSearchField : public QWidget
{
    Q_OBJECT
public:
    explicit BottomSearchField(QWidget *parent = nullptr);

    QLineEdit *lineEdit() const { return m_edit; }
    QWidget *trailingButton() const { return m_trailing; }
    void setChatSearch(bool chatSearch);
    bool isChatSearch() const { return m_chatSearch; }
    bool isFieldFocused() const;
    // Down (false) and Enter (true) in the field; true when taken.
    void setResultsKey(std::function<bool(bool open)> handler) { m_resultsKey = std::move(handler); }

    QSize sizeHint() const override;

signals:
    void textEdited(const QString &text);
    void clearRequested();
    // From the field's button (a click) or its shortcut.
    void chatSearchRequested(Qt::FocusReason reason);
    void messageSearchRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();

    QLineEdit *m_edit = nullptr;
    QWidget *m_leading = nullptr;
    QWidget *m_trailing = nullptr;
    bool m_chatSearch = false;
    std::function<bool(bool open)> m_resultsKey;
};

// The strip along the bottom of the window: before WhatsApp is linked a
// single "Privacy" button; once linked the message filter, the search
// field, the WhatsApp "More" menu, and the AI controls or the cloud sign-in
// buttons.
class BottomOperationBar : public QWidget
{
    Q_OBJECT
public:
    static constexpr int searchDebounceMs = 200;

    explicit BottomOperationBar(BottomBarActions actions, QWidget *parent = nullptr);

    void setState(const BottomBarState &state);
    const BottomBarState &state() const { return m_state; }
    // The window's width decides the side space and the usage button.
    void setWide(bool wide);

    bool isChatSearch() const { return m_chatSearch; }
    QString activeSearchQuery() const;
    // A search typed waits for the typing to pause before it is made.
    bool isSearchPending() const { return m_debounce.isActive(); }
    BottomSearchField *searchField() const { return m_search; }

    // The field's handlers.
    void onSearchChanged(const QString &text);
    void onSearchClear();
    // The field searches the chat list and takes the keyboard; from the
    // shortcut with the last query selected, so typing replaces it.
    void activateChatSearch(Qt::FocusReason reason = Qt::ShortcutFocusReason);
    // The field searches the chat list (`chatSearch`) or the open chat's
    // messages for `query` at once, leaving the keyboard where it is (a
    // window built anew carries a search on).
    void resumeSearch(const QString &query, bool chatSearch);
    // The field searches the open chat's messages (leaving chat search) and
    // takes the keyboard; nothing happens without an open chat.
    void activateMessageSearch();
    // Ends the message search (not a chat search) and empties the field.
    void clearMessageSearch();
    // A search is typed, applied, or the field is switched to chat search.
    bool isSearchActive() const;
    // Clears the search as the field's clear button does, when one is
    // active; false when there was none.
    bool clearActiveSearch();

    void showMessageFilterSheet();
    void showAiChatFilterSheet();
    void showMoreMenu();
    void showAiSessionSheet();
    void showAiUsageSheet();
    void showPrivacySheet();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();
    void syncFieldText();
    // Sends the field's text on to be searched for (the chat list or the
    // messages, as the field searches now).
    void sendQuery(const QString &text);
    // Neither the typed text waiting for its pause nor the query sent is
    // looked after any more (the search is cleared or switched).
    void forgetQuery();
    void handBackKeyboard();

    BottomBarActions m_actions;
    // The control that had the keyboard before the search field took it.
    KeyboardHandBack m_focusBeforeSearch;
    BottomBarState m_state;
    bool m_wide = true;
    bool m_chatSearch = false;
    QTimer m_debounce;
    // The query last sent on, trimmed as the controller keeps it, until the
    // state says the controller searches for it (a message search comes
    // back through the navigation's store, which takes its time).
    std::optional<QString> m_sentQuery;

    QWidget *m_row = nullptr;
    AppActionButton *m_privacy = nullptr;
    AppActionButton *m_messageFilter = nullptr;
    BottomSearchField *m_search = nullptr;
    AppActionButton *m_more = nullptr;
    OperationDivider *m_divider = nullptr;
    AppActionButton *m_aiFilter = nullptr;
    AppActionButton *m_aiUsage = nullptr;
    AppActionButton *m_aiMore = nullptr;
    QWidget *m_cloudSignIn = nullptr;
};

} // namespace nuvra_chat
