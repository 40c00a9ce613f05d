#pragma once

#include "shell/nuvra_chat_shell/composer/nuvra_chat_composer_views.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

class QHBoxLayout;
class QLabel;

namespace nuvra_chat
{

class AiContextBar;
class AiPromptVoiceInput;
class AnalysisPane;
class AnalysisPaneController;
enum class AiWorkbenchMode;

// The prompt's text field: one to four lines, then scrolling. Enter breaks
// the line; no key starts a task.
class AiPromptField : public ComposerDraftField
{
    Q_OBJECT
public:
    using ComposerDraftField::ComposerDraftField;

protected:
    void keyPressEvent(QKeyEvent *event) override;
};

// Where the user starts AI tasks for the selected chat: the prompt field
// (its text is the chat's stored instruction draft), "Generate", the task
// buttons, dictation, the user preference and the usage button.
class AiPromptComposer : public QWidget
{
    Q_OBJECT
public:
    explicit AiPromptComposer(AnalysisPane *pane, QWidget *parent = nullptr);
    ~AiPromptComposer() override;

    // The composer inside a pane, if one is installed.
    static AiPromptComposer *of(const AnalysisPane *pane);

    // The place of the AI usage button at the end of the expanded composer.
    void setUsageButton(QWidget *button);

    AiPromptField *field() const { return m_field; }
    AiPromptVoiceInput *voice() const { return m_voice; }
    bool isExpanded() const;

    QCoro::Task<> showUserPreferenceDialog();
    QCoro::Task<> showVoiceTranscriptionSheet();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();
    void syncFieldFromController();
    QCoro::Task<> run(AiWorkbenchMode mode);
    QCoro::Task<> stopVoiceAndShowTranscriptionSheet();

    QPointer<AnalysisPane> m_pane;
    AnalysisPaneController *m_controller;
    AiPromptVoiceInput *m_voice;
    ComposerBubble *m_bubble;
    QWidget *m_voiceRow;
    QLabel *m_voiceTime;
    QAbstractButton *m_voiceStatus;
    ComposerButton *m_voiceCancel;
    ComposerButton *m_voiceDone;
    QWidget *m_compactRow;
    QList<ComposerButton *> m_compactButtons;
    AiPromptField *m_field;
    QLabel *m_transcript;
    ComposerButton *m_mic;
    ComposerButton *m_generate;
    QWidget *m_expandedRow;
    // Holds the expanded row's height under the idle composer, so that
    // focusing the prompt moves nothing above it (the context bar).
    QWidget *m_expandedReserve;
    QWidget *m_taskScroll;
    QList<ComposerButton *> m_taskButtons;
    ComposerButton *m_preference;
    QHBoxLayout *m_usageSlot;
    QWidget *m_usageButton = nullptr;
    bool m_syncingField = false;
};

// The band under the conversation: the context bar over the prompt.
class AiBottomWorkbench : public QWidget
{
    Q_OBJECT
public:
    explicit AiBottomWorkbench(AnalysisPane *pane, QWidget *parent = nullptr);

    AiContextBar *contextBar() const { return m_contextBar; }
    AiPromptComposer *composer() const { return m_composer; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    AiContextBar *m_contextBar;
    AiPromptComposer *m_composer;
};

} // namespace nuvra_chat
