#pragma once

#include "core/nuvra_chat_notifier.h"
#include "core/nuvra_chat_stream.h"
#include "data/nav/nuvra_chat_effective_nav.h"
#include "model/nuvra_chat_chat_identity.h"
#include "model/nuvra_chat_chat_records.h"
#include "model/nuvra_chat_nav_context_window.h"
#include "nuvra_chat_cache_hooks.h"
#include "runtime/nuvra_chat_media_data_api.h"
#include "runtime/nuvra_chat_runtime_api.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace nuvra_chat
{

// The lists the controller publishes. A screen may keep one without copying;
// an unchanged list keeps its object, so "changed" is a pointer compare.
using NuvraChatChatsPtr = std::shared_ptr<const QList<NuvraChatChat>>;
using NuvraChatMessagesPtr = std::shared_ptr<const QList<NuvraChatMessage>>;
using NuvraChatContactsPtr = std::shared_ptr<const QList<NuvraChatContact>>;
using NuvraChatContactIndexPtr = std::shared_ptr<const NuvraChatContactsByJid>;
using NuvraChatTypeCountsPtr = std::shared_ptr<const QList<NuvraChatMessageTypeCount>>;
using NuvraChatUnreadCountsPtr = std::shared_ptr<const QHash<QString, qint64>>;

// Durations of the controller; tests shorten them.
struct NuvraChatDataControllerTimings {
    // How long an empty conversation stays "loading" after its fetch, so the
    // cache watch can catch up before it is shown as empty.
    std::chrono::milliseconds settleDelay{250};
};

// The one observable model of the chat list and the selected conversation
// that every screen reads; changed() follows every change of its state, and
// only a real change.
//
// Remote mode (from construction) reads the sidecar's data API itself. Cache
// mode (from enableLocalCache on, for good) reads every list from the
// cache's watches and asks the sync engine for every fetch. With persistent
// navigation the selection, message search and type filter are written only
// through the navigation's callbacks and come back through applyEffectiveNav.
//
// Lives on the GUI thread. The data API must outlive it.
class NuvraChatDataController : public ChangeNotifier
{
    Q_OBJECT
public:
    static constexpr int initialChatPageLimit = 30;
    static constexpr int chatPageStep = 15;
    static constexpr int messageWindowStep = 15;
    // The window after one more page of older messages. Each page reads,
    // fetches and lays out the whole window again, so a page adds half the
    // window (at least a step): scrolling back through thousands of
    // messages then costs a few reads of them, not one read per step.
    static constexpr int nextMessageWindowLimit(int limit)
    {
        return limit + (limit / 2 > messageWindowStep ? limit / 2 : messageWindowStep);
    }
    static constexpr int remoteChatFetchLimit = 80;
    static constexpr int mediaPageLimit = 40;

    // remoteEnabled false: never fetch from the runtime (a runtime inside a
    // web page feeds the cache itself).
    NuvraChatDataController(bool remoteEnabled, NuvraChatFullHistoryDataApi *dataApi,
                            NuvraChatDataControllerTimings timings = {}, QObject *parent = nullptr);
    ~NuvraChatDataController() override;

    // Published state.
    NuvraChatChatsPtr chats() const { return m_chats; }
    const std::optional<QString> &selectedChatId() const { return m_selectedChatId; }
    const std::optional<NuvraChatChat> &selectedChat() const { return m_selectedChat; }
    // The chat ids that together form the selected conversation.
    const QStringList &selectedChatSourceIds() const { return m_selectedChatSourceIds; }
    // Newest first.
    NuvraChatMessagesPtr messages() const { return m_messages; }
    NuvraChatTypeCountsPtr messageTypeCounts() const { return m_messageTypeCounts; }
    // None while unknown.
    std::optional<qint64> messageCount() const { return m_messageCount; }
    const QString &messageTypeFilter() const { return m_messageTypeFilter; }
    const QString &messageSearchQuery() const { return m_messageSearchQuery; }
    const QString &chatSearchQuery() const { return m_chatSearchQuery; }
    NuvraChatContactsPtr contacts() const { return m_contacts; }
    NuvraChatContactIndexPtr contactsByJID() const { return m_contactsByJID; }
    NuvraChatUnreadCountsPtr unreadCounts() const { return m_unreadCounts; }
    bool isLoadingChats() const { return m_isLoadingChats; }
    bool isLoadingMessages() const { return m_isLoadingMessages; }
    bool isSending() const { return m_isSending; }
    bool hasLoadedChats() const { return m_hasLoadedChats; }
    const QString &chatsError() const { return m_chatsError; }
    const QString &messagesError() const { return m_messagesError; }
    bool appForeground() const { return m_appForeground; }
    int chatPageLimit() const { return m_chatPageLimit; }
    int messageWindowLimit() const { return m_messageWindowLimit; }
    bool isCacheMode() const { return m_hook.has_value(); }
    bool isDisposed() const { return m_disposed; }
    // The conversation is being looked up, fetched or settling.
    bool isHydratingSelectedMessages() const;
    bool hasMoreRenderedChats() const;
    bool hasMoreRenderedMessages() const;

    // Cache mode, once per controller: the hooks, every contact row of the
    // cache and a factory of the unread-counts watch; then the queries.
    void enableLocalCache(NuvraChatLocalCacheHook hook, Stream<std::vector<CachedContact>> contacts,
                          std::function<Stream<CachedUnreadCounts>()> unreadCounts);
    void setLocalCacheQueries(NuvraChatLocalCacheQueries queries);

    // Selection. furtherChatIds: other ids of the same conversation as the
    // screen knows them. None clears the selection.
    QCoro::Task<> selectChat(std::optional<NuvraChatChat> chat, QStringList furtherChatIds = {});
    void applySelectedChatSourceIds(const QStringList &ids);

    using PersistSelectChat = std::function<QCoro::Task<>(std::optional<QString>)>;
    using PersistText = std::function<QCoro::Task<>(QString)>;
    // The navigation repository's selectChat, setMessageSearchQuery and
    // setMessageTypeFilter; enabling clears the selection until a navigation
    // value arrives.
    void enablePersistentNavigation(PersistSelectChat selectChat, PersistText setMessageSearchQuery,
                                    PersistText setMessageTypeFilter);
    void disablePersistentNavigation();
    bool hasPersistentNavigation() const { return bool(m_persistSelectChat); }
    // Mirrors the selection, type filter and message search of a navigation
    // value.
    void applyEffectiveNav(const NuvraChatEffectiveNav &nav);

    // Loading, paging, search and counts.
    QCoro::Task<> reload();
    QCoro::Task<> prefetchMoreChats();
    QCoro::Task<> prefetchOlderRenderedMessages();
    QCoro::Task<> ensureMessageWindowLimit(int limit);
    void setChatSearchQuery(const QString &query);
    void clearChatSearch() { setChatSearchQuery(QString()); }
    QCoro::Task<> setMessageSearchQuery(QString query);
    QCoro::Task<> clearMessageSearch() { return setMessageSearchQuery(QString()); }
    QCoro::Task<> setMessageTypeFilter(QString filter);
    QCoro::Task<QList<NuvraChatMessageTypeCount>> refreshMessageTypeCounts();
    // Images and videos of the conversation strictly between the two times,
    // oldest first; at most 40 (the oldest after `after` when only it is
    // given, else the newest).
    QCoro::Task<QList<NuvraChatMessage>> loadChatMediaMessages(std::optional<QDateTime> after = std::nullopt,
                                                               std::optional<QDateTime> before = std::nullopt);

    // Sending to the selected conversation; one send at a time. Nothing is
    // written locally: the message shows when the runtime reports it.
    QCoro::Task<NuvraChatSendResult> sendTextMessage(QString text,
                                                     std::optional<NuvraChatReplyReference> replyTo = std::nullopt);
    QCoro::Task<NuvraChatSendResult> sendMediaMessage(QString caption, NuvraChatUploadFile file, QString kind,
                                                      NuvraChatUploadProgress onProgress,
                                                      std::optional<NuvraChatReplyReference> replyTo = std::nullopt);

    // A send whose message went out but whose answer never came: it may have
    // been sent. Kept, per chat, until a message of the user's own of that
    // kind and text, from that time on and not in the chat before, shows in
    // the conversation, or a later send to the chat is confirmed.
    struct UnconfirmedSend {
        QString chatId;
        // The trimmed text, or the caption of a file.
        QString text;
        // "text", or the kind of the file sent.
        QString kind;
        QDateTime sentAt;
        // The messages the conversation showed when the send started: none
        // of them is its message. Only those stamped from sentAt on count.
        QSet<QString> shownBefore;
        // The sidecar's ids of the send when it answered and the message
        // then never showed; empty when its answer was lost.
        QString messageId;
        QString ledgerId;
        bool operator==(const UnconfirmedSend &) const = default;
    };
    const QList<UnconfirmedSend> &unconfirmedSends() const { return m_unconfirmedSends; }
    bool hasUnconfirmedSend(const QString &chatId) const;
    // Whether this text (trimmed) is that of an unconfirmed send of this
    // kind ("text", or a file's kind) to the chat.
    bool isUnconfirmed(const QString &chatId, const QString &text, const QString &kind = QStringLiteral("text")) const;
    // Those of another controller (services made anew for the window), kept
    // here too unless the same send is kept already.
    void adoptUnconfirmedSends(const QList<UnconfirmedSend> &sends);

    // A message the sidecar took but then reported failed, or that never
    // showed in its chat: its text goes back to the chat's composer, after
    // whatever was typed there since.
    struct ReturnedSend {
        QString chatId;
        QString text;
        // The sidecar's reason when it reported the send failed.
        QString reason;
        // Never seen rather than reported failed: it may still have gone.
        bool mayHaveGone = false;
    };
    // Called inside sendReturned by the composer that puts the text in its
    // field; a text nobody claims is stored as the chat's draft instead.
    void claimReturnedSend() { m_returnedSendClaimed = true; }
    // Appends a returned text to a chat's stored draft (one database job);
    // none: a text no composer claims is left to the notice.
    using StoreReturnedText = std::function<QCoro::Task<>(QString chatId, QString text)>;
    void setReturnedTextStore(StoreReturnedText store) { m_storeReturnedText = std::move(store); }

    // Read receipts go out only while the app is in front.
    void setAppForeground(bool foreground);
    QCoro::Task<> maybeMarkSelectedChatRead();

    // The AI context of the selected conversation.
    QCoro::Task<QList<NuvraChatMessage>> loadAiContextMessages(NuvraChatNavAiContextWindow window);
    QCoro::Task<> ensureAiContextHydrated(NuvraChatNavAiContextWindow window);
    QCoro::Task<> ensureSelectedChatContextWindowMessageCount(NuvraChatNavAiContextWindow window, QDateTime now);
    std::optional<qint64> selectedChatContextWindowMessageCount(const NuvraChatNavAiContextWindow &window,
                                                                const QDateTime &now) const;

    // Avatars and media. The addresses carry the runtime's token: load them
    // inside the app only.
    QString avatarURLForJID(const QString &jid) const;
    QString selfAvatarURL() const;
    QString selfAvatarURLForOwnJIDs(const QStringList &ownJids) const;
    QCoro::Task<QString> resolveAvatarURL(QString url);
    void invalidateAvatarURL(const QString &jid);
    QCoro::Task<NuvraChatResolvedMediaURLs> resolveMediaURLs(NuvraChatMessage message);
    QCoro::Task<QString> resolveMediaURL(NuvraChatMessage message, NuvraChatMediaURLRole role,
                                         bool downloadIfMissing = true);

    // Ends every watch and timer; running work finishes without touching
    // the state or notifying. Also done by the destructor.
    void dispose();

signals:
    // The runtime took a message of this window for the chat; the message
    // itself shows once the runtime reports it.
    void messageSent(const QString &chatId);
    // The message of a send that was not confirmed showed in its chat: it
    // was sent, and its text (of that kind: "text" or a file's) is no draft
    // any more.
    void unconfirmedSendDelivered(const QString &chatId, const QString &text, const QString &kind);
    // A taken message failed or never showed: say so, and give its text back.
    void sendReturned(const NuvraChatDataController::ReturnedSend &returned);

private:
    struct Subscriptions;

    // Chat list, contacts, unread counts, selection (cache mode).
    // The selection after a new chat list: without persistent navigation
    // the selected chat if still listed, else the newest; with it the
    // navigation's id and its listed record, else previous when it is that
    // chat.
    void selectFromChats(const std::optional<NuvraChatChat> &previous);
    std::optional<NuvraChatChat> listedChatOr(const std::optional<QString> &id,
                                              const std::optional<NuvraChatChat> &previous) const;
    void resubscribeChatsStream();
    void applyLocalChatRows(const std::vector<CachedChat> &rows);
    void applyContactRows(const std::vector<CachedContact> &rows);
    void applyUnreadCounts(const CachedUnreadCounts &counts);
    void applyPersistentNavigationMirror(const QString &search, const QString &filter,
                                         const std::optional<QString> &selectedId);
    // Empties the shown messages and counts; the count becomes unknown.
    void clearShownMessages();
    void resetMessageWindow();
    void clearContextWindowCounts();
    QStringList selectedMessageChatIds() const;
    bool hasChatIdsWatch() const;
    QString trimmedSelectedChatId() const;

    // The message window of the selected conversation (cache mode).
    void resubscribeSelectedChatSourceIds(bool hydrate = false);
    void resubscribeMessagesStream(bool hydrate = false);
    void applyChatIds(const QString &forChatId, const QStringList &emitted);
    void applyMessageRows(const QString &windowKey, const std::vector<CachedMessage> &rows);
    QCoro::Task<> hydrateLocalMessageWindow(QStringList chatIds);
    void rehydrateStaleLocalMessageWindow(const QStringList &chatIds);
    void settleLocalMessageWindow(const QString &key);
    bool clearLocalMessageWindowSettle(const QString &key);
    void clearLocalMessageWindowSettles();
    void invalidateLocalMessageHydration();
    QString localMessageWindowKey(const QStringList &chatIds) const;

    // Remote mode.
    QCoro::Task<> loadContactsBestEffort();
    QCoro::Task<> loadMessages(QStringList chatIds);
    QCoro::Task<QList<NuvraChatMessage>> fetchMessagesForChatIds(QStringList chatIds, std::optional<int> limit = {},
                                                                 std::optional<QString> type = {});
    QCoro::Task<QList<NuvraChatMessageTypeCount>> fetchTotalMessageTypeCountsForChatIds(QStringList chatIds,
                                                                                        std::optional<QDateTime> before,
                                                                                        QString query,
                                                                                        std::optional<QDateTime> since);
    QCoro::Task<QList<NuvraChatMessageTypeCount>> withFromMeCountFallback(QStringList chatIds,
                                                                          QList<NuvraChatMessageTypeCount> counts);
    QCoro::Task<> reloadSelectedMessages();
    // Without a cache: the chat a message was just sent to takes the time of
    // now and the top of the list.
    void bumpChatAfterRemoteSend(const QString &chatId);
    // Awaits a send; one whose answer was lost is kept as unconfirmed and
    // still throws, unless its message shows already.
    QCoro::Task<NuvraChatSendResult> keepUnconfirmed(QCoro::Task<NuvraChatSendResult> send, QString chatId,
                                                     QString text, QString kind);
    // Keeps a send whose answer was lost; false when its message shows
    // already (the send is then as good as confirmed).
    bool noteUnconfirmedSend(UnconfirmedSend send);
    // Writes the chat's unconfirmed text sends beside its draft (cache mode).
    void storeUnconfirmedSends(const QString &chatId);
    // At the start of cache mode: the unconfirmed sends kept beside the
    // drafts come back while their draft still holds their text; those the
    // cache knows to have gone or failed since end as a live one would.
    QCoro::Task<> restoreUnconfirmedSends();
    // Ends the unconfirmed sends whose message the conversation shows now.
    void settleUnconfirmedSends();
    // A delivered send's text leaves its chat's stored draft (cache mode).
    void takeDeliveredTextFromDraft(const UnconfirmedSend &send);
    bool isShownMessageOf(const UnconfirmedSend &send) const;
    // The ids of the messages shown now when the chat is the selected one.
    QSet<QString> shownMessageIds(const QString &chatId, const QDateTime &since) const;
    // A send to the chat was confirmed: the sidecar takes sends again, and
    // what was kept of an earlier one is the user's to look at.
    void noteConfirmedSend(const UnconfirmedSend &send, const NuvraChatSendResult &result);
    void applySendOutcome(const NuvraChatSendOutcome &outcome);
    void returnSend(const UnconfirmedSend &send, const QString &reason, bool mayHaveGone);
    QCoro::Task<> narrowMessages(PersistText persist, QString NuvraChatDataController::*field, QString value);
    QCoro::Task<QList<NuvraChatMessageTypeCount>> refreshSelectedMessageTypeCounts(QStringList chatIds);

    // Sending and receipts.
    // text: the message's text or caption, by which a page that lists it
    // under another id is matched to it.
    QCoro::Task<NuvraChatSendResult> runSend(QString text, std::function<QCoro::Task<NuvraChatSendResult>()> send);
    QCoro::Task<> markChatsRead(QList<std::pair<QString, QList<NuvraChatReadReceiptTarget>>> targets);

    // Media and avatars.
    NuvraChatMessage withDerivedSenderAvatar(const NuvraChatMessage &message) const;
    // The media JSON with the sidecar's addresses of the message's media.
    NuvraChatMessage withMediaAddresses(const NuvraChatMessage &message) const;
    NuvraChatChat withDerivedChatAvatar(const NuvraChatChat &chat) const;
    QCoro::Task<QString> resolveMediaStoreObjectURL(QString storeId);
    QCoro::Task<std::optional<NuvraChatMediaDownloadResult>> downloadMessageMedia(QString messageId);

    void notify();
    QList<NuvraChatMessage> publishableMessages(const QList<NuvraChatMessage> &messages) const;

    const bool m_remoteEnabled;
    NuvraChatFullHistoryDataApi *const m_dataApi;
    const NuvraChatDataControllerTimings m_timings;

    NuvraChatChatsPtr m_chats;
    std::optional<QString> m_selectedChatId;
    std::optional<NuvraChatChat> m_selectedChat;
    QStringList m_selectedChatSourceIds;
    NuvraChatMessagesPtr m_messages;
    NuvraChatTypeCountsPtr m_messageTypeCounts;
    std::optional<qint64> m_messageCount;
    QString m_messageTypeFilter;
    QString m_messageSearchQuery;
    QString m_chatSearchQuery;
    NuvraChatContactsPtr m_contacts;
    NuvraChatContactIndexPtr m_contactsByJID;
    NuvraChatUnreadCountsPtr m_unreadCounts;
    bool m_isLoadingChats = false;
    bool m_isLoadingMessages = false;
    bool m_isSending = false;
    QList<UnconfirmedSend> m_unconfirmedSends;
    // The messages of the latest confirmed sends: each is the message of
    // that send, never of one whose answer was lost.
    QStringList m_confirmedSendMessageIds;
    // Confirmed sends whose message the sync engine may still report
    // failed or missing, with the sidecar's ids of each.
    struct AwaitedSend {
        UnconfirmedSend send;
        QString ledgerId;
        QString messageId;
    };
    QList<AwaitedSend> m_awaitedSends;
    // The messages the sidecar reported as sent by a send: only such a
    // message can be that of a send whose answer was lost, never one the
    // user wrote on the phone.
    QStringList m_reportedSentMessageIds;
    bool m_returnedSendClaimed = false;
    StoreReturnedText m_storeReturnedText;
    bool m_hasLoadedChats = false;
    QString m_chatsError;
    QString m_messagesError;
    bool m_appForeground = true;
    int m_chatPageLimit = initialChatPageLimit;
    int m_messageWindowLimit = messageWindowStep;

    bool m_disposed = false;
    qsizetype m_chatRowCount = 0;
    bool m_isPrefetchingChats = false;
    quint64 m_messageLoadGeneration = 0;
    quint64 m_typeCountGeneration = 0;
    QHash<QString, qint64> m_contextWindowMessageCounts;
    QSet<QString> m_contextWindowCountsInFlight;
    std::optional<QString> m_mirroredSelectedChatId;
    PersistSelectChat m_persistSelectChat;
    PersistText m_persistMessageSearchQuery;
    PersistText m_persistMessageTypeFilter;
    std::optional<NuvraChatLocalCacheHook> m_hook;
    NuvraChatLocalCacheQueries m_queries;
    QSet<QString> m_hydratedWindowKeys;
    QSet<QString> m_hydratingWindowKeys;
    QSet<QString> m_aiContextHydratedKeys;
    QSet<QString> m_aiContextHydratingKeys;
    QSet<QString> m_settlingWindowKeys;
    std::map<QString, std::unique_ptr<QTimer>> m_settleTimers;
    QHash<QString, QString> m_mediaObjectURLs;
    QHash<QString, QString> m_avatarObjectURLs;
    QHash<QString, Completion<NuvraChatAvatarObjectURL>> m_avatarRequests;
    QHash<QString, Completion<NuvraChatMediaDownloadResult>> m_mediaDownloads;
    QSet<QString> m_markReadInFlight;
    bool m_awaitingLocalMessages = false;
    bool m_sourceIdsPending = false;

    std::unique_ptr<Subscriptions> m_subscriptions;
};

// The shell places its data controller at the root of its window; widgets
// below find it here instead of being handed it through every constructor.
namespace NuvraChatDataControllerScope
{
void attach(QObject *root, NuvraChatDataController *controller);
// The controller of the object or its nearest ancestor that holds one.
NuvraChatDataController *maybeOf(const QObject *context);
} // namespace NuvraChatDataControllerScope

namespace detail
{

// Contacts under their trimmed id, then the canonical id, then the trimmed
// and canonical phone id; an earlier key is never replaced by a later pass.
NuvraChatContactsByJid indexContactsByJID(const QList<NuvraChatContact> &contacts);
// The sum of the counts, from-me and reaction entries left out (they
// overlap the others).
qint64 messageCountFromTypeCounts(const QList<NuvraChatMessageTypeCount> &counts);

// The unconfirmed text sends as they are kept beside a draft (a JSON array;
// empty for none), and back. Sends of files are not kept: the file is not.
QString unconfirmedSendsJson(const QList<NuvraChatDataController::UnconfirmedSend> &sends);
QList<NuvraChatDataController::UnconfirmedSend> unconfirmedSendsFromJson(const QString &chatId, const QString &json);
// Whether a draft holds a text: the whole draft or its last line (a text
// given back after what was typed), trimmed.
bool draftHoldsText(const QString &draft, const QString &text);

// What the cache tells of a kept send: its message is there (reported sent
// by the sidecar, or named in the send's answer), the sidecar reported it
// failed, or nothing yet.
struct KeptSendFate {
    enum class Kind { unknown, sent, failed };
    Kind kind = Kind::unknown;
    // The sidecar's reason of a failure.
    QString reason;
    // Unknown: the messages the sidecar reported sent for it that the cache
    // does not hold yet.
    QStringList reportedMessageIds;
};
KeptSendFate keptSendFate(const NuvraChatDataController::UnconfirmedSend &send,
                          const std::vector<CachedSendLedger> &reports, const QSet<QString> &ownMessageIds);
bool isFromMeTypeCount(const QString &type);
// The incoming messages of the conversation that are newer than what the
// user has read, per chat in the order the chats first appear.
QList<std::pair<QString, QList<NuvraChatReadReceiptTarget>>> readReceiptTargets(const QList<NuvraChatMessage> &messages,
                                                                                const QList<NuvraChatChat> &chats,
                                                                                const QStringList &conversationIds,
                                                                                const QString &fallbackChatId);

} // namespace detail

} // namespace nuvra_chat
