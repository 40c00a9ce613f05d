#pragma once

#include "nuvra_chat_qr_code.h"

#include <QPixmap>
#include <QString>
#include <QWidget>

#include <optional>

class QVariantAnimation;

namespace nuvra_chat
{

// The square of the link panels. With a code: the QR symbol at the side
// length on a white card (12 px of white around it, an outline-coloured
// border, 8 px corners). Without: a muted square of the side length holding
// a spinner or a symbol. A change between the two looks cross-fades.
class LinkSquare : public QWidget
{
    Q_OBJECT
public:
    struct Look {
        QString qrCode;
        bool spinner = false;
        char32_t symbol = 0;
        int symbolSize = 56;

        bool operator==(const Look &) const = default;
    };

    struct Keys {
        QString withCode;
        QString withoutCode;
    };

    // `bordered`: the muted square has the card's border too.
    LinkSquare(bool bordered, Keys keys, QWidget *parent = nullptr);

    void setSide(int side);
    int side() const { return m_side; }
    void setLook(const Look &look);
    const Look &look() const { return m_look; }
    // Whether the QR symbol of the current code could be made.
    bool showsCode() const { return m_matrix.has_value(); }
    void setTapEnabled(bool enabled);
    bool isTapEnabled() const { return m_tapEnabled; }
    // A change of look is still cross-fading.
    bool isFading() const;

    QSize sizeHint() const override;
    // The smallest square the panels use: a narrow panel still gets it.
    QSize minimumSizeHint() const override;

    static constexpr int cardMargin = 12;
    static constexpr double cornerRadius = 8;
    static constexpr int spinnerSize = 26;
    static constexpr int fadeMs = 150;

signals:
    void tapped();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void paintLook(QPainter &painter) const;
    void updateSpinner();
    // The card (or the room for it) centred in the widget.
    QRectF cardRect() const;

    bool m_bordered;
    Keys m_keys;
    int m_side = 220;
    Look m_look;
    std::optional<QrMatrix> m_matrix;
    bool m_tapEnabled = false;
    bool m_pressed = false;
    // The look being faded out, drawn once when the change began.
    QPixmap m_fadingOut;
    QVariantAnimation *m_fade;
    QVariantAnimation *m_spin;
};

} // namespace nuvra_chat
