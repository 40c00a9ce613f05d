#pragma once

#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QImage;
class QPainter;

namespace nuvra_chat
{

// Symbols of the composer's controls.
namespace composer_icons
{
inline constexpr char32_t media = 0xE413;     // photo library
inline constexpr char32_t file = 0xE226;      // paper clip
inline constexpr char32_t emoji = 0xEA22;     // face
inline constexpr char32_t send = 0xE5D8;      // upward arrow
inline constexpr char32_t hourglass = 0xE88B; // busy
inline constexpr char32_t backspace = 0xE14A; // clear draft
inline constexpr char32_t magic = 0xE663;     // rephrase
inline constexpr char32_t close = 0xE5CD;
inline constexpr char32_t image = 0xE3F4;
inline constexpr char32_t play = 0xE037;
inline constexpr char32_t stop = 0xE047;
inline constexpr char32_t document = 0xE873;
inline constexpr char32_t speechToText = 0xF8A7;
inline constexpr char32_t check = 0xE5CA;
inline constexpr char32_t subtitles = 0xE048;
inline constexpr char32_t subtitlesOff = 0xEF72;
inline constexpr char32_t quote = 0xE244;
} // namespace composer_icons

// A plain-text label at a pixel size and weight, and its text colour.
QLabel *makeComposerLabel(const QString &text, int pixelSize, QFont::Weight weight, QWidget *parent);
void setComposerLabelColor(QLabel *label, const QColor &color);

// The composer's small custom-painted controls. Each look is one of the
// composer's shared looks; the AI prompt uses the same ones.
class ComposerButton : public QAbstractButton
{
    Q_OBJECT
public:
    enum class Look {
        Tool,     // 28 px icon button, on-surface-variant at 78 %
        Primary,  // 40 px filled circle
        Pill,     // 28 px outlined pill with icon and label
        DonePill, // 28 px filled pill
        Mic,      // 40 px transparent microphone button
    };

    ComposerButton(Look look, char32_t icon, const QString &tooltip, QWidget *parent = nullptr);

    void setIcon(char32_t icon);
    char32_t icon() const { return m_icon; }
    // Filled and in the primary colour (the emoji toggle while the rail is open).
    void setHighlighted(bool highlighted);
    void setLabel(const QString &label);
    // The accent of the pill's text and border (the auto-transcribe chip).
    void setAccent(bool accent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void paintLook(QPainter &painter);

    KeyboardFocusMark m_focusMark;
    Look m_look;
    char32_t m_icon;
    QString m_label;
    bool m_highlighted = false;
    bool m_accent = false;
    bool m_hovered = false;
};

// The draft field: one line at first, growing to four, then scrolling.
// Enter sends, Shift+Enter breaks the line. Pasted or dropped images and
// files are handed to the composer instead of being inserted as text.
class ComposerDraftField : public QPlainTextEdit
{
    Q_OBJECT
public:
    static constexpr int maxVisibleLines = 4;

    explicit ComposerDraftField(QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void submitted();
    void imagePasted(const QImage &image);
    void filesDropped(const QStringList &paths);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    bool canInsertFromMimeData(const QMimeData *source) const override;
    void insertFromMimeData(const QMimeData *source) override;

private:
    int heightForLines(int lines) const;
    void updateHeight();
};

// A rounded card inside the composer's bubble (the reply, the staged file,
// the voice clip), with an optional accent bar on its leading edge and an
// optional 3 px progress bar along its bottom.
class ComposerCard : public QWidget
{
    Q_OBJECT
public:
    explicit ComposerCard(bool accentBar, QWidget *parent = nullptr);
    // Progress 0..1; none hides the bar.
    void setProgress(std::optional<double> progress);
    std::optional<double> progress() const { return m_progress; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_accentBar;
    std::optional<double> m_progress;
};

// One line of text that ends in an ellipsis when it does not fit; the
// whole text is its tooltip.
class ComposerElidedLabel : public QLabel
{
    Q_OBJECT
public:
    ComposerElidedLabel(const QString &text, int pixelSize, QFont::Weight weight, QWidget *parent = nullptr);
    void setFullText(const QString &text);
    const QString &fullText() const { return m_fullText; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void elide();

    QString m_fullText;
};

// A square thumbnail: an image cropped to fill, or a symbol on a tinted square.
class ComposerThumbnail : public QWidget
{
    Q_OBJECT
public:
    ComposerThumbnail(const QImage &image, char32_t icon, QWidget *parent = nullptr);
    bool hasImage() const { return !m_image.isNull(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_image;
    char32_t m_icon;
};

// The emoji rail: rows of emoji buttons, the heaviest row at the bottom,
// at most five rows visible, scrolling only when there are more.
class ComposerEmojiRail : public QScrollArea
{
    Q_OBJECT
public:
    ComposerEmojiRail(std::function<void(const QString &)> onPick, QWidget *parent = nullptr);
    void setEmojis(const QStringList &ordered);
    const QList<QStringList> &rows() const { return m_rows; }
    bool scrolls() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuild();

    std::function<void(const QString &)> m_onPick;
    QStringList m_ordered;
    QList<QStringList> m_rows;
    int m_builtWidth = -1;
    bool m_rebuilding = false;
};

// The red dot of a voice row while recording.
class ComposerRecordingDot : public QWidget
{
    Q_OBJECT
public:
    explicit ComposerRecordingDot(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The frame of a composer: focused, a primary-tinted fill and border;
// otherwise a faint fill and the outline-variant border.
class ComposerBubble : public QWidget
{
    Q_OBJECT
public:
    using QWidget::QWidget;
    void setFocusedLook(bool focused);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_focused = false;
};

} // namespace nuvra_chat
