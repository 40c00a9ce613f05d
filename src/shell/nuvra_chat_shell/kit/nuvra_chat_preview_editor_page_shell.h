#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QWidget>

#include <functional>
#include <optional>

class QVariantAnimation;

namespace nuvra_chat
{

class CustomSnackBarOverlay;
class OperationBar;
class PreviewEditorTitle;
class ThemedText;

// The frame of every full page pushed over the main window: the page area
// with rounded corners holding the body (with its own notice presenter),
// and the page bar with a leading action, the title and a trailing action.
class PreviewEditorPageShell : public QWidget
{
    Q_OBJECT
public:
    static constexpr int barAnimationMs = 180;

    struct Options {
        QString pageKey{};
        QString title{};
        // None: no second line; blank: the placeholder "Description".
        std::optional<QString> description{};
        QWidget *body = nullptr;
        QWidget *leadingAction = nullptr;
        QWidget *trailingAction = nullptr;
        std::function<void()> onTitleTap{};
        std::optional<QColor> backgroundColor{};
        int titleMaxLines = 1;
        bool shrinkLongTitle = false;
        bool operationBarVisible = true;
    };

    explicit PreviewEditorPageShell(Options options, QWidget *parent = nullptr);

    const Options &options() const { return m_options; }
    void setTitle(const QString &title, const std::optional<QString> &description);
    void setOperationBarVisible(bool visible);

    QWidget *pageArea() const { return m_pageArea; }
    CustomSnackBarOverlay *snackBarOverlay() const { return m_snackBars; }

    // The side space of the page bar for a window width.
    static int barSideSpace(int windowWidth);
    // The description line shown under the title (none: no line).
    static std::optional<QString> descriptionLine(const std::optional<QString> &description);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void layoutBar();

    Options m_options;
    QWidget *m_topSafeArea = nullptr;
    QWidget *m_pageArea = nullptr;
    CustomSnackBarOverlay *m_snackBars = nullptr;
    QWidget *m_barSlot = nullptr;
    OperationBar *m_bar = nullptr;
    QWidget *m_barContent = nullptr;
    PreviewEditorTitle *m_titleView = nullptr;
    QVariantAnimation *m_barAnimation = nullptr;
    double m_barPresence = 1;
};

// The title area of the page bar: the title (at most `maxLines`, smaller
// when `shrinkLongTitle` and it would wrap) over an optional description
// line; a button when it has a tap handler.
class PreviewEditorTitle : public QAbstractButton
{
    Q_OBJECT
public:
    PreviewEditorTitle(const QString &title, const std::optional<QString> &description, int maxLines,
                       bool shrinkLongTitle, std::function<void()> onTap, QWidget *parent = nullptr);

    void setTexts(const QString &title, const std::optional<QString> &description);
    // Whether the small title style is in use at the current width.
    bool usesShrunkStyle() const;
    ThemedText *titleText() const { return m_title; }
    ThemedText *descriptionText() const { return m_description; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;

private:
    void refresh();

    QString m_titleTextValue;
    std::optional<QString> m_descriptionValue;
    int m_maxLines;
    bool m_shrinkLongTitle;
    std::function<void()> m_onTap;
    ThemedText *m_title = nullptr;
    ThemedText *m_description = nullptr;
    bool m_keyboardFocus = false;
};

} // namespace nuvra_chat
