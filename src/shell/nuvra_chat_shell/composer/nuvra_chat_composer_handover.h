#pragma once

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_notifier.h"
#include "model/ai/nuvra_chat_ai_records.h"
#include "model/nuvra_chat_chat_records.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <memory>
#include <optional>

namespace nuvra_chat
{

// The four small controllers that carry state between the message composer,
// the AI pane, the message rows and the bottom bar, which never call each
// other. The main window makes one of each, hands them to every view that
// uses them and destroys them after those views. They store a value and
// notify; what to do with the value is the listener's decision.
// Notification is synchronous: a listener sees the new value before the
// setter returns.

// What a window's composer last held for a chat: the text, and the stored
// draft revision it had applied (none while the navigation had not yet named
// its chat).
struct ComposerHeldDraft {
    QString text;
    std::optional<qint64> revision;
};

// A composer text handed from the AI pane when there is no navigation store
// to carry it as a draft. Every replace raises the revision; the composer
// applies a revision it has not seen, for its own chat only.
//
// It also holds, per chat, what the window's composer holds now, updated on
// every change of its field. A composer made again for the same chat (the
// window's layout changes, the link returns) starts from it: the navigation
// value repeats only on a new revision, so its draft text can be older than
// the typing, and the old composer's last write may still be on its way.
class ComposerDraftController : public ChangeNotifier
{
    Q_OBJECT
public:
    using ChangeNotifier::ChangeNotifier;

    const QString &text() const { return m_text; }
    const QString &chatId() const { return m_chatId; }
    qint64 revision() const { return m_revision; }

    // Keeps the text as given and the chat id trimmed; raises the revision
    // and notifies every time, also with the same text and chat.
    void replace(const QString &text, const QString &chatId);

    // What a composer of the chat (trimmed id) holds; no notification.
    void holdDraft(const QString &chatId, const QString &text, std::optional<qint64> revision);
    std::optional<ComposerHeldDraft> heldDraft(const QString &chatId) const;
    const QHash<QString, ComposerHeldDraft> &heldDrafts() const { return m_held; }
    // After a send whose composer is gone: when the chat's held text,
    // trimmed, is still the sent text, it becomes empty, sentDraftCleared
    // tells a composer of that chat made since, and true is returned (the
    // caller then clears the stored draft).
    bool clearSentDraft(const QString &chatId, const QString &sentText);

signals:
    void sentDraftCleared(const QString &chatId, const QString &sentText);

private:
    QString m_text;
    QString m_chatId;
    qint64 m_revision = 0;
    QHash<QString, ComposerHeldDraft> m_held;
};

// Which text field holds the keyboard focus: the message composer's field
// ("manual") or the AI pane's prompt. Each flag notifies only when it changes.
class ComposerFocusController : public ChangeNotifier
{
    Q_OBJECT
public:
    using ChangeNotifier::ChangeNotifier;

    bool manualFocused() const { return m_manual; }
    bool aiFocused() const { return m_ai; }
    void setManualFocused(bool focused);
    void setAiFocused(bool focused);

private:
    bool m_manual = false;
    bool m_ai = false;
};

// Whether two reply targets name the same message: both none, or all six
// fields equal as exact texts.
bool sameReplyReference(const std::optional<NuvraChatReplyReference> &a,
                        const std::optional<NuvraChatReplyReference> &b);

// The message the next sent message quotes.
class ComposerReplyController : public ChangeNotifier
{
    Q_OBJECT
public:
    using ChangeNotifier::ChangeNotifier;

    const std::optional<NuvraChatReplyReference> &replyTo() const { return m_replyTo; }
    // The same target again (sameReplyReference) changes nothing and sends
    // no notification.
    void setReplyTo(const std::optional<NuvraChatReplyReference> &reference);
    void clear() { setReplyTo(std::nullopt); }

private:
    std::optional<NuvraChatReplyReference> m_replyTo;
};

enum class ComposerAiActionKind { rephrase };

// One request of the composer that the AI pane serves. Shared between the
// composer's wait and the pane that took it.
class ComposerAiActionRequest
{
public:
    ComposerAiActionRequest(ComposerAiActionKind kind, QString instruction);

    ComposerAiActionKind kind() const { return m_kind; }
    // The composer's draft, trimmed by the composer.
    const QString &instruction() const { return m_instruction; }
    // Answers the composer's wait (none: nothing to apply); later calls do
    // nothing.
    void complete(std::optional<NuvraChatAiResult> result) const;
    bool isCompleted() const { return m_done.isCompleted(); }
    QCoro::Task<std::optional<NuvraChatAiResult>> wait() const;

private:
    ComposerAiActionKind m_kind;
    QString m_instruction;
    Completion<std::optional<NuvraChatAiResult>> m_done;
};

// The slot through which the composer asks the AI pane to rephrase its
// draft. The pane takes a request during the notification that announces
// it. A request that no pane takes then, or that a newer request replaces,
// is answered with none at once: the composer never waits for a request
// nobody will serve.
class ComposerAiActionController : public ChangeNotifier
{
    Q_OBJECT
public:
    using ChangeNotifier::ChangeNotifier;

    QCoro::Task<std::optional<NuvraChatAiResult>> requestRephrase(QString text);
    // The pending request, emptying the slot; no notification. Null when
    // the slot is empty.
    std::shared_ptr<ComposerAiActionRequest> takePending();
    bool hasPending() const { return bool(m_pending); }

private:
    std::shared_ptr<ComposerAiActionRequest> m_pending;
};

} // namespace nuvra_chat
