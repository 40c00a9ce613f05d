#pragma once

#include "theme/nuvra_chat_text_block.h"

#include <QString>

#include <unordered_map>

namespace nuvra_chat
{

// The laid-out and shaped texts of the cells a grid painted last, so that a
// frame draws glyphs instead of laying out and shaping every cell in view
// again: a keystroke, a scroll step or an uncovered window lays out only
// the cells it brings. Bounded: what went unpainted for a while is dropped.
class GridTextCache
{
public:
    // The text laid out for `width` in `style` (the header's or the body's:
    // `header` tells them apart), at most `maxLines` lines, shaped.
    const TextBlock &block(const QString &text, const TextStyle &style, int width, int maxLines, bool header);
    // After a change of the styles (the theme).
    void clear();

private:
    struct Key {
        QString text;
        int width = 0;
        int maxLines = 0;
        bool header = false;
        bool operator==(const Key &) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key &key) const;
    };
    using Blocks = std::unordered_map<Key, TextBlock, KeyHash>;

    // Two generations: a block used while the current one fills moves into
    // it, and the older one is dropped whole when the current one is full.
    Blocks m_current;
    Blocks m_previous;
};

} // namespace nuvra_chat
