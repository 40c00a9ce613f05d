#pragma once

#include "theme/nuvra_chat_app_theme.h"

#include <QWidget>

#include <functional>

namespace nuvra_chat
{

// Read-only text drawn in a style of the active theme, wrapped to the
// widget's width with the style's line height, at most `maxLines` lines (0:
// no limit) with an ellipsis on the last. Follows theme changes.
class ThemedText : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)
public:
    using StyleOf = std::function<TextStyle(const AppTheme &)>;

    ThemedText(const QString &text, StyleOf style, QWidget *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);
    void setStyle(StyleOf style);
    void setMaxLines(int maxLines);
    void setAlignment(Qt::Alignment alignment);
    TextStyle currentStyle() const;
    // Whether the text was cut at the current width.
    bool isTruncated() const;
    // The width the text takes on one line.
    int naturalWidth() const;
    // Lets the mouse select the text for copying (the keys, or the context
    // menu); a double click still goes to the parent.
    void setSelectable(bool selectable);
    QString selectedText() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void changed();
    int positionAt(const QPointF &point) const;
    double blockTop(double blockHeight) const;
    void copySelection() const;
    void select(int anchor, int focus);

    QString m_text;
    StyleOf m_style;
    int m_maxLines = 0;
    Qt::Alignment m_alignment = Qt::AlignLeft;
    bool m_selectable = false;
    int m_anchor = 0;
    int m_focus = 0;
};

} // namespace nuvra_chat
