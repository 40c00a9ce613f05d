#pragma once

#include "theme/nuvra_chat_app_theme.h"

#include <QAbstractButton>

#include <functional>
#include <optional>

namespace nuvra_chat
{

// The pill button of bars, sheets and dialogs: 44 px high, as wide as its
// content. Without an onTap handler, or with `disabled`, it shows the
// disabled colours and ignores clicks and keys.
class AppActionButton : public QAbstractButton
{
    Q_OBJECT
public:
    struct Options {
        QString label{};
        std::optional<char32_t> icon{};
        std::function<void()> onTap{};
        std::optional<QColor> backgroundColor{};
        std::optional<QColor> foregroundColor{};
        bool primary = false;
        bool destructive = false;
        bool transparent = false;
        bool showIcon = false;
        bool iconOnly = false;
        bool disabled = false;
        bool iconAfterLabel = false;
        // The element key (objectName).
        QString key{};
    };

    struct Colors {
        QColor fill;
        QColor border;
        QColor content;
        bool operator==(const Colors &) const = default;
    };

    explicit AppActionButton(Options options, QWidget *parent = nullptr);

    const Options &options() const { return m_options; }
    void setOptions(Options options);
    // Whether a click runs the handler.
    bool isActive() const;

    // The colours of a button in a scheme (first matching rule wins).
    static Colors colorsFor(const Options &options, const ColorScheme &scheme);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void apply();
    // What the button shows: the icon, the label, or both in order.
    bool showsIcon() const;
    bool showsLabel() const;
    // Whether the fill is so near the ring's colour that a ring drawn on it
    // would not show.
    bool fillHidesRing() const;

    Options m_options;
    bool m_keyboardFocus = false;
};

} // namespace nuvra_chat
