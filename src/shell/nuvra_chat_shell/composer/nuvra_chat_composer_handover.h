#pragma once

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_notifier.h"
#include "data/ai/nuvra_chat_ai_records.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace nuvra_chat
{

// Two of the small controllers that carry a text between the message
// composer and the AI pane, which never call each other. The shell makes
// one of each per window and hands them to both.

// A composer text handed from the AI pane when there is no navigation store
// to carry it as a draft. Every replace raises the revision; the composer
// applies a revision it has not seen, for its own chat only.
class ComposerDraftController : public ChangeNotifier
{
    Q_OBJECT
public:
    using ChangeNotifier::ChangeNotifier;

    const QString &text() const { return m_text; }
    const QString &chatId() const { return m_chatId; }
    qint64 revision() const { return m_revision; }

    // Notifies every time, also with the same text and chat.
    void replace(const QString &text, const QString &chatId);

private:
    QString m_text;
    QString m_chatId;
    qint64 m_revision = 0;
};

enum class ComposerAiActionKind { rephrase };

// One request of the composer that the AI pane serves.
class ComposerAiActionRequest
{
public:
    ComposerAiActionRequest(ComposerAiActionKind kind, QString instruction);

    ComposerAiActionKind kind() const { return m_kind; }
    const QString &instruction() const { return m_instruction; }
    // Answers the composer's wait; later calls do nothing.
    void complete(std::optional<NuvraChatAiResult> result) const;
    bool isCompleted() const { return m_done.isCompleted(); }
    QCoro::Task<std::optional<NuvraChatAiResult>> wait() const;

private:
    ComposerAiActionKind m_kind;
    QString m_instruction;
    Completion<std::optional<NuvraChatAiResult>> m_done;
};

// The slot through which the composer asks the AI pane to rephrase its
// draft. A request that no pane takes while it is announced, or that a newer
// request replaces, is answered with none at once: the composer never waits
// for a request nobody will serve.
class ComposerAiActionController : public ChangeNotifier
{
    Q_OBJECT
public:
    using ChangeNotifier::ChangeNotifier;

    QCoro::Task<std::optional<NuvraChatAiResult>> requestRephrase(QString text);
    // The pending request, emptying the slot; no notification.
    std::shared_ptr<ComposerAiActionRequest> takePending();
    bool hasPending() const { return bool(m_pending); }

private:
    std::shared_ptr<ComposerAiActionRequest> m_pending;
};

} // namespace nuvra_chat
