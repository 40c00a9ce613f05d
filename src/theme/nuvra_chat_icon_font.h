#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>

class QPainter;

namespace nuvra_chat
{

// Symbols are glyphs of the outlined symbol font, named by code point.
namespace icons
{
inline constexpr char32_t error = 0xF8B6;
inline constexpr char32_t check = 0xF0BE;
inline constexpr char32_t warning = 0xF083;
inline constexpr char32_t info = 0xE88E;
inline constexpr char32_t chatBubble = 0xE0CB;
inline constexpr char32_t aiSpark = 0xE65F;
inline constexpr char32_t tableRows = 0xF191;
inline constexpr char32_t addColumn = 0xE8EC;
inline constexpr char32_t cloudOff = 0xE2C1;
inline constexpr char32_t qrCode = 0xE00A;
inline constexpr char32_t add = 0xE145;
inline constexpr char32_t deleteItem = 0xE872;
inline constexpr char32_t play = 0xE037;
} // namespace icons

// Loads the symbol font once per process (later calls return the first
// answer); false when the font file is missing. The file comes from the
// set-up script's font folder.
bool loadIconFont();
// The family the symbols are drawn with.
QString iconFontFamily();
// The symbol font at a pixel size.
QFont iconFont(int pixelSize);
// The text that draws one symbol.
QString iconText(char32_t codePoint);
// Draws one symbol centred in a rectangle.
void paintIcon(QPainter &painter, const QRectF &rect, char32_t codePoint, const QColor &color, int pixelSize);

} // namespace nuvra_chat
