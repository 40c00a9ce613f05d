/*
 * Implements the controllers as plain state plus notification: a setter stores the new value first
 * and then notifies, so listeners read the finished state. The focus and reply setters return
 * early when nothing changed, while replacing a draft text always notifies. A rephrase request
 * also passes through a slot: it is stored, announced, and either taken by a listener during the
 * notification or answered with none.
 */
#include "nuvra_chat_composer_handover.h"

#include "core/nuvra_chat_strings.h"

namespace nuvra_chat
{

void ComposerDraftController::replace(const QString &text, const QString &chatId)
{
    m_text = text;
    m_chatId = trimWs(chatId);
    ++m_revision;
    notifyListeners();
}

void ComposerDraftController::holdDraft(const QString &chatId, const QString &text, std::optional<qint64> revision)
{
    const QString id = trimWs(chatId);
    // A blank id names no chat, so nothing is stored for it.
    if (!id.isEmpty())
        m_held.insert(id, ComposerHeldDraft{text, revision});
}

std::optional<ComposerHeldDraft> ComposerDraftController::heldDraft(const QString &chatId) const
{
    const auto found = m_held.constFind(trimWs(chatId));
    if (found == m_held.cend())
        return std::nullopt;
    return *found;
}

bool ComposerDraftController::clearSentDraft(const QString &chatId, const QString &sentText)
{
    const QString id = trimWs(chatId);
    const auto found = m_held.find(id);
    // Both texts are compared trimmed, so a held "hi " still matches a sent "hi". Any further
    // typing makes them differ and keeps the draft.
    if (id.isEmpty() || found == m_held.end() || trimWs(found->text) != trimWs(sentText))
        return false;
    // Cleared before the signal, so a slot that asks for the held draft gets the empty text. The
    // entry and its revision stay. The iterator is not used after the emit, since a slot may
    // change the hash.
    found->text.clear();
    emit sentDraftCleared(id, sentText);
    return true;
}

void ComposerFocusController::setManualFocused(bool focused)
{
    if (focused == m_manual)
        return;
    m_manual = focused;
    notifyListeners();
}

void ComposerFocusController::setAiFocused(bool focused)
{
    if (focused == m_ai)
        return;
    m_ai = focused;
    notifyListeners();
}

bool sameReplyReference(const std::optional<NuvraChatReplyReference> &a,
                        const std::optional<NuvraChatReplyReference> &b)
{
    // Past this check both hold a value, so the dereferences below are valid.
    if (!a || !b)
        return !a && !b;
    return a->chatId == b->chatId && a->messageId == b->messageId && a->senderJid == b->senderJid &&
           a->senderDisplayName == b->senderDisplayName && a->type == b->type && a->text == b->text;
}

void ComposerReplyController::setReplyTo(const std::optional<NuvraChatReplyReference> &reference)
{
    if (sameReplyReference(m_replyTo, reference))
        return;
    m_replyTo = reference;
    notifyListeners();
}

ComposerAiActionRequest::ComposerAiActionRequest(ComposerAiActionKind kind, QString instruction)
    : m_kind(kind), m_instruction(std::move(instruction))
{
}

void ComposerAiActionRequest::complete(std::optional<NuvraChatAiResult> result) const
{
    m_done.complete(std::move(result));
}

QCoro::Task<std::optional<NuvraChatAiResult>> ComposerAiActionRequest::wait() const
{
    // The coroutine keeps its own copy, so it does not reach into this request once it is
    // suspended.
    const auto done = m_done;
    co_return co_await done.wait();
}

QCoro::Task<std::optional<NuvraChatAiResult>> ComposerAiActionController::requestRephrase(QString text)
{
    auto request = std::make_shared<ComposerAiActionRequest>(ComposerAiActionKind::rephrase, std::move(text));
    // The slot already holds the new request when the replaced one is answered with none.
    if (auto replaced = std::exchange(m_pending, request))
        replaced->complete(std::nullopt);
    // Listeners run synchronously: a pane that serves requests has taken
    // this one when the notification returns.
    notifyListeners();
    // Compares with this very request instead of testing for null: a listener may have started a
    // newer one meanwhile, which must stay in the slot and has already answered this one.
    if (m_pending == request) {
        m_pending.reset();
        request->complete(std::nullopt);
    }
    co_return co_await request->wait();
}

std::shared_ptr<ComposerAiActionRequest> ComposerAiActionController::takePending()
{
    // Empties the slot in the same step, so a second call gets null and one request is not served
    // twice.
    return std::exchange(m_pending, nullptr);
}

} // namespace nuvra_chat
