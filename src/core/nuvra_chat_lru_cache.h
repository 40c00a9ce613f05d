#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace nuvra_chat
{

// A map that keeps at most `capacity` entries: inserting past it drops the
// entry used longest ago. For caches of derived values (laid-out rows) that
// would otherwise grow with everything the user ever scrolled past.
template <typename Key, typename Value, typename Hash = std::hash<Key>> class LruCache
{
public:
    explicit LruCache(std::size_t capacity) : m_capacity(capacity == 0 ? 1 : capacity) {}

    // The entry, now the most recently used one, or null.
    Value *find(const Key &key)
    {
        const auto found = m_index.find(key);
        if (found == m_index.end())
            return nullptr;
        m_order.splice(m_order.begin(), m_order, found->second);
        return &found->second->second;
    }

    void insert(const Key &key, Value value)
    {
        if (Value *existing = find(key)) {
            *existing = std::move(value);
            return;
        }
        m_order.emplace_front(key, std::move(value));
        m_index.emplace(key, m_order.begin());
        while (m_order.size() > m_capacity) {
            m_index.erase(m_order.back().first);
            m_order.pop_back();
        }
    }

    void clear()
    {
        m_index.clear();
        m_order.clear();
    }

    std::size_t size() const { return m_order.size(); }
    std::size_t capacity() const { return m_capacity; }

private:
    using Entry = std::pair<Key, Value>;
    std::size_t m_capacity;
    std::list<Entry> m_order; // most recently used first
    std::unordered_map<Key, typename std::list<Entry>::iterator, Hash> m_index;
};

} // namespace nuvra_chat
