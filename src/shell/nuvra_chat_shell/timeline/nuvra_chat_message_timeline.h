#pragma once

#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline_list.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline_model.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QStackedLayout;
class QVBoxLayout;

namespace nuvra_chat
{

// The views the pane shows that other parts of the app own: the linking and
// runtime panels, the shared placeholder, error card and connection banner,
// and the composer. A missing factory leaves its place empty.
struct MessageTimelineViews {
    std::function<QWidget *(QWidget *parent)> signInPanel;
    std::function<QWidget *(QWidget *parent)> runtimePanel;
    std::function<QWidget *(QWidget *parent)> connectionBanner;
    std::function<QWidget *(QWidget *parent)> noChatPlaceholder;
    std::function<QWidget *(const QString &error, QWidget *parent)> readErrorCard;
    std::function<QWidget *(const QString &chatId, QWidget *parent)> composer;
};

// The pane of the selected conversation: the message area over the composer.
// It shows what decideMessageArea picks for the state it is given, and the
// timeline list when there are messages.
class MessageTimeline : public QWidget
{
    Q_OBJECT
public:
    MessageTimeline(bool compact, MessageTimelineServices services, MessageTimelineViews views,
                    QWidget *parent = nullptr);

    void setTheme(const TimelineTheme &theme);
    void setState(const MessageTimelineState &state);
    const MessageTimelineState &state() const { return m_state; }
    MessageAreaView areaView() const { return m_view; }
    MessageTimelineList *timelineList() const { return m_list; }
    QWidget *composer() const { return m_composer; }

    // A message of this window went out to the chat: when the chat is shown,
    // its newest messages come into view (the sent one with them).
    void showSentMessageOf(const QString &chatId);
    // A search result was clicked: the search ends and the message is shown
    // in its conversation, older pages loaded until it is there (with the
    // list's keyboard cursor on it, `withKeyboard`).
    void revealInConversation(const NuvraChatMessage &message, bool withKeyboard = false);
    bool isRevealing() const { return m_reveal.has_value(); }
    // Down (`open` false) or Enter in the search field of a message search
    // for `query` (trimmed): once the conversation shows what it found, the
    // list takes the keyboard on the newest message found, or (Enter) that
    // message is shown in its conversation with the keyboard on it. Only
    // while `from` (the field) still has the keyboard; nothing when the
    // search finds nothing. False when there is no conversation to search.
    bool takeKeyboardAtResults(const QString &query, bool open, QWidget *from);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showArea(const MessageAreaDecision &decision);
    QWidget *makeArea(MessageAreaView view);
    QWidget *centeredPanel(QWidget *panel);
    void updateComposer();
    void updateMarks();
    ChatMessagesScope scopeOf(const MessageTimelineState &state);
    void continueReveal();
    void continueResultsKey();

    bool m_compact;
    MessageTimelineViews m_views;
    TimelineTheme m_theme;
    MessageTimelineState m_state;
    bool m_hasState = false;
    MessageAreaView m_view = MessageAreaView::Nothing;
    bool m_banner = false;

    QWidget *m_area = nullptr;
    QVBoxLayout *m_areaLayout = nullptr;
    QWidget *m_current = nullptr;
    QWidget *m_bannerWidget = nullptr;
    MessageTimelineList *m_list = nullptr;
    QVBoxLayout *m_composerSlot = nullptr;
    QWidget *m_composer = nullptr;
    std::optional<QString> m_composerChat;
    // The chat whose composer went with the keyboard in it (the link
    // dropped): its next composer takes the keyboard back.
    std::optional<QString> m_keyboardLeftWith;
    // What the context marks were worked out from.
    NuvraChatMessagesPtr m_marksFrom;
    bool m_marksOn = false;
    std::optional<NuvraChatNavAiContextWindow> m_marksWindow;
    // Senders' names learned from the selected conversation's message lists:
    // a search shows mentions by name although its results lack the senders.
    std::optional<QString> m_namesChat;
    ChatMessagesScope::KnownNamesPtr m_knownNames;
    // A search result being brought into view in its conversation.
    struct Reveal {
        QString chatId;
        QString detailsKey;
        QString query;
        // The list takes the keyboard on the message once it is there.
        bool withKeyboard = false;
    };
    std::optional<Reveal> m_reveal;
    // Down or Enter pressed in the search field, waiting for the results of
    // its query (the query the search had then is the only other one that
    // may show meanwhile).
    struct ResultsKey {
        QString chatId;
        QString query;
        QString queryBefore;
        bool open = false;
        QPointer<QWidget> from;
    };
    std::optional<ResultsKey> m_resultsKey;
    std::function<void()> m_clearMessageSearch;
    std::function<bool()> m_hasMoreMessages;
    std::function<void()> m_prefetchOlderMessages;
};

} // namespace nuvra_chat
