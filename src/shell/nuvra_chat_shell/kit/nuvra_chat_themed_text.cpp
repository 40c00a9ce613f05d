#include "nuvra_chat_themed_text.h"

#include "theme/nuvra_chat_text_block.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QPainter>

#include <cmath>

namespace nuvra_chat
{

ThemedText::ThemedText(const QString &text, StyleOf style, QWidget *parent)
    : QWidget(parent), m_text(text), m_style(std::move(style))
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(&ThemeController::instance(), &ThemeController::changed, this, &ThemedText::changed);
}

void ThemedText::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    changed();
}

void ThemedText::setStyle(StyleOf style)
{
    m_style = std::move(style);
    changed();
}

void ThemedText::setMaxLines(int maxLines)
{
    m_maxLines = maxLines;
    changed();
}

void ThemedText::setAlignment(Qt::Alignment alignment)
{
    m_alignment = alignment;
    update();
}

void ThemedText::changed()
{
    updateGeometry();
    update();
}

TextStyle ThemedText::currentStyle() const
{
    return m_style(appTheme());
}

bool ThemedText::isTruncated() const
{
    return TextBlock(m_text, currentStyle(), width(), m_maxLines).isTruncated();
}

int ThemedText::heightForWidth(int width) const
{
    const TextStyle style = currentStyle();
    const TextBlock block(m_text, style, width, m_maxLines);
    return static_cast<int>(std::ceil(std::max(block.size().height(), m_text.isEmpty() ? 0.0 : style.lineSpacing())));
}

int ThemedText::naturalWidth() const
{
    int widest = 0;
    for (const QString &line : m_text.split(QLatin1Char('\n')))
        widest = std::max(widest, static_cast<int>(std::ceil(TextBlock(line, currentStyle(), 1e6, 1).size().width())));
    return widest;
}

QSize ThemedText::sizeHint() const
{
    // Capped so that a long text still asks for a sensible box.
    const int width = std::min(naturalWidth(), 480);
    return QSize(width, heightForWidth(width));
}

QSize ThemedText::minimumSizeHint() const
{
    return QSize(0, m_text.isEmpty() ? 0 : static_cast<int>(std::ceil(currentStyle().lineSpacing())));
}

void ThemedText::paintEvent(QPaintEvent *)
{
    const TextStyle style = currentStyle();
    const TextBlock block(m_text, style, width(), m_maxLines);
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    double top = 0;
    if (m_alignment & Qt::AlignVCenter)
        top = (height() - block.size().height()) / 2;
    block.draw(painter, QPointF(0, top), width(), m_alignment, style.color);
}

} // namespace nuvra_chat
