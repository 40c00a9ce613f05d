#pragma once

#include "core/nuvra_chat_notifier.h"
#include "core/nuvra_chat_service_runs.h"
#include "core/nuvra_chat_stream.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "data/nav/nuvra_chat_effective_nav.h"
#include "runtime/voice/nuvra_chat_asr_session.h"
#include "runtime/voice/nuvra_chat_voice_recorder.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_composer_files.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_composer_rules.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QBoxLayout;
class QBuffer;
class QLabel;
class QMediaPlayer;
class QAudioOutput;

namespace nuvra_chat
{

class ComposerAiActionController;
class ComposerBubble;
class ComposerButton;
class ComposerCard;
class ComposerDraftController;
class ComposerDraftField;
class ComposerEmojiRail;
class ComposerFocusController;
class ComposerReplyController;
class NuvraChatNavRepository;

// The effective navigation as a window holds it: a notifier and its value
// (none until the repository's first value).
struct ComposerNavSource {
    ChangeNotifier *notifier = nullptr;
    std::function<NuvraChatEffectiveNavPtr()> value;
};

// What the composer says while the runtime is out of reach.
inline const QString kComposerSendingUnavailable =
    QStringLiteral("Sending is unavailable until the runtime is connected again. Your draft is kept.");

// What the composer says while a send of its chat is not confirmed.
inline const QString kComposerSendNotConfirmed =
    QStringLiteral("Your last message may already have been sent. Check the chat before sending it again.");

// What the window says of a message the runtime took that then failed
// (with the runtime's reason, when it gave one) or never showed in its chat.
QString returnedSendNotice(const NuvraChatDataController::ReturnedSend &returned);

// Whether a send can reach the runtime now: a notifier and its value.
struct ComposerLinkSource {
    ChangeNotifier *notifier = nullptr;
    // True while sending is possible; empty: always.
    std::function<bool()> sendingAvailable;
};

// Keeps the last value of the navigation repository's watch and notifies on
// each. The shell keeps one per window and hands it to the composer and the
// AI pane.
class EffectiveNavHolder : public ChangeNotifier
{
    Q_OBJECT
public:
    explicit EffectiveNavHolder(QObject *parent = nullptr) : ChangeNotifier(parent) {}
    void watch(const Stream<NuvraChatEffectiveNavPtr> &stream);
    void setValue(NuvraChatEffectiveNavPtr value);
    const NuvraChatEffectiveNavPtr &value() const { return m_value; }
    ComposerNavSource source();

private:
    NuvraChatEffectiveNavPtr m_value;
    Subscription m_subscription;
};

// What a composer is given. It owns none of it: the shell's controllers
// and repositories outlive every composer.
struct ManualComposerServices {
    NuvraChatDataController *dataController = nullptr; // required
    // None when the app runs without a cache: drafts then are not stored.
    NuvraChatNavRepository *navRepository = nullptr;
    ComposerNavSource effectiveNav;
    ComposerReplyController *replyController = nullptr;       // required
    ComposerAiActionController *aiActionController = nullptr; // required
    ComposerDraftController *draftController = nullptr;       // required
    ComposerFocusController *focusController = nullptr;       // required
    // While the runtime is out of reach the composer keeps the draft and
    // says that sending is unavailable; none: sending is always offered.
    ComposerLinkSource link;
    // Counts the sends and draft writes that go on after the composer is
    // gone, over the services above; none: the services outlive them anyway.
    NuvraChatServiceRuns *runs = nullptr;
    // The microphone by default.
    std::function<std::unique_ptr<NuvraChatVoiceRecorder>()> makeVoiceRecorder;
    // The backend's speech-to-text session by default.
    std::function<QCoro::Task<std::unique_ptr<NuvraChatAsrSession>>()> openAsrSession;
    // The desktop's file chooser by default.
    ComposerFilePicker pickFile;
    std::chrono::milliseconds draftWriteDelay{250};
};

// A file staged for sending with the caption.
struct PendingComposerAttachment {
    ComposerFile file;
    QString kind; // "image", "video" or "document", fixed when staged
    QString name;
    qint64 length = 0;
    std::optional<QByteArray> previewBytes;
};

// A recorded clip waiting to be sent or discarded.
struct PendingVoiceClip {
    QByteArray pcm;
    qint64 durationMs = 0;
    QByteArray wavBytes() const;
    qint64 approxByteLength() const { return pcm.size() + 44; }
};

// The message composer under the timeline of one chat: the draft field with
// its tools, the reply, attachment and voice-clip cards, the emoji rail,
// rephrase and voice input. The timeline makes one per selected chat and
// deletes it on a chat switch; it writes its draft only into its own chat.
class ManualComposer : public QWidget
{
    Q_OBJECT
public:
    ManualComposer(const QString &chatId, ManualComposerServices services, QWidget *parent = nullptr);
    ~ManualComposer() override;

    const QString &chatId() const { return m_ownChatId; }

    // State, for the views and for tests.
    QString draftText() const;
    void setDraftText(const QString &text);
    bool isSending() const { return m_sending; }
    bool isRephrasing() const { return m_rephrasing; }
    bool isBusy() const;
    bool isExpanded() const;
    bool canSend() const;
    // False while the runtime is out of reach: the composer says so.
    bool isSendingAvailable() const;
    std::optional<NuvraChatReplyReference> activeReplyTo() const;
    const std::optional<PendingComposerAttachment> &stagedAttachment() const { return m_attachment; }
    std::optional<double> uploadProgress() const { return m_uploadProgress; }
    bool isEmojiRailShown() const { return m_emojiRailShown; }
    const EmojiWeights &emojiWeights() const { return m_emojiWeights; }
    bool isRecording() const { return m_recording; }
    bool isStoppingVoice() const { return m_stopping; }
    bool isConnectingTranscription() const { return m_connecting; }
    bool hasTranscriptionSession() const { return bool(m_session); }
    const QString &partialTranscript() const { return m_partialTranscript; }
    const std::optional<PendingVoiceClip> &pendingVoiceClip() const { return m_pendingClip; }
    qint64 voiceBytesReceived() const { return m_bytesReceived; }

    // The actions behind the controls.
    void sendComposer();
    void clearDraft();
    void toggleEmojiRail();
    void insertEmoji(const QString &emoji);
    QCoro::Task<> rephraseDraft();
    QCoro::Task<> pickAndStage(ComposerPickKind kind);
    // Stages a file that was dropped or pasted, as a photo or video when it
    // is one and as a document otherwise.
    QCoro::Task<> stageFile(ComposerFile file, std::optional<QString> forcedKind = std::nullopt);
    void removeAttachment();
    QCoro::Task<> startVoiceInput();
    QCoro::Task<> stopVoiceInput();
    QCoro::Task<> cancelVoiceInput();
    QCoro::Task<> startVoiceTranscription(bool autoStarted = false);
    QCoro::Task<> setVoiceAutoTranscribeEnabled(bool enabled);
    QCoro::Task<> setVoiceTranscriptionTerminalPunctuationEnabled(bool enabled);
    QCoro::Task<> showVoiceTranscriptionSheet();
    QCoro::Task<> sendPendingVoiceClip();
    void discardVoiceClip();
    QCoro::Task<> toggleVoiceClipPreview();

signals:
    // Each step of an upload, 0 to 1.
    void uploadProgressChanged(double progress);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    // Text, drafts, reply.
    QCoro::Task<> sendText();
    void handleDraftTextChanged();
    void handleDraftFocusChanged(bool focused);
    void handleInsertedDraft();
    void handleReplyChanged();
    // After a text was handed over: the field takes the keyboard.
    void takeKeyboardForHandedText();
    void handleComposerDraftFromNav();
    void handleSentDraftCleared(const QString &chatId, const QString &sentText);
    void handleUnconfirmedSendDelivered(const QString &chatId, const QString &text, const QString &kind);
    void handleSendReturned(const NuvraChatDataController::ReturnedSend &returned);
    // Puts a text given back after what the field holds, never over it.
    void appendReturnedText(const QString &text);
    // The field, or the staged file, holds a send whose answer was lost.
    bool holdsUnconfirmedSend() const;
    void seedDraft();
    // Stores the text the field was seeded with when no navigation value
    // of this window has seen it and the navigation holds another.
    void storeUnstoredDraft(const NuvraChatEffectiveNav &nav);
    // Tells the draft controller what the field holds now.
    void holdDraft();
    // How a text replaces what the field holds: a reset starts the field
    // afresh (a draft restored, a sent text cleared); an edit is one step
    // that Ctrl+Z takes back (a text handed over by the AI pane).
    enum class FieldChange { reset, edit };
    // Puts a stored draft in the field without writing it back.
    void applyStoredDraft(const QString &text, FieldChange change = FieldChange::reset);
    // What a send needs to clear its text from the chat's draft after the
    // composer is gone; the repository outlives it, the shell's controllers
    // may not (the services rebuilt). It holds the services (`run`) until
    // the send has ended.
    struct SentDraftOwner {
        QString chatId;
        NuvraChatNavRepository *navRepository = nullptr;
        QPointer<ComposerDraftController> drafts;
        NuvraChatServiceRuns *runs = nullptr;
        NuvraChatServiceRuns::Run run;
        void clearSent(const QString &sentText) const;
    };
    SentDraftOwner sentDraftOwner() const;
    void scheduleComposerDraftPersist();
    void flushComposerDraftPersist();
    void setFieldText(const QString &text, FieldChange change = FieldChange::reset);
    NuvraChatEffectiveNavPtr navValue() const;
    void showComposerError(const std::exception_ptr &error);
    // For a send that fails after its composer went (a chat switch): the
    // notice is then all that tells the user.
    static void showSendFailedAfterLeaving(const std::exception_ptr &error);
    void playSentFeedback();
    void saveEmojiWeights();

    // Attachments.
    QCoro::Task<> sendPendingAttachment();
    // Progress of an upload, shown on the given card while it is there.
    std::function<void(qint64, qint64)> uploadProgressCallback(ComposerCard *ManualComposer::*card);

    // Voice.
    void handleVoicePcmChunk(const QByteArray &chunk);
    void handleAsrEvent(const NuvraChatAsrEvent &event);
    QCoro::Task<> cancelCurrentVoiceTranscription();
    QCoro::Task<> stopVoiceInputAndShowTranscriptionSheet();
    QCoro::Task<> stopVoiceClipPreview();
    bool voiceAutoTranscribeEnabled() const;
    bool voiceTerminalPunctuationEnabled() const;
    void disposeVoice();

    // Views.
    void buildViews();
    void rebuild();
    void rebuildCards();
    void rebuildToolRow();
    QWidget *makeReplyCard(const NuvraChatReplyReference &reply);
    QWidget *makeAttachmentCard(const PendingComposerAttachment &attachment);
    QWidget *makeVoiceClipCard(const PendingVoiceClip &clip);
    QWidget *makeVoiceRow();
    void updateVoiceRow();
    QString transcriptFieldText(bool *placeholder) const;

    ManualComposerServices m_services;
    const QString m_ownChatId;

    // Draft.
    // The revision of the navigation's draft this composer last took; none
    // until a navigation value of its chat has reached it.
    std::optional<qint64> m_appliedDraftRevision;
    // The field was seeded with a held text no navigation value has seen.
    bool m_showsUnstoredDraft = false;
    // The chat's draft as the store last gave it to this composer.
    QString m_storedDraft;
    QTimer m_draftTimer;
    std::optional<QString> m_pendingDraftText;
    qint64 m_seenInsertedDraftRevision = 0;
    // The reply target the cards show; a new one takes the keyboard.
    std::optional<NuvraChatReplyReference> m_shownReply;
    bool m_settingText = false;

    bool m_sending = false;
    // Texts given back while a send of this composer went on: they follow
    // once it has ended, so that its clearing of the field cannot take them.
    QStringList m_returnedWhileSending;
    bool m_rephrasing = false;
    bool m_emojiRailShown = false;
    EmojiWeights m_emojiWeights;
    std::optional<PendingComposerAttachment> m_attachment;
    // The caption the staged file was sent with when its answer was lost.
    std::optional<QString> m_unconfirmedAttachmentCaption;
    std::optional<double> m_uploadProgress;

    // Voice.
    std::unique_ptr<NuvraChatVoiceRecorder> m_voiceRecorder;
    bool m_recording = false;
    bool m_stopping = false;
    bool m_connecting = false;
    bool m_autoStarted = false;
    int m_transcriptionGeneration = 0;
    std::unique_ptr<NuvraChatAsrSession> m_session;
    Subscription m_audioSubscription;
    Subscription m_transcriptSubscription;
    QByteArray m_audioBuffer;
    qint64 m_bytesReceived = 0;
    qint64 m_shownSeconds = 0;
    QString m_partialTranscript;
    QString m_draftBeforeRecording;
    QString m_draftAfterStop;
    std::optional<PendingVoiceClip> m_pendingClip;
    QMediaPlayer *m_previewPlayer = nullptr;
    QAudioOutput *m_previewOutput = nullptr;
    QBuffer *m_previewBuffer = nullptr;
    bool m_previewPlaying = false;

    // Views.
    QBoxLayout *m_column = nullptr;
    ComposerEmojiRail *m_emojiRail = nullptr;
    ComposerBubble *m_bubble = nullptr;
    QBoxLayout *m_bubbleColumn = nullptr;
    QWidget *m_voiceRow = nullptr;
    QLabel *m_voiceTime = nullptr;
    QLabel *m_voiceStatus = nullptr;
    ComposerButton *m_voiceCancel = nullptr;
    ComposerButton *m_voiceDone = nullptr;
    QWidget *m_cards = nullptr;
    QBoxLayout *m_cardsColumn = nullptr;
    QBoxLayout *m_inputRow = nullptr;
    QLabel *m_unavailableNote = nullptr;
    QLabel *m_unconfirmedNote = nullptr;
    ComposerDraftField *m_field = nullptr;
    QWidget *m_transcriptBox = nullptr;
    QLabel *m_transcriptText = nullptr;
    ComposerButton *m_transcribeButton = nullptr;
    ComposerButton *m_autoChip = nullptr;
    ComposerButton *m_micButton = nullptr;
    ComposerButton *m_sendButton = nullptr;
    QWidget *m_actionRow = nullptr;
    QBoxLayout *m_actionLayout = nullptr;
    ComposerButton *m_clearButton = nullptr;
    ComposerButton *m_rephraseButton = nullptr;
    // The tool buttons move between the input row and the action row.
    QWidget *m_tools = nullptr;
    ComposerButton *m_mediaButton = nullptr;
    ComposerButton *m_fileButton = nullptr;
    ComposerButton *m_emojiToggle = nullptr;
    QTimer m_micLongPress;
    bool m_micLongPressed = false;
    QString m_cardsKey;
    ComposerCard *m_attachmentCard = nullptr;
    ComposerCard *m_clipCard = nullptr;
    QList<QMetaObject::Connection> m_connections;
};

// What the timeline's composer slot is given: a composer for each chat it
// shows, made with these services.
std::function<QWidget *(const QString &chatId, QWidget *parent)> manualComposerFactory(ManualComposerServices services);

namespace detail
{
// The stored emoji weights, read at once: a pick right after the composer
// appears never overwrites what earlier picks stored.
EmojiWeights loadComposerEmojiWeights();
inline constexpr const char *composerEmojiWeightsKey = "nuvra_chat_manual_composer_emoji_weights_v1";
} // namespace detail

} // namespace nuvra_chat
