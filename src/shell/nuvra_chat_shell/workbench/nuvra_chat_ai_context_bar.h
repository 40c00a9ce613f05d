#pragma once

#include "model/nuvra_chat_nav_context_window.h"
#include "theme/nuvra_chat_app_theme.h"

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace nuvra_chat
{

class AnalysisPane;
class AnalysisPaneController;
class ChangeNotifier;
class NuvraChatDataController;

// A one-line plain text in a theme style.
QLabel *aiPlainLabel(const QString &text, const TextStyle &style, QWidget *parent = nullptr);

// A compact control of the context bar: an optional symbol, an optional
// one-line text and an optional small chevron, 32 px high.
class AiBarButton : public QAbstractButton
{
    Q_OBJECT
public:
    AiBarButton(const QString &key, const QString &tooltip, QWidget *parent = nullptr);

    void setGlyph(std::optional<char32_t> glyph, bool filled = false);
    void setText(const QString &text);
    void setChevron(bool chevron);
    // Dimmed text (the table control while no table is chosen).
    void setMuted(bool muted);
    // The symbol in the primary colour (the context marks while on).
    void setAccent(bool accent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::optional<char32_t> m_glyph;
    bool m_filled = false;
    QString m_text;
    bool m_chevron = false;
    bool m_muted = false;
    bool m_accent = false;
};

// One chip of the message-window picker: a pill 38 px high, selected,
// tappable or inert, with an optional small trailing text.
class AiContextWindowChip : public QAbstractButton
{
    Q_OBJECT
public:
    AiContextWindowChip(const QString &key, const QString &label, QWidget *parent = nullptr);
    void setLook(bool selected, bool tappable);
    void setTrailing(const QString &trailing);
    bool isSelectedChip() const { return m_selected; }
    QString label() const { return text(); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_selected = false;
    bool m_tappable = true;
    QString m_trailing;
};

// The label of a window's chip: "All" with the chat's total, or a
// selected calendar window with its count in brackets.
QString contextWindowChipLabel(const NuvraChatNavAiContextWindow &window, std::optional<qint64> totalCount,
                               bool selected, std::optional<qint64> windowCount);

// The picker's rows of windows, the "App Default" row and the warning for
// large windows. It follows the data controller (counts) and, for the
// per-chat sheet, the live navigation (the stored choice).
class AiContextWindowPicker : public QWidget
{
    Q_OBJECT
public:
    struct Options {
        NuvraChatNavAiContextWindow initialWindow = NuvraChatNavAiContextWindow::defaultWindow();
        // The per-chat sheet with a navigation store: the pane's controller,
        // which reports the stored choice.
        AnalysisPaneController *live = nullptr;
        NuvraChatDataController *dataController = nullptr;
        bool showTotalCount = false;
        std::optional<NuvraChatNavAiContextWindow> defaultWindow;
        bool usesDefault = false;
        std::function<QCoro::Task<>(NuvraChatNavAiContextWindow)> onSelected;
        std::function<QCoro::Task<>()> onUseDefault;
        // Asks for a "Recent N" count given the selected window.
        std::function<QCoro::Task<std::optional<NuvraChatNavAiContextWindow>>(NuvraChatNavAiContextWindow)>
            onCustomRecent;
        std::function<void()> onEditDefault;
    };

    explicit AiContextWindowPicker(Options options, QWidget *parent = nullptr);

    NuvraChatNavAiContextWindow selectedWindow() const;
    QCoro::Task<> select(NuvraChatNavAiContextWindow window);

private:
    std::optional<NuvraChatNavAiContextWindow> appDefaultWindow() const;
    bool selectedUsesDefault() const;
    void ensureSelectedWindowCount();
    void rebuild();
    QCoro::Task<> selectCustomRecent();

    Options m_options;
    NuvraChatNavAiContextWindow m_localSelected;
    QDateTime m_countNow;
    QVBoxLayout *m_column = nullptr;
    QWidget *m_content = nullptr;
    QString m_builtSignature;
};

// The "Recent N" dialog's content: a count of 1 to 1000.
class AiRecentCountEditor : public QWidget
{
    Q_OBJECT
public:
    explicit AiRecentCountEditor(int initialCount, QWidget *parent = nullptr);
    QLineEdit *field() const { return m_field; }
    QString errorText() const;
    void submit();

private:
    QLineEdit *m_field;
    QLabel *m_error;
};

// The context bar above the AI prompt: the message window, the reply tone
// and the table of the "Table" task, side by side, centred when they fit.
class AiContextBar : public QWidget
{
    Q_OBJECT
public:
    explicit AiContextBar(AnalysisPane *pane, QWidget *parent = nullptr);

    // The sheets and dialogs; each completes when it closes.
    QCoro::Task<> showContextWindowSheet();
    QCoro::Task<> showDefaultContextWindowSheet();
    QCoro::Task<std::optional<NuvraChatNavAiContextWindow>>
    showCustomRecentCountDialog(NuvraChatNavAiContextWindow window);
    QCoro::Task<> showContextMessagesDialog();
    QCoro::Task<> showReplyToneSheet();
    QCoro::Task<> showDefaultReplyToneSheet();
    QCoro::Task<> showTableSelectionSheet();

private:
    void refresh();

    QPointer<AnalysisPane> m_pane;
    AnalysisPaneController *m_controller;
    AiBarButton *m_marks;
    AiBarButton *m_contextLabel;
    AiBarButton *m_contextMenu;
    AiBarButton *m_tone;
    AiBarButton *m_tableLabel;
    AiBarButton *m_tableMenu;
};

} // namespace nuvra_chat
