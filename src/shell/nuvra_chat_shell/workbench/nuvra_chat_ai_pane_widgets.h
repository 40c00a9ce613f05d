#pragma once

#include "model/ai/nuvra_chat_ai_records.h"
#include "theme/nuvra_chat_app_theme.h"

#include <QAbstractButton>
#include <QList>
#include <QPlainTextEdit>
#include <QTextBrowser>
#include <QWidget>

#include <functional>
#include <memory>

class QTimer;

namespace nuvra_chat
{

// The small views the AI pane builds its bubbles from. Each one answers
// heightForWidth exactly, so a conversation row's height is known from its
// width before it is shown.

// Children stacked top to bottom, each with its gap above it and its own
// horizontal alignment (0: full width).
class AiColumn : public QWidget
{
    Q_OBJECT
public:
    explicit AiColumn(QWidget *parent = nullptr);

    void add(QWidget *child, int gapAbove = 0, Qt::Alignment alignment = {});
    void clear();
    bool isEmpty() const { return m_items.isEmpty(); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Item {
        QWidget *widget = nullptr;
        int gap = 0;
        Qt::Alignment alignment;
    };
    void place();

    QList<Item> m_items;
};

// The height of any child: its heightForWidth, else its size hint.
int childHeightFor(const QWidget *widget, int width);

// A text in a theme style that wraps and optionally lets the user select it.
class AiText : public QWidget
{
    Q_OBJECT
public:
    using StyleOf = std::function<TextStyle(const AppTheme &)>;
    AiText(const QString &text, StyleOf style, QWidget *parent = nullptr);

    const QString &text() const { return m_text; }
    void setText(const QString &text);
    void setAlignment(Qt::Alignment alignment);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    StyleOf m_style;
    Qt::Alignment m_alignment = Qt::AlignLeft;
};

// A symbol and a label under an answer ("Copy", "Insert"); enabled exactly
// when it has an action.
class AiInlineActionButton : public QAbstractButton
{
    Q_OBJECT
public:
    AiInlineActionButton(char32_t glyph, const QString &label, std::function<void()> onTap, const QString &key = {},
                         QWidget *parent = nullptr);
    void setAction(std::function<void()> onTap);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    char32_t m_glyph;
    std::function<void()> m_onTap;
};

// A button of a table answer's decisions: tonal, text or outlined.
class AiDecisionButton : public QAbstractButton
{
    Q_OBJECT
public:
    enum class Look { tonal, text, outlined };
    AiDecisionButton(const QString &label, char32_t glyph, Look look, std::function<void()> onTap,
                     QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    char32_t m_glyph;
    Look m_look;
};

// Actions in a row that scrolls sideways when it is too wide.
class AiActionRow : public QWidget
{
    Q_OBJECT
public:
    explicit AiActionRow(const QList<QWidget *> &actions, QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    void place();
    QList<QWidget *> m_actions;
    int m_scroll = 0;
};

// A turn that is still running: a spinner and "Thinking...".
class AiProcessingIndicator : public QWidget
{
    Q_OBJECT
public:
    explicit AiProcessingIndicator(const QString &label, QWidget *parent = nullptr);
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_label;
    QTimer *m_timer;
    int m_phase = 0;
};

// A failed turn: its title, how long it ran and what went wrong.
class AiStatusMessage : public AiColumn
{
    Q_OBJECT
public:
    AiStatusMessage(const QString &title, const QString &elapsed, const QString &detail, QWidget *parent = nullptr);
};

// An answer with an optional heading above its body.
class AiAssistantMessage : public AiColumn
{
    Q_OBJECT
public:
    AiAssistantMessage(const QString &title, QWidget *body, QWidget *parent = nullptr);
    // It takes the bubble's full width.
    QSize sizeHint() const override { return {QWIDGETSIZE_MAX / 4, AiColumn::sizeHint().height()}; }
};

// The editable suggested reply: a field of one to eight lines in a
// rounded box. Its text and focus live in the pane's controller.
class AiSuggestedReplyEditor : public QWidget
{
    Q_OBJECT
public:
    explicit AiSuggestedReplyEditor(QWidget *parent = nullptr);

    QPlainTextEdit *field() const { return m_field; }
    // Replaces the text without counting it as the user's edit.
    void setTextQuietly(const QString &text);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

signals:
    void edited(const QString &text);
    void focusChanged(bool focused);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    int fieldHeightFor(int width) const;
    QPlainTextEdit *m_field;
    bool m_quiet = false;
};

// The centred date line between turns of different days.
class AiDateSeparator : public QWidget
{
    Q_OBJECT
public:
    explicit AiDateSeparator(const QString &label, QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_label;
};

} // namespace nuvra_chat
