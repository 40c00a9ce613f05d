#pragma once

#include "shell/nuvra_chat_shell/chrome/nuvra_chat_top_app_bar_model.h"
#include "theme/nuvra_chat_app_theme.h"

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QIcon>
#include <QImage>
#include <QWidget>

#include <functional>

class QLabel;
class QScrollArea;

namespace nuvra_chat
{

// The app's mark: a speech bubble in the primary colour (or, as the round
// app icon, the bubble on a primary disc).
void paintBrandMark(QPainter &painter, const QRectF &rect, bool roundIcon = false);
void paintBrandMark(QPainter &painter, const QRectF &rect, bool roundIcon, const ColorScheme &colors);

// The app's own icon, for the window, the tray and the desktop entry: the
// round mark in the colours of the default seed, whatever the desktop's
// accent, so that the app looks the same in every list of programs.
QImage nuvraChatAppIconImage(int size);
QIcon nuvraChatAppIcon();

// The mark as a widget of a fixed size.
class BrandMark : public QWidget
{
    Q_OBJECT
public:
    BrandMark(double size, bool roundIcon, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_roundIcon;
};

// The height of one line of the title style.
double appBarTitleLineHeight(const TextStyle &style);
// The style of the bar's texts: the medium title style, on-surface, weight 600.
TextStyle topAppBarTitleStyle();

// The bar above the body: the brand mark and name, and the selected chat's
// title with its message count, or "Sign in". A click on the row shows or
// hides the brand. It fades out as the window gets short.
class TopAppBar : public QWidget
{
    Q_OBJECT
public:
    explicit TopAppBar(QWidget *parent = nullptr);

    void setState(const TopAppBarState &state);
    void setBarHeight(double height);
    // 0: compact (content hidden at 0.01 and below), 1: full.
    void setChromeProgress(double progress);

    const TopAppBarState &state() const { return m_state; }
    QString title() const { return m_title; }
    bool brandPrefixShown() const { return m_brandPrefix; }
    bool contentShown() const;
    void toggleBrandPrefix();
    QAbstractButton *titleToggle() const { return m_toggle; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();

    TopAppBarState m_state;
    QString m_title;
    bool m_brandPrefix = true;
    double m_barHeight = 0;
    double m_progress = 1;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_row = nullptr;
    QAbstractButton *m_toggle = nullptr;
    QWidget *m_brandIcon = nullptr;
    QLabel *m_brandName = nullptr;
    QLabel *m_separator = nullptr;
    QLabel *m_currentTitle = nullptr;
};

} // namespace nuvra_chat
