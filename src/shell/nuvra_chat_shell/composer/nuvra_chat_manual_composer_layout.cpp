// The composer's views: the bubble with its rows and cards, and what every
// state change shows, hides, enables and disables.
#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_strings.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "nuvra_chat_composer_handover.h"
#include "nuvra_chat_composer_views.h"
#include "nuvra_chat_manual_composer.h"
#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_bubble_layout.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QApplication>
#include <QBuffer>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPointer>
#include <QTextDocument>
#include <QVBoxLayout>

namespace nuvra_chat
{

// ---- Views -----------------------------------------------------------------

void ManualComposer::buildViews()
{
    // With Maximum as the vertical policy the size hint is the upper limit, so the composer grows
    // with its content but never takes spare height from its surroundings.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(10, 6, 10, 8);
    m_column->setSpacing(6);

    m_emojiRail = new ComposerEmojiRail([this](const QString &emoji) { insertEmoji(emoji); }, this);
    m_emojiRail->setObjectName(QStringLiteral("nuvra_chat-composer-emoji-rail"));
    m_column->addWidget(m_emojiRail);

    m_bubble = new ComposerBubble(this);
    m_column->addWidget(m_bubble);
    m_bubbleColumn = new QVBoxLayout(m_bubble);
    m_bubbleColumn->setContentsMargins(10, 6, 6, 6);
    m_bubbleColumn->setSpacing(6);

    // The order of the addWidget calls on m_bubbleColumn is the order on screen: voice row, cards,
    // the two notes, input row, action row. Which of them show is decided later, by rebuild and
    // the methods it calls.
    m_voiceRow = makeVoiceRow();
    m_bubbleColumn->addWidget(m_voiceRow);

    // This container stays for the composer's life, while rebuildCards throws away and remakes the
    // cards inside it.
    m_cards = new QWidget(m_bubble);
    m_cardsColumn = new QVBoxLayout(m_cards);
    m_cardsColumn->setContentsMargins(0, 0, 0, 0);
    m_cardsColumn->setSpacing(6);
    m_bubbleColumn->addWidget(m_cards);

    // The tool buttons.
    m_tools = new QWidget(m_bubble);
    // The tool set goes into no layout here. rebuildToolRow puts it into the input row or the
    // action row, so it has no fixed place until the first rebuild.
    auto *tools = new QHBoxLayout(m_tools);
    tools->setContentsMargins(0, 0, 0, 0);
    tools->setSpacing(2);
    m_mediaButton = new ComposerButton(ComposerButton::Look::Tool, composer_icons::media,
                                       QStringLiteral("Photo or video"), m_tools);
    m_mediaButton->setObjectName(QStringLiteral("nuvra_chat-composer-media-button"));
    connect(m_mediaButton, &QAbstractButton::clicked, this,
            [this] { detach(pickAndStage(ComposerPickKind::media), QStringLiteral("composer pick")); });
    m_fileButton =
        new ComposerButton(ComposerButton::Look::Tool, composer_icons::file, QStringLiteral("File"), m_tools);
    m_fileButton->setObjectName(QStringLiteral("nuvra_chat-composer-file-button"));
    connect(m_fileButton, &QAbstractButton::clicked, this,
            [this] { detach(pickAndStage(ComposerPickKind::file), QStringLiteral("composer pick")); });
    m_emojiToggle =
        new ComposerButton(ComposerButton::Look::Tool, composer_icons::emoji, QStringLiteral("Emojis"), m_tools);
    m_emojiToggle->setObjectName(QStringLiteral("nuvra_chat-composer-emoji-toggle"));
    connect(m_emojiToggle, &QAbstractButton::clicked, this, &ManualComposer::toggleEmojiRail);
    tools->addWidget(m_mediaButton);
    tools->addWidget(m_fileButton);
    tools->addWidget(m_emojiToggle);

    // Said above the field while the runtime is out of reach; the draft stays.
    m_unavailableNote = makeComposerLabel(kComposerSendingUnavailable, 12, QFont::Medium, m_bubble);
    m_unavailableNote->setObjectName(QStringLiteral("nuvra_chat-composer-sending-unavailable"));
    m_unavailableNote->setWordWrap(true);
    m_unavailableNote->hide();
    m_bubbleColumn->addWidget(m_unavailableNote);
    // Said while a send of this chat went out without its answer: the
    // message may have been sent, so the kept text is no plain draft.
    m_unconfirmedNote = makeComposerLabel(kComposerSendNotConfirmed, 12, QFont::Medium, m_bubble);
    m_unconfirmedNote->setObjectName(QStringLiteral("nuvra_chat-composer-send-not-confirmed"));
    m_unconfirmedNote->setWordWrap(true);
    m_unconfirmedNote->hide();
    m_bubbleColumn->addWidget(m_unconfirmedNote);

    // The input row.
    auto *inputRow = new QWidget(m_bubble);
    m_inputRow = new QHBoxLayout(inputRow);
    m_inputRow->setContentsMargins(0, 0, 0, 0);
    m_inputRow->setSpacing(6);
    m_field = new ComposerDraftField(inputRow);
    m_field->setObjectName(QStringLiteral("nuvra_chat-manual-composer-field"));
    // Giving the composer the keyboard (Escape from the messages) gives it
    // to the field.
    setFocusProxy(m_field);
    // The field's submitted signal and the send button end in the same slot, so both ways of
    // sending go through one method.
    connect(m_field, &ComposerDraftField::submitted, this, &ManualComposer::sendComposer);
    // An image that cannot be turned into a file yields nothing here and is dropped without a
    // message.
    connect(m_field, &ComposerDraftField::imagePasted, this, [this](const QImage &image) {
        if (auto file = ComposerFile::fromImage(image))
            detach(stageFile(*file), QStringLiteral("composer paste"));
    });
    // Only the first path of a drop is staged, as the composer holds one attachment at a time.
    // first() needs a list that is not empty, so the signal must carry at least one path.
    connect(m_field, &ComposerDraftField::filesDropped, this, [this](const QStringList &paths) {
        detach(stageFile(ComposerFile::fromPath(paths.first())), QStringLiteral("composer drop"));
    });
    m_inputRow->addWidget(m_field, 1, Qt::AlignVCenter);
    // The tools sit before the field while it is collapsed and under it
    // once it opens: Tab takes them after the field either way.
    m_tools->setProperty(kTabAfterProperty, QVariant::fromValue<QWidget *>(inputRow));

    // The transcript box takes the place of the field: both have stretch 1 in the same row, and
    // rebuild shows the one or the other by m_recording.
    m_transcriptBox = new QWidget(inputRow);
    auto *transcript = new QHBoxLayout(m_transcriptBox);
    transcript->setContentsMargins(0, 0, 0, 0);
    transcript->setSpacing(6);
    m_transcriptText = makeComposerLabel(QString(), 14, QFont::Normal, m_transcriptBox);
    m_transcriptText->setObjectName(QStringLiteral("nuvra_chat-voice-transcript"));
    m_transcriptText->setWordWrap(true);
    // A plain label has no clicked signal, so its mouse events are taken through the composer's
    // event filter.
    m_transcriptText->installEventFilter(this);
    transcript->addWidget(m_transcriptText, 1);
    m_transcribeButton = new ComposerButton(ComposerButton::Look::Tool, composer_icons::subtitles,
                                            QStringLiteral("Transcribe"), m_transcriptBox);
    m_transcribeButton->setObjectName(QStringLiteral("nuvra_chat-voice-transcribe-button"));
    // The false marks this session as started by hand. Turning auto transcribe off later ends only
    // sessions that were started automatically, so this one would go on.
    connect(m_transcribeButton, &QAbstractButton::clicked, this,
            [this] { detach(startVoiceTranscription(false), QStringLiteral("voice transcription")); });
    transcript->addWidget(m_transcribeButton);
    m_autoChip = new ComposerButton(ComposerButton::Look::Pill, 0, QString(), m_transcriptBox);
    // The chip does two different things. While auto transcribe is off, a click turns it on at
    // once, which also starts transcribing the running recording. While it is on, a click opens
    // the sheet, where it can be turned off.
    connect(m_autoChip, &QAbstractButton::clicked, this, [this] {
        if (voiceAutoTranscribeEnabled())
            detach(showVoiceTranscriptionSheet(), QStringLiteral("voice sheet"));
        else
            detach(setVoiceAutoTranscribeEnabled(true), QStringLiteral("voice auto transcribe"));
    });
    transcript->addWidget(m_autoChip);
    m_inputRow->addWidget(m_transcriptBox, 1);

    m_micButton = new ComposerButton(ComposerButton::Look::Mic, composer_icons::speechToText,
                                     QStringLiteral("Realtime speech to text"), inputRow);
    m_micButton->setObjectName(QStringLiteral("nuvra_chat-composer-mic-button"));
    m_micButton->installEventFilter(this);
    // Holding the button for 500 ms opens the sheet in place of a recording. Letting go of a held
    // button still emits clicked, so the timeout leaves m_micLongPressed set for the click handler
    // to find.
    m_micLongPress.setSingleShot(true);
    m_micLongPress.setInterval(500);
    connect(&m_micLongPress, &QTimer::timeout, this, [this] {
        m_micLongPressed = true;
        detach(showVoiceTranscriptionSheet(), QStringLiteral("voice sheet"));
    });
    // The exchange reads the flag and clears it in one step: the click that ends a long press is
    // swallowed once, and the next click starts a recording again.
    connect(m_micButton, &QAbstractButton::clicked, this, [this] {
        if (std::exchange(m_micLongPressed, false))
            return;
        detach(startVoiceInput(), QStringLiteral("voice input"));
    });
    m_inputRow->addWidget(m_micButton, 0, Qt::AlignBottom);
    m_sendButton =
        new ComposerButton(ComposerButton::Look::Primary, composer_icons::send, QStringLiteral("Send"), inputRow);
    m_sendButton->setObjectName(QStringLiteral("nuvra_chat-composer-send-button"));
    connect(m_sendButton, &QAbstractButton::clicked, this, &ManualComposer::sendComposer);
    m_inputRow->addWidget(m_sendButton, 0, Qt::AlignBottom);
    m_bubbleColumn->addWidget(inputRow);
    // Tab goes from the field through its tools and the action row, and
    // what sends the draft comes last, wherever the layout puts them.
    for (QWidget *last : {static_cast<QWidget *>(m_micButton), static_cast<QWidget *>(m_sendButton)})
        last->setProperty(kTabAfterProperty, QVariant::fromValue<QWidget *>(m_bubble));

    // The action row.
    m_actionRow = new QWidget(m_bubble);
    m_actionRow->setFixedHeight(28);
    m_actionLayout = new QHBoxLayout(m_actionRow);
    m_actionLayout->setContentsMargins(0, 0, 0, 0);
    m_actionLayout->setSpacing(6);
    // The stretch pushes Clear and Rephrase to the right edge. When the tools move into this row
    // they are inserted at index 0, before the stretch, and so land at the left edge.
    m_actionLayout->addStretch(1);
    m_clearButton = new ComposerButton(ComposerButton::Look::Tool, composer_icons::backspace,
                                       QStringLiteral("Clear draft"), m_actionRow);
    m_clearButton->setObjectName(QStringLiteral("nuvra_chat-composer-clear-draft-button"));
    connect(m_clearButton, &QAbstractButton::clicked, this, &ManualComposer::clearDraft);
    m_actionLayout->addWidget(m_clearButton);
    m_rephraseButton = new ComposerButton(ComposerButton::Look::Pill, composer_icons::magic, QString(), m_actionRow);
    m_rephraseButton->setLabel(QStringLiteral("Rephrase"));
    m_rephraseButton->setObjectName(QStringLiteral("nuvra_chat-composer-rephrase-button"));
    connect(m_rephraseButton, &QAbstractButton::clicked, this,
            [this] { detach(rephraseDraft(), QStringLiteral("composer rephrase")); });
    m_actionLayout->addWidget(m_rephraseButton);
    m_bubbleColumn->addWidget(m_actionRow);
}

// Moves the one set of tool buttons between two layouts, so their connections, highlight and
// enabled state survive the change. While recording there is no target and the set is hidden.
// Moving a widget costs it its visibility and focus, so the method restores both.
void ManualComposer::rebuildToolRow()
{
    const bool expanded = isExpanded();
    // Inline before the field while collapsed; first in the action row
    // while expanded; gone while recording.
    QBoxLayout *target = m_recording ? nullptr : expanded ? m_actionLayout : m_inputRow;
    // rebuild runs on many state changes, and most need no move. The visibility test matters after
    // a recording: the tools may still sit under the right parent but were hidden, and must then
    // go on to show() below. A null target never matches, because each parent the tools can have
    // owns a layout.
    if (m_tools->parentWidget() && m_tools->parentWidget()->layout() == target && m_tools->isVisibleTo(m_bubble))
        return;
    // removeWidget does nothing for a widget the layout does not hold, so both calls can be made
    // without knowing where the tools are now.
    m_inputRow->removeWidget(m_tools);
    m_actionLayout->removeWidget(m_tools);
    if (!target) {
        m_tools->hide();
        return;
    }
    // A new parent takes the focus off the tool that has it (Tab from the
    // field to a tool folds the composer and moves the row): it keeps it.
    QPointer<QWidget> focused = QApplication::focusWidget();
    // Focus that lies outside the tools is left alone. With no focused widget isAncestorOf gives
    // false as well, and the pointer stays null.
    if (!m_tools->isAncestorOf(focused))
        focused = nullptr;
    // The input row widget is not kept in a member, so it is reached as the parent of the field.
    // setParent hides the widget it moves, which is why show() has to follow.
    m_tools->setParent(target == m_inputRow ? m_field->parentWidget() : m_actionRow);
    target->insertWidget(0, m_tools, 0, Qt::AlignBottom);
    m_tools->show();
    // A button that rebuild has just disabled, for instance because an attachment was staged, does
    // not get the focus back.
    if (focused && focused->isEnabled())
        focused->setFocus(Qt::TabFocusReason);
}

// Derives the whole view from the composer's state and keeps nothing of its own except through the
// methods it calls. Code that changes a member such as m_recording, m_sending or m_attachment
// calls this afterwards, and can do so repeatedly, since each call sets every property again.
void ManualComposer::rebuild()
{
    const bool busy = isBusy();
    const bool expanded = isExpanded();
    // The two flags differ for a draft of white space. With two spaces typed, rawText is true and
    // hasText is false: the action row and Clear show, but Rephrase does not.
    const bool hasText = !isBlank(draftText());
    const bool rawText = !draftText().isEmpty();

    m_bubble->setFocusedLook(m_field->hasFocus());
    m_emojiRail->setVisible(m_emojiRailShown && !m_recording);
    // The emojis are ordered only while the rail is to be seen. isVisibleTo asks about the rail's
    // own state, so the answer holds even when the composer itself is not on screen yet.
    if (m_emojiRail->isVisibleTo(this))
        m_emojiRail->setEmojis(orderedComposerEmojis(m_emojiWeights));

    // Tools.
    const bool toolsEnabled = !busy && !m_recording && !m_attachment;
    // A staged attachment disables both pickers, which keeps it to one file at a time. The emoji
    // toggle is not part of this and stays enabled.
    m_mediaButton->setEnabled(toolsEnabled);
    m_fileButton->setEnabled(toolsEnabled);
    m_emojiToggle->setHighlighted(m_emojiRailShown);
    m_emojiToggle->setToolTip(m_emojiRailShown ? QStringLiteral("Hide emojis") : QStringLiteral("Emojis"));
    // This comes after the enabling above because rebuildToolRow gives the focus back only to a
    // tool that is still enabled.
    rebuildToolRow();

    // Field or transcript.
    m_field->setVisible(!m_recording);
    m_field->setReadOnly(busy);
    m_field->setEnabled(!busy);
    m_field->setPlaceholderText(m_attachment ? QStringLiteral("Add a caption") : QStringLiteral("Message"));
    m_transcriptBox->setVisible(m_recording);
    const NuvraChatEffectiveNavPtr nav = navValue();
    // The microphone is hidden only when the settings are loaded and switch voice input off. While
    // navValue gives nothing, the button stays visible.
    m_micButton->setVisible(!m_recording && !(nav && !nav->voiceInputEnabled));
    m_micButton->setEnabled(!busy);
    // When sending is unavailable the send button is disabled but not hidden, and the note above
    // the field gives the reason.
    const bool sendingAvailable = isSendingAvailable();
    m_unavailableNote->setVisible(!sendingAvailable && !m_recording);
    setComposerLabelColor(m_unavailableNote, appTheme().colors.onSurfaceVariant);
    // While a send is still running its answer may yet come, so the note waits until m_sending is
    // false.
    m_unconfirmedNote->setVisible(!m_recording && !m_sending && holdsUnconfirmedSend());
    setComposerLabelColor(m_unconfirmedNote, appTheme().colors.onSurfaceVariant);
    m_sendButton->setVisible(!m_recording && canSend());
    m_sendButton->setEnabled(!busy && sendingAvailable);
    m_sendButton->setIcon(busy ? composer_icons::hourglass : composer_icons::send);

    // Action row.
    m_actionRow->setVisible(expanded || rawText);
    m_clearButton->setVisible(rawText);
    m_clearButton->setEnabled(!busy && !m_recording);
    m_rephraseButton->setVisible(hasText);
    m_rephraseButton->setEnabled(hasText && !busy && !m_recording);
    m_rephraseButton->setIcon(m_rephrasing ? composer_icons::hourglass : composer_icons::magic);

    // updateVoiceRow is also called alone, for each new second and each transcript event, which
    // spares those frequent changes a full rebuild.
    updateVoiceRow();
    rebuildCards();
}

// Joins what the cards show into one key and remakes them only when it differs from the last one.
// Upload progress is left out of the key on purpose and handed to the living cards at the end, so
// a running upload does not replace the buttons under the pointer. Anything new that a card shows
// or depends on has to go into the key, or the card keeps its old state.
void ManualComposer::rebuildCards()
{
    const std::optional<NuvraChatReplyReference> reply = activeReplyTo();
    // Cards are made again only when what they show changes.
    QStringList parts;
    // The letters r, a and v mark where each section starts, so the fields of an attachment cannot
    // be taken for those of a reply when one of the two is missing.
    if (reply)
        parts << QStringLiteral("r") << reply->chatId << reply->messageId << reply->senderDisplayName << reply->type
              << reply->text;
    if (m_attachment)
        parts << QStringLiteral("a") << m_attachment->name << QString::number(m_attachment->length)
              << m_attachment->kind;
    // m_previewPlaying belongs in the key because makeVoiceClipCard picks the play or stop icon
    // only while it builds the card.
    if (m_pendingClip)
        parts << QStringLiteral("v") << QString::number(m_pendingClip->pcm.size()) << QString::number(m_previewPlaying);
    // The card makers set the enabled state of their buttons once. When m_sending goes from false
    // to true, this part changes from 0 to 1, and the cards are made again with disabled buttons.
    parts << QString::number(m_sending) << QString::number(isSendingAvailable());
    // The control character between the parts keeps neighbours apart: "ab" and "c" give another
    // key than "a" and "bc".
    const QString key = parts.join(QChar(0x1F));
    if (key != m_cardsKey) {
        m_cardsKey = key;
        // takeAt hands over the layout item but not the widget in it, so the two are disposed of
        // separately.
        while (QLayoutItem *item = m_cardsColumn->takeAt(0)) {
            if (QWidget *w = item->widget()) {
                // Out of the tree at once; deleted later, since the click
                // that got here may come from one of its buttons.
                w->hide();
                w->setParent(nullptr);
                w->deleteLater();
            }
            delete item;
        }
        // Both pointers refer to cards that are now waiting for deletion. They must be null before
        // the makers run, as only a maker that runs sets its pointer again and the progress calls
        // below rely on that.
        m_attachmentCard = nullptr;
        m_clipCard = nullptr;
        QList<QWidget *> cards;
        if (reply)
            cards << makeReplyCard(*reply);
        if (m_attachment)
            cards << makeAttachmentCard(*m_attachment);
        if (m_pendingClip)
            cards << makeVoiceClipCard(*m_pendingClip);
        // A child added to a parent that is already on screen starts hidden, so each card is shown
        // explicitly.
        for (QWidget *card : cards) {
            m_cardsColumn->addWidget(card);
            card->show();
        }
    }
    // The value is passed on even when it is empty, which is how a card learns that no upload is
    // running any more.
    if (m_attachmentCard)
        m_attachmentCard->setProgress(m_uploadProgress);
    if (m_clipCard)
        m_clipCard->setProgress(m_uploadProgress);
    // A hidden container takes no room in the bubble, while an empty visible one would still cost
    // the column's spacing.
    m_cards->setVisible(reply || m_attachment || m_pendingClip);
}

// Builds the card for the message being answered. A sender name of only white space becomes
// "Message", and a message without text is quoted by the label of its type.
QWidget *ManualComposer::makeReplyCard(const NuvraChatReplyReference &reply)
{
    auto *card = new ComposerCard(true, m_cards);
    card->setObjectName(QStringLiteral("nuvra_chat-composer-reply-preview"));
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(12, 6, 6, 6);
    auto *lines = new QVBoxLayout;
    lines->setSpacing(1);
    const QString sender = trimWs(reply.senderDisplayName);
    auto *title =
        new ComposerElidedLabel(sender.isEmpty() ? QStringLiteral("Message") : sender, 13, QFont::DemiBold, card);
    setComposerLabelColor(title, appTheme().colors.primary);
    const QString text = trimWs(reply.text);
    // The quote reads as the timeline's reply preview shows it: its marks
    // as formatting, never as typed.
    const std::shared_ptr<QTextDocument> quote = detail::replyQuoteDocument(
        text.isEmpty() ? detail::messageTypeLabel(reply.type) : text, TimelineTheme::current());
    auto *body = new QLabel(card);
    body->setObjectName(QStringLiteral("nuvra_chat-composer-reply-text"));
    body->setTextFormat(Qt::RichText);
    body->setWordWrap(true);
    // With Ignored as the horizontal policy, a long quote cannot widen the composer through its
    // size hint. The label takes the width the row gives it and wraps.
    body->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    body->setText(quote->toHtml());
    lines->addWidget(title);
    lines->addWidget(body);
    row->addLayout(lines, 1);
    auto *cancel =
        new ComposerButton(ComposerButton::Look::Tool, composer_icons::close, QStringLiteral("Cancel reply"), card);
    cancel->setObjectName(QStringLiteral("nuvra_chat-composer-cancel-reply-button"));
    // Read once at creation. It stays right because m_sending is part of the key in rebuildCards.
    cancel->setEnabled(!m_sending);
    // The reply is held by the reply controller, not by a member of the composer, so cancelling it
    // goes there.
    connect(cancel, &QAbstractButton::clicked, this, [this] { m_services.replyController->clear(); });
    row->addWidget(cancel);
    return card;
}

// Builds the card for the staged file. Without preview bytes, or when they cannot be decoded, the
// image stays null and the thumbnail has the icon of the kind to fall back on.
QWidget *ManualComposer::makeAttachmentCard(const PendingComposerAttachment &attachment)
{
    auto *card = new ComposerCard(false, m_cards);
    card->setObjectName(QStringLiteral("nuvra_chat-pending-attachment"));
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(6, 6, 6, 6);
    row->setSpacing(10);
    QImage preview;
    if (attachment.previewBytes) {
        QBuffer buffer;
        buffer.setData(*attachment.previewBytes);
        QImageReader reader(&buffer);
        // Applies the orientation stored in the image, so that a photo taken sideways appears
        // upright.
        reader.setAutoTransform(true);
        const QSize size = reader.size();
        // Setting the size before read() avoids keeping a full-size picture for a small thumbnail.
        // The shorter side becomes 88: 4000 by 3000 turns into 117 by 88. If the format does not
        // tell its size beforehand, the image is read unscaled.
        if (size.isValid())
            reader.setScaledSize(size.scaled(88, 88, Qt::KeepAspectRatioByExpanding));
        preview = reader.read();
    }
    // Every kind other than image and video gets the document icon.
    const char32_t icon = attachment.kind == QLatin1String("image")   ? composer_icons::image
                          : attachment.kind == QLatin1String("video") ? composer_icons::play
                                                                      : composer_icons::document;
    auto *thumbnail = new ComposerThumbnail(preview, icon, card);
    thumbnail->setObjectName(QStringLiteral("nuvra_chat-pending-attachment-thumbnail"));
    row->addWidget(thumbnail);
    auto *lines = new QVBoxLayout;
    lines->setSpacing(1);
    auto *name = new ComposerElidedLabel(attachment.name, 13, QFont::DemiBold, card);
    name->setObjectName(QStringLiteral("nuvra_chat-pending-attachment-name"));
    auto *meta =
        makeComposerLabel(attachmentKindLabel(attachment.kind) + QStringLiteral(" · ") + formatBytes(attachment.length),
                          12, QFont::Normal, card);
    meta->setObjectName(QStringLiteral("nuvra_chat-pending-attachment-meta"));
    setComposerLabelColor(meta, appTheme().colors.onSurfaceVariant);
    lines->addWidget(name);
    lines->addWidget(meta);
    row->addLayout(lines, 1);
    auto *remove = new ComposerButton(ComposerButton::Look::Tool, composer_icons::close,
                                      QStringLiteral("Remove attachment"), card);
    remove->setObjectName(QStringLiteral("nuvra_chat-remove-attachment-button"));
    remove->setEnabled(!m_sending);
    connect(remove, &QAbstractButton::clicked, this, &ManualComposer::removeAttachment);
    row->addWidget(remove);
    // Kept so that rebuildCards can pass progress to the card. It does not own the card and is
    // cleared there before the card is replaced.
    m_attachmentCard = card;
    return card;
}

} // namespace nuvra_chat
