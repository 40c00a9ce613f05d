#include "nuvra_chat_manual_composer.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_strings.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "data/nav/nuvra_chat_nav_repository.h"
#include "model/ai/nuvra_chat_ai_records.h"
#include "nuvra_chat_composer_handover.h"
#include "nuvra_chat_composer_views.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"
#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_haptics.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QApplication>
#include <QBuffer>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QSettings>
#include <QTextCursor>
#include <QVBoxLayout>

namespace nuvra_chat
{

void EffectiveNavHolder::watch(const Stream<NuvraChatEffectiveNavPtr> &stream)
{
    m_subscription = stream.listen(this, [this](const NuvraChatEffectiveNavPtr &value) { setValue(value); });
}

void EffectiveNavHolder::setValue(NuvraChatEffectiveNavPtr value)
{
    m_value = std::move(value);
    notifyListeners();
}

ComposerNavSource EffectiveNavHolder::source()
{
    return {this, [this] { return m_value; }};
}

QString returnedSendNotice(const NuvraChatDataController::ReturnedSend &returned)
{
    if (returned.mayHaveGone)
        return QStringLiteral("Your message has not shown in the chat, but it may already have been sent. Its text "
                              "is back in the composer: check the chat before sending it again.");
    const QString reason = trimWs(returned.reason);
    const QString notSent = reason.isEmpty() ? QStringLiteral("Your message was not sent.")
                                             : QStringLiteral("Your message was not sent (%1).").arg(reason);
    return notSent + (returned.text.isEmpty() ? QStringLiteral(" Its text is still in the composer.")
                                              : QStringLiteral(" Its text is back in the composer."));
}

std::function<QWidget *(const QString &, QWidget *)> manualComposerFactory(ManualComposerServices services)
{
    return [services](const QString &chatId, QWidget *parent) -> QWidget * {
        return new ManualComposer(chatId, services, parent);
    };
}

namespace detail
{

EmojiWeights loadComposerEmojiWeights()
{
    const QSettings settings;
    const QVariant stored = settings.value(QLatin1String(composerEmojiWeightsKey));
    if (!stored.isValid())
        return defaultEmojiWeights();
    return emojiWeightsFromJson(stored.toString()).value_or(defaultEmojiWeights());
}

} // namespace detail

namespace
{

// The suggestion of an AI answer: its body, else its markdown, trimmed.
QString rephrasedText(const NuvraChatAiResult &result)
{
    const QString body = trimWs(result.body);
    return body.isEmpty() ? trimWs(result.markdown) : body;
}

std::optional<QByteArray> previewBytesFor(const ComposerFile &file, const QString &kind, qint64 length)
{
    if (kind != QLatin1String("image") || length > maxAttachmentPreviewBytes)
        return std::nullopt;
    return file.readAll();
}

bool isNotConfirmed(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const NuvraChatSendNotConfirmed &) {
        return true;
    } catch (...) {
        return false;
    }
}

// The store decides: what a window's composer holds follows only when the
// stored draft was still the sent text, so the two never disagree. A
// composer of another window content sees the raised revision instead.
QCoro::Task<> clearStoredSentDraft(NuvraChatNavRepository *nav, QPointer<ComposerDraftController> drafts,
                                   QString chatId, QString sentText)
{
    const bool cleared = co_await nav->clearSentComposerDraft(chatId, sentText);
    if (cleared && drafts)
        drafts->clearSentDraft(chatId, sentText);
}

} // namespace

ManualComposer::ManualComposer(const QString &chatId, ManualComposerServices services, QWidget *parent)
    : QWidget(parent), m_services(std::move(services)), m_ownChatId(trimWs(chatId))
{
    Q_ASSERT(m_services.dataController && m_services.replyController && m_services.aiActionController &&
             m_services.draftController && m_services.focusController);
    if (!m_services.pickFile)
        m_services.pickFile = pickComposerFileWithDialog;
    if (!m_services.openAsrSession)
        m_services.openAsrSession = [] { return NuvraChatAsrSession::open(); };
    m_emojiWeights = detail::loadComposerEmojiWeights();
    setAcceptDrops(true);
    buildViews();

    m_draftTimer.setSingleShot(true);
    m_draftTimer.setInterval(m_services.draftWriteDelay);
    connect(&m_draftTimer, &QTimer::timeout, this, &ManualComposer::flushComposerDraftPersist);

    seedDraft();
    connect(m_field, &QPlainTextEdit::textChanged, this, &ManualComposer::handleDraftTextChanged);
    m_connections << connect(qApp, &QApplication::focusChanged, this, [this](QWidget *old, QWidget *now) {
        if (old == m_field || now == m_field)
            handleDraftFocusChanged(now == m_field);
    });
    m_voiceRecorder = m_services.makeVoiceRecorder ? m_services.makeVoiceRecorder() : createNuvraChatVoiceRecorder();
    if (m_services.effectiveNav.notifier) {
        m_connections << connect(m_services.effectiveNav.notifier, &ChangeNotifier::changed, this, [this] {
            handleComposerDraftFromNav();
            rebuild();
        });
    }
    m_seenInsertedDraftRevision = m_services.draftController->revision();
    m_connections << connect(m_services.draftController, &ChangeNotifier::changed, this,
                             &ManualComposer::handleInsertedDraft);
    m_connections << connect(m_services.draftController, &ComposerDraftController::sentDraftCleared, this,
                             &ManualComposer::handleSentDraftCleared);
    m_shownReply = activeReplyTo();
    m_connections << connect(m_services.replyController, &ChangeNotifier::changed, this,
                             &ManualComposer::handleReplyChanged);
    m_connections << connect(m_services.dataController, &ChangeNotifier::changed, this, &ManualComposer::rebuild);
    m_connections << connect(m_services.dataController, &NuvraChatDataController::unconfirmedSendDelivered, this,
                             &ManualComposer::handleUnconfirmedSendDelivered);
    m_connections << connect(m_services.dataController, &NuvraChatDataController::sendReturned, this,
                             &ManualComposer::handleSendReturned);
    if (m_services.link.notifier)
        m_connections << connect(m_services.link.notifier, &ChangeNotifier::changed, this, &ManualComposer::rebuild);
    rebuild();
}

ManualComposer::~ManualComposer()
{
    disposeVoice();
    flushComposerDraftPersist();
    // Texts given back during a send that outlives this composer go to the
    // chat's stored draft, after what it held.
    if (m_services.navRepository) {
        for (const QString &returned : std::exchange(m_returnedWhileSending, {}))
            detach(NuvraChatServiceRuns::counted(
                       m_services.runs, m_services.navRepository->appendComposerDraftForChat(m_ownChatId, returned)),
                   QStringLiteral("composer returned text"));
    }
    for (const auto &connection : m_connections)
        disconnect(connection);
    // The children go after this body: nothing they signal may reach it.
    m_field->disconnect(this);
    m_services.focusController->setManualFocused(false);
    if (m_voiceRecorder)
        detach(m_voiceRecorder->dispose(), QStringLiteral("voice recorder dispose"));
}

NuvraChatEffectiveNavPtr ManualComposer::navValue() const
{
    return m_services.effectiveNav.value ? m_services.effectiveNav.value() : nullptr;
}

QString ManualComposer::draftText() const
{
    return m_field->toPlainText();
}

void ManualComposer::setDraftText(const QString &text)
{
    setFieldText(text);
}

void ManualComposer::seedDraft()
{
    // What this window's composer of the chat last held is at least as new
    // as the navigation's value of the same revision: that value does not
    // repeat for typing, and an old composer's last write may not be stored
    // yet. A newer revision (a draft pushed while no composer was there)
    // wins over it.
    const std::optional<ComposerHeldDraft> held = m_services.draftController->heldDraft(m_ownChatId);
    const NuvraChatEffectiveNavPtr nav = navValue();
    if (nav && navTargetsChat(*nav, m_ownChatId)) {
        m_appliedDraftRevision = nav->composerDraftRevision;
        m_storedDraft = nav->composerDraft;
        const bool heldIsCurrent = held && (!held->revision || *held->revision >= nav->composerDraftRevision);
        setFieldText(heldIsCurrent ? held->text : nav->composerDraft);
        m_showsUnstoredDraft = heldIsCurrent && !held->revision;
        storeUnstoredDraft(*nav);
    } else if (held) {
        setFieldText(held->text);
        m_showsUnstoredDraft = !held->revision;
    }
    holdDraft();
}

void ManualComposer::storeUnstoredDraft(const NuvraChatEffectiveNav &nav)
{
    // A text held in memory that no navigation value of this window has
    // seen (carried over from a window that could not store it) is the
    // chat's draft as much as one typed here: stored now, not only once the
    // user types in it. A text held from an earlier composer of this window
    // is on its way to the store already.
    if (std::exchange(m_showsUnstoredDraft, false) && draftText() != nav.composerDraft)
        scheduleComposerDraftPersist();
}

void ManualComposer::holdDraft()
{
    m_services.draftController->holdDraft(m_ownChatId, draftText(), m_appliedDraftRevision);
}

void ManualComposer::applyStoredDraft(const QString &text, FieldChange change)
{
    // The stored draft is already this text: a write of it now could only
    // land after a newer push and put the older text back.
    m_draftTimer.stop();
    m_pendingDraftText.reset();
    m_settingText = true;
    setFieldText(text, change);
    m_settingText = false;
    holdDraft();
}

void ManualComposer::handleSentDraftCleared(const QString &chatId, const QString &sentText)
{
    if (chatId != m_ownChatId || m_sending || trimWs(draftText()) != trimWs(sentText))
        return;
    applyStoredDraft(QString());
}

void ManualComposer::handleUnconfirmedSendDelivered(const QString &chatId, const QString &text, const QString &kind)
{
    // A send that was not confirmed reached the chat after all: what was
    // kept for it was sent, and goes as after any send.
    if (chatId != m_ownChatId || m_sending)
        return;
    if (kind != QLatin1String("text")) {
        if (!m_attachment || m_attachment->kind != kind || m_unconfirmedAttachmentCaption != text)
            return;
        m_attachment.reset();
        m_unconfirmedAttachmentCaption.reset();
        if (text.isEmpty()) {
            rebuild();
            return;
        }
    }
    const QString held = trimWs(draftText());
    if (held == text)
        setFieldText(QString());
    else if (held.endsWith(QLatin1Char('\n') + text))
        setFieldText(held.chopped(text.size() + 1));
    rebuild();
}

void ManualComposer::handleSendReturned(const NuvraChatDataController::ReturnedSend &returned)
{
    if (returned.chatId != m_ownChatId || returned.text.isEmpty())
        return;
    m_services.dataController->claimReturnedSend();
    if (m_sending)
        m_returnedWhileSending.append(returned.text);
    else
        appendReturnedText(returned.text);
}

void ManualComposer::appendReturnedText(const QString &text)
{
    const QString typed = draftText();
    if (trimWs(typed) == text)
        return;
    setFieldText(isBlank(typed) ? text : typed + QLatin1Char('\n') + text, FieldChange::edit);
    rebuild();
}

bool ManualComposer::holdsUnconfirmedSend() const
{
    const NuvraChatDataController *data = m_services.dataController;
    if (m_attachment && m_unconfirmedAttachmentCaption)
        return data->isUnconfirmed(m_ownChatId, *m_unconfirmedAttachmentCaption, m_attachment->kind);
    if (m_attachment)
        return false;
    // A text given back after what was typed is the field's last line.
    const QString held = trimWs(draftText());
    const QString lastLine = held.section(QLatin1Char('\n'), -1);
    return data->isUnconfirmed(m_ownChatId, held) || data->isUnconfirmed(m_ownChatId, lastLine);
}

void ManualComposer::setFieldText(const QString &text, FieldChange change)
{
    if (change == FieldChange::reset) {
        m_field->setPlainText(text);
    } else if (text != draftText()) {
        // setPlainText would also empty the undo history, and with it what
        // the user had typed.
        QTextCursor edit(m_field->document());
        edit.beginEditBlock();
        edit.select(QTextCursor::Document);
        edit.insertText(text);
        edit.endEditBlock();
    }
    QTextCursor cursor = m_field->textCursor();
    cursor.movePosition(QTextCursor::End);
    m_field->setTextCursor(cursor);
}

bool ManualComposer::isBusy() const
{
    return m_sending || m_rephrasing || m_services.dataController->isSending();
}

std::optional<NuvraChatReplyReference> ManualComposer::activeReplyTo() const
{
    const auto &reply = m_services.replyController->replyTo();
    if (reply && replyAppliesToChat(*reply, m_ownChatId))
        return reply;
    return std::nullopt;
}

bool ManualComposer::isExpanded() const
{
    if (m_recording)
        return false;
    return m_emojiRailShown || m_field->hasFocus() || !draftText().isEmpty() || m_attachment ||
           activeReplyTo().has_value() || m_pendingClip;
}

bool ManualComposer::canSend() const
{
    return !isBlank(draftText()) || m_attachment;
}

bool ManualComposer::isSendingAvailable() const
{
    return !m_services.link.sendingAvailable || m_services.link.sendingAvailable();
}

void ManualComposer::showComposerError(const std::exception_ptr &error)
{
    AppSnackBars::showError(userFacingMessage(error));
}

void ManualComposer::showSendFailedAfterLeaving(const std::exception_ptr &error)
{
    // A send whose answer was lost may have gone: its own words say so.
    if (isNotConfirmed(error))
        AppSnackBars::showError(userFacingMessage(error));
    else
        AppSnackBars::showError(QStringLiteral("A message was not sent: ") + userFacingMessage(error));
}

void ManualComposer::playSentFeedback()
{
    // The desktop has no click sound of its own to play after a send.
    playHaptic(HapticFeedback::SelectionClick);
}

// ---- Text and drafts -------------------------------------------------------

void ManualComposer::sendComposer()
{
    // Enter in the field while the runtime is away keeps the draft as it is;
    // the composer says why.
    if (m_recording || !isSendingAvailable())
        return;
    if (m_attachment)
        detach(sendPendingAttachment(), QStringLiteral("composer attachment send"));
    else
        detach(sendText(), QStringLiteral("composer send"));
}

QCoro::Task<> ManualComposer::sendText()
{
    const QString text = trimWs(draftText());
    if (m_sending || m_rephrasing || m_recording || text.isEmpty())
        co_return;
    const std::optional<NuvraChatReplyReference> reply = activeReplyTo();
    QPointer<ManualComposer> self(this);
    const SentDraftOwner owner = sentDraftOwner();
    // The field is disabled while the text is sent, and Qt hands the
    // keyboard to the next control: it comes back to the composer once the
    // send ends, sent or not (a slow runtime can take seconds to refuse).
    const KeyboardHandBack keyboard = KeyboardHandBack::ifFocusWithin(this);
    m_sending = true;
    rebuild();
    std::exception_ptr failure;
    try {
        co_await m_services.dataController->sendTextMessage(text, reply);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        if (!failure)
            owner.clearSent(text);
        else
            showSendFailedAfterLeaving(failure);
        co_return;
    }
    if (!failure) {
        setFieldText(QString());
        m_pendingClip.reset();
        if (reply)
            m_services.replyController->clear();
        playSentFeedback();
    } else {
        showComposerError(failure);
    }
    m_sending = false;
    for (const QString &returned : std::exchange(m_returnedWhileSending, {}))
        appendReturnedText(returned);
    rebuild();
    // After a send typing goes on in the field, even where the send came
    // from outside the composer; never over typing elsewhere meanwhile.
    if (keyboard.held())
        keyboard.giveBack(m_field);
    else if (!failure)
        KeyboardHandBack().giveBack(m_field);
}

void ManualComposer::clearDraft()
{
    if (m_sending || m_rephrasing || m_recording)
        return;
    if (draftText().isEmpty())
        return;
    setFieldText(QString());
    flushComposerDraftPersist();
    AppSnackBars::showInfo(QStringLiteral("Draft cleared"));
}

void ManualComposer::handleDraftTextChanged()
{
    holdDraft();
    if (!m_settingText)
        scheduleComposerDraftPersist();
    rebuild();
}

void ManualComposer::handleDraftFocusChanged(bool focused)
{
    m_services.focusController->setManualFocused(focused);
    rebuild();
}

void ManualComposer::handleInsertedDraft()
{
    const ComposerDraftController *draft = m_services.draftController;
    if (draft->revision() == m_seenInsertedDraftRevision)
        return;
    m_seenInsertedDraftRevision = draft->revision();
    if (!draft->chatId().isEmpty() && draft->chatId() == m_ownChatId) {
        setFieldText(draft->text(), FieldChange::edit);
        takeKeyboardForHandedText();
    }
}

void ManualComposer::takeKeyboardForHandedText()
{
    // A text handed over (the AI pane's Insert) is edited or sent next, so
    // the field takes the keyboard from the button that handed it over; but
    // never from another field the user is typing in meanwhile, and never
    // while the field is out of sight (the narrow strip showing the AI pane),
    // where typing would go unseen.
    const QWidget *focused = QApplication::focusWidget();
    if (focused == m_field || !m_field->isEnabled() || m_field->visibleRegion().isEmpty())
        return;
    if (focused && !isAncestorOf(focused) && focused->testAttribute(Qt::WA_InputMethodEnabled))
        return;
    m_field->setFocus(Qt::OtherFocusReason);
}

void ManualComposer::handleReplyChanged()
{
    const std::optional<NuvraChatReplyReference> reply = activeReplyTo();
    const bool newTarget = reply && !sameReplyReference(reply, m_shownReply);
    m_shownReply = reply;
    rebuild();
    // Reply means the answer is typed next: the field takes the keyboard
    // from the message row that was clicked.
    if (newTarget && m_field->isVisible() && m_field->isEnabled())
        m_field->setFocus(Qt::OtherFocusReason);
}

void ManualComposer::handleComposerDraftFromNav()
{
    const NuvraChatEffectiveNavPtr nav = navValue();
    if (!nav || !navTargetsChat(*nav, m_ownChatId))
        return;
    if (m_appliedDraftRevision) {
        const QString storedBefore = std::exchange(m_storedDraft, nav->composerDraft);
        if (nav->composerDraftRevision == m_appliedDraftRevision)
            return;
        // A new revision is a text handed over while this composer shows
        // (the AI pane's Insert, a rephrase), or an emptied draft: a send
        // that ended after its composer went. That one takes only the text
        // the field still shows from the store, never typing made since.
        m_appliedDraftRevision = nav->composerDraftRevision;
        if (nav->composerDraft.isEmpty() && trimWs(draftText()) != trimWs(storedBefore)) {
            holdDraft();
            // A write of that typing still on its way names the older
            // revision and is not taken: it is written again over this one.
            scheduleComposerDraftPersist();
            return;
        }
        applyStoredDraft(nav->composerDraft, FieldChange::edit);
        if (!nav->composerDraft.isEmpty())
            takeKeyboardForHandedText();
        return;
    }
    m_appliedDraftRevision = nav->composerDraftRevision;
    m_storedDraft = nav->composerDraft;
    if (draftText().isEmpty() && !nav->composerDraft.isEmpty()) {
        applyStoredDraft(nav->composerDraft);
        return;
    }
    holdDraft();
    storeUnstoredDraft(*nav);
}

void ManualComposer::scheduleComposerDraftPersist()
{
    if (!m_services.navRepository || m_ownChatId.isEmpty())
        return;
    m_pendingDraftText = draftText();
    m_draftTimer.start();
}

ManualComposer::SentDraftOwner ManualComposer::sentDraftOwner() const
{
    return {m_ownChatId, m_services.navRepository, m_services.draftController, m_services.runs,
            NuvraChatServiceRuns::start(m_services.runs)};
}

void ManualComposer::SentDraftOwner::clearSent(const QString &sentText) const
{
    // The composer went during the send (a chat switch, the window's layout
    // changed, the services were rebuilt with a new window content) and
    // stored the text it held: that text was sent, so it must not come back
    // as the chat's draft. The store is cleared even when this window's
    // controllers are gone; text typed since stays.
    if (!navRepository) {
        if (drafts)
            drafts->clearSentDraft(chatId, sentText);
        return;
    }
    detach(NuvraChatServiceRuns::counted(runs, clearStoredSentDraft(navRepository, drafts, chatId, sentText)),
           QStringLiteral("composer sent draft clear"));
}

void ManualComposer::flushComposerDraftPersist()
{
    m_draftTimer.stop();
    const std::optional<QString> text = std::exchange(m_pendingDraftText, std::nullopt);
    if (!text || !m_services.navRepository || m_ownChatId.isEmpty())
        return;
    // Addressed to this composer's chat: after a chat switch the last
    // keystrokes still land in the chat they were typed in, never in the
    // chat selected now. It names the revision the typing was made over: a
    // text handed over meanwhile (stored, not yet seen here) is not written
    // over, since this composer replaces its field with it once it sees it.
    detach(NuvraChatServiceRuns::counted(m_services.runs, m_services.navRepository->setComposerDraftForChat(
                                                              m_ownChatId, *text, m_appliedDraftRevision)),
           QStringLiteral("composer draft write"));
}

// ---- Emoji rail ------------------------------------------------------------

void ManualComposer::toggleEmojiRail()
{
    m_emojiRailShown = !m_emojiRailShown;
    rebuild();
    // Opened with the mouse while the keyboard was elsewhere: the field
    // takes it, so typing goes on in the draft and Escape closes the rail.
    if (m_emojiRailShown && m_field->isEnabled() && !isAncestorOf(QApplication::focusWidget()))
        m_field->setFocus(Qt::OtherFocusReason);
}

void ManualComposer::keyPressEvent(QKeyEvent *event)
{
    // Escape closes the emoji rail; the field ignores the key, so it comes
    // here from wherever the focus is in the composer.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && m_emojiRailShown) {
        event->accept();
        toggleEmojiRail();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ManualComposer::insertEmoji(const QString &emoji)
{
    if (m_sending || m_rephrasing || m_recording)
        return;
    QTextCursor cursor = m_field->textCursor();
    if (cursor.isNull()) {
        cursor = QTextCursor(m_field->document());
        cursor.movePosition(QTextCursor::End);
    }
    // A selection is replaced; a collapsed cursor inserts.
    cursor.insertText(emoji);
    m_field->setTextCursor(cursor);
    m_emojiWeights = bumpedEmojiWeights(m_emojiWeights, emoji, QDateTime::currentDateTime());
    saveEmojiWeights();
    rebuild();
    m_field->setFocus();
}

void ManualComposer::saveEmojiWeights()
{
    QSettings settings;
    settings.setValue(QLatin1String(detail::composerEmojiWeightsKey), emojiWeightsToJson(m_emojiWeights));
}

// ---- Rephrase --------------------------------------------------------------

QCoro::Task<> ManualComposer::rephraseDraft()
{
    const QString text = trimWs(draftText());
    if (m_sending || m_rephrasing || m_recording || text.isEmpty())
        co_return;
    QPointer<ManualComposer> self(this);
    // Its controls are disabled meanwhile: the keyboard comes back to the
    // composer, never to the next control of the window.
    const KeyboardHandBack keyboard = KeyboardHandBack::ifFocusWithin(this);
    m_rephrasing = true;
    rebuild();
    flushComposerDraftPersist();
    std::optional<NuvraChatAiResult> result;
    std::exception_ptr failure;
    try {
        result = co_await m_services.aiActionController->requestRephrase(text);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        showComposerError(failure);
    } else if (result) {
        const QString suggested = rephrasedText(*result);
        if (suggested.isEmpty()) {
            AppSnackBars::showError(QStringLiteral("No rephrased draft returned"));
        } else {
            // With a navigation store the text arrives as a new draft
            // revision of this chat; without one it is put in here.
            if (!m_services.navRepository)
                setFieldText(suggested, FieldChange::edit);
            AppSnackBars::showSuccess(QStringLiteral("Draft rephrased"));
        }
    }
    m_rephrasing = false;
    rebuild();
    if (keyboard.held())
        keyboard.giveBack(m_field);
}

// ---- Attachments -----------------------------------------------------------

QCoro::Task<> ManualComposer::pickAndStage(ComposerPickKind kind)
{
    if (m_sending || m_rephrasing || m_recording)
        co_return;
    QPointer<ManualComposer> self(this);
    // The chooser is a window of its own. Once it closes the window takes
    // the keyboard again, but the control that opened the chooser may have
    // been made anew meanwhile (staging rebuilds the tools), and then the
    // window's first control would get it: it comes back here.
    const KeyboardHandBack keyboard = KeyboardHandBack::ifFocusWithin(this);
    std::optional<ComposerFile> picked;
    try {
        picked = co_await m_services.pickFile(kind, this);
    } catch (...) {
        // A picker that fails reports nothing: nothing is staged.
        co_return;
    }
    // A picker that went with this composer answers nothing, and is asked
    // first: this may run inside the composer's destruction, where its
    // pointer is not yet cleared and must not be read.
    if (!picked || !self)
        co_return;
    const std::optional<QString> forced =
        kind == ComposerPickKind::file ? std::optional<QString>(QStringLiteral("document")) : std::nullopt;
    co_await stageFile(*picked, forced);
    if (self && keyboard.held())
        keyboard.giveBack(m_field);
}

QCoro::Task<> ManualComposer::stageFile(ComposerFile file, std::optional<QString> forcedKind)
{
    if (m_sending || m_rephrasing || m_recording)
        co_return;
    const std::optional<qint64> length = file.currentLength();
    if (!length)
        co_return;
    if (*length > maxAttachmentBytes) {
        AppSnackBars::showError(attachmentTooLargeMessage());
        co_return;
    }
    if (*length == 0) {
        AppSnackBars::showError(QStringLiteral("Selected file is empty"));
        co_return;
    }
    PendingComposerAttachment attachment;
    attachment.name = trimWs(file.name());
    if (attachment.name.isEmpty())
        attachment.name = QStringLiteral("attachment");
    attachment.kind = forcedKind.value_or(inferOutgoingMediaKind(attachment.name, file.mimeType()));
    attachment.length = *length;
    attachment.previewBytes = previewBytesFor(file, attachment.kind, *length);
    attachment.file = std::move(file);
    m_attachment = std::move(attachment);
    m_unconfirmedAttachmentCaption.reset();
    rebuild();
}

void ManualComposer::removeAttachment()
{
    if (m_sending || !m_attachment)
        return;
    m_attachment.reset();
    m_unconfirmedAttachmentCaption.reset();
    rebuild();
}

QCoro::Task<> ManualComposer::sendPendingAttachment()
{
    if (m_sending || m_rephrasing || m_recording || !m_attachment)
        co_return;
    const PendingComposerAttachment staged = *m_attachment;
    if (staged.length > maxAttachmentBytes) {
        AppSnackBars::showError(attachmentTooLargeMessage());
        co_return;
    }
    // A file that changed on disk since it was staged is refused: the send
    // carries the length shown on the card, and an upload of other bytes
    // would be cut or fail half-way.
    if (staged.file.currentLength() != staged.length) {
        AppSnackBars::showError(
            QStringLiteral("The file changed after it was selected. Remove it and select it again."));
        co_return;
    }
    const QString caption = trimWs(draftText());
    const std::optional<NuvraChatReplyReference> reply = activeReplyTo();
    QPointer<ManualComposer> self(this);
    const SentDraftOwner owner = sentDraftOwner();
    // The send button and the card go while the file is sent: the keyboard
    // comes back to the composer, never to the next control of the window.
    const KeyboardHandBack keyboard = KeyboardHandBack::ifFocusWithin(this);
    m_sending = true;
    m_uploadProgress = 0.0;
    rebuild();

    NuvraChatUploadFile upload;
    upload.fileName = staged.name;
    upload.length = staged.length;
    upload.openRead = staged.file.reader();
    std::exception_ptr failure;
    try {
        co_await m_services.dataController->sendMediaMessage(
            caption, upload, staged.kind, uploadProgressCallback(&ManualComposer::m_attachmentCard), reply);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        if (!failure && !caption.isEmpty())
            owner.clearSent(caption);
        else if (failure)
            showSendFailedAfterLeaving(failure);
        co_return;
    }
    if (!failure) {
        m_attachment.reset();
        m_unconfirmedAttachmentCaption.reset();
        m_uploadProgress.reset();
        if (reply)
            m_services.replyController->clear();
        if (!caption.isEmpty())
            setFieldText(QString());
        playSentFeedback();
    } else {
        // Its file stays staged; once its answer was lost it may have gone,
        // which the composer says while the file is there.
        if (isNotConfirmed(failure))
            m_unconfirmedAttachmentCaption = caption;
        showComposerError(failure);
    }
    m_sending = false;
    m_uploadProgress.reset();
    for (const QString &returned : std::exchange(m_returnedWhileSending, {}))
        appendReturnedText(returned);
    rebuild();
    if (keyboard.held())
        keyboard.giveBack(m_field);
}

std::function<void(qint64, qint64)> ManualComposer::uploadProgressCallback(ComposerCard *ManualComposer::*card)
{
    return [self = QPointer<ManualComposer>(this), card](qint64 sent, qint64 total) {
        if (!self || total <= 0)
            return;
        self->m_uploadProgress = std::clamp(double(sent) / double(total), 0.0, 1.0);
        if (ComposerCard *shown = self->*card)
            shown->setProgress(self->m_uploadProgress);
        emit self->uploadProgressChanged(*self->m_uploadProgress);
    };
}

void ManualComposer::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasUrls() || event->mimeData()->hasImage())
        event->acceptProposedAction();
}

void ManualComposer::dropEvent(QDropEvent *event)
{
    const QMimeData *data = event->mimeData();
    for (const QUrl &url : data->urls()) {
        if (url.isLocalFile()) {
            detach(stageFile(ComposerFile::fromPath(url.toLocalFile())), QStringLiteral("composer drop"));
            event->acceptProposedAction();
            return;
        }
    }
    if (data->hasImage()) {
        if (auto file = ComposerFile::fromImage(qvariant_cast<QImage>(data->imageData()))) {
            detach(stageFile(*file), QStringLiteral("composer drop"));
            event->acceptProposedAction();
        }
    }
}

bool ManualComposer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_micButton) {
        if (event->type() == QEvent::MouseButtonPress) {
            m_micLongPressed = false;
            m_micLongPress.start();
        } else if (event->type() == QEvent::MouseButtonRelease || event->type() == QEvent::Leave) {
            m_micLongPress.stop();
        }
    } else if (watched == m_transcriptText && event->type() == QEvent::MouseButtonRelease) {
        if (m_session || m_connecting)
            detach(showVoiceTranscriptionSheet(), QStringLiteral("voice sheet"));
    } else if (watched == m_voiceStatus && event->type() == QEvent::MouseButtonRelease) {
        if (m_session || m_connecting)
            detach(stopVoiceInputAndShowTranscriptionSheet(), QStringLiteral("voice stop"));
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace nuvra_chat
