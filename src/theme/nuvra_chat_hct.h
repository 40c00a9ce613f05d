#pragma once

#include <QColor>
#include <QHash>

namespace nuvra_chat
{

// A colour in the HCT space: CAM16 hue (degrees) and chroma, seen under the
// default viewing conditions below, with CIE L* as tone (0 black .. 100
// white). Hue and chroma describe what a person perceives; tone alone decides
// the contrast between two colours, which is why schemes are built from it.
struct Hct {
    double hue = 0;
    double chroma = 0;
    double tone = 0;

    // The HCT coordinates of an sRGB colour (alpha ignored).
    static Hct fromColor(const QColor &color);
    // The opaque sRGB colour with this hue and tone and the chroma asked for,
    // or the largest chroma the sRGB gamut holds at that hue and tone.
    QColor toColor() const;
    static QColor solve(double hue, double chroma, double tone);
};

// CIE L* from relative luminance Y (0..100) and back.
double lstarFromY(double y);
double yFromLstar(double lstar);

// One hue and chroma at every tone; tones are computed once and kept.
class TonalPalette
{
public:
    TonalPalette() = default;
    TonalPalette(double hue, double chroma) : m_hue(hue), m_chroma(chroma) {}

    double hue() const { return m_hue; }
    double chroma() const { return m_chroma; }
    // The colour at a tone from 0 to 100 (clamped).
    QColor tone(int tone) const;

private:
    double m_hue = 0;
    double m_chroma = 0;
    mutable QHash<int, QColor> m_cache;
};

namespace detail
{

// CAM16 appearance correlates of a colour under the default viewing
// conditions (white D65, adapting luminance from L* 50, grey background at
// L* 50, average surround).
struct Cam16 {
    double hue = 0;
    double chroma = 0;
    double j = 0; // lightness
};

Cam16 cam16FromXyz(double x, double y, double z);
// The XYZ (0..100 scale) of the CAM16 lightness, chroma and hue given.
void xyzFromCam16(double j, double chroma, double hue, double &x, double &y, double &z);

} // namespace detail

} // namespace nuvra_chat
