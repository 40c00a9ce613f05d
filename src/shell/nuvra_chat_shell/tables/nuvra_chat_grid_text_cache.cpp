#include "nuvra_chat_grid_text_cache.h"

#include <QHashFunctions>

namespace nuvra_chat
{

namespace
{

// More cells than a large screen shows of the grid (a 4K screen some 1,200),
// so a view keeps all of its cells in the current generation; two of them
// hold a few megabytes at most.
constexpr size_t generationSize = 2048;

} // namespace

size_t GridTextCache::KeyHash::operator()(const Key &key) const
{
    return qHashMulti(0, key.text, key.width, key.maxLines, key.header);
}

const TextBlock &GridTextCache::block(const QString &text, const TextStyle &style, int width, int maxLines, bool header)
{
    Key key{text, width, maxLines, header};
    if (const auto found = m_current.find(key); found != m_current.end())
        return found->second;
    if (m_current.size() >= generationSize) {
        m_previous = std::move(m_current);
        m_current = {};
    }
    if (auto node = m_previous.extract(key))
        return m_current.insert(std::move(node)).position->second;
    return m_current.emplace(std::move(key), TextBlock::shaped(text, style, width, maxLines)).first->second;
}

void GridTextCache::clear()
{
    m_current.clear();
    m_previous.clear();
}

} // namespace nuvra_chat
