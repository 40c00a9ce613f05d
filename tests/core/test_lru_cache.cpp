/*
 * Checks that the cache stays within its capacity by dropping the entry unused for longest, where
 * finding an entry and replacing its value both count as use.
 */
#include "core/nuvra_chat_lru_cache.h"

#include <QString>

#include <gtest/gtest.h>

namespace test_lru_cache
{
using nuvra_chat::LruCache;

TEST(LruCache, KeepsTheEntriesUsedLast)
{
    LruCache<QString, int> cache(3);
    cache.insert(QStringLiteral("a"), 1);
    cache.insert(QStringLiteral("b"), 2);
    cache.insert(QStringLiteral("c"), 3);
    // Reading "a" makes it the newest, so "b" is the one to go.
    ASSERT_NE(cache.find(QStringLiteral("a")), nullptr);
    cache.insert(QStringLiteral("d"), 4);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.find(QStringLiteral("b")), nullptr);
    // These reads change the order too. From oldest to newest it is now a, c, d, so replacing "a"
    // below leaves "c" as the one that makes room for "e".
    EXPECT_EQ(*cache.find(QStringLiteral("a")), 1);
    EXPECT_EQ(*cache.find(QStringLiteral("c")), 3);
    EXPECT_EQ(*cache.find(QStringLiteral("d")), 4);

    // Replacing a value keeps one entry and makes it the newest.
    cache.insert(QStringLiteral("a"), 10);
    cache.insert(QStringLiteral("e"), 5);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(*cache.find(QStringLiteral("a")), 10);
    EXPECT_EQ(cache.find(QStringLiteral("c")), nullptr);

    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.find(QStringLiteral("a")), nullptr);
}

TEST(LruCache, AScrollPastManyRowsKeepsItsBound)
{
    LruCache<QString, QString> cache(400);
    for (int row = 0; row < 20000; ++row)
        cache.insert(QString::number(row), QString(100, QLatin1Char('x')));
    // Of the rows 0 to 19999 the last 400 remain, which are 19600 to 19999. Row 19599 is the
    // newest one dropped.
    EXPECT_EQ(cache.size(), 400u);
    EXPECT_NE(cache.find(QStringLiteral("19999")), nullptr);
    EXPECT_EQ(cache.find(QStringLiteral("19599")), nullptr);
}

} // namespace test_lru_cache
