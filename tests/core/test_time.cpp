/*
 * Checks reading and writing of ISO 8601 times, conversion to and from Unix seconds, and the
 * replaceable application clock. A time counts here as an instant together with its kind, UTC or
 * local, because Qt's own comparison looks at the instant alone. Several expectations hold only
 * when the process runs in the Europe/Berlin time zone.
 */
#include "core/nuvra_chat_time.h"

#include <gtest/gtest.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_time
{
using namespace nuvra_chat;

TEST(Time, ParsesTheIso8601FormsPeersSend)
{
    // The instant that many rows describe in different ways: 12:20:30.123 at +02:00 and
    // 08:20:30.123 at -02 are both 10:20:30.123 UTC.
    const QDateTime utc(QDate(2024, 5, 1), QTime(10, 20, 30, 123), Qt::UTC);
    // Text with a zone or offset is expected as UTC, text without one as local time. Digits past
    // the milliseconds are cut, not rounded: ",1239" gives 123 ms, where rounding would give 124.
    const struct {
        QString text;
        std::optional<QDateTime> expected;
    } cases[] = {
        {QStringLiteral("2024-05-01T10:20:30.123Z"), utc},
        {QStringLiteral("2024-05-01 10:20:30.123456Z"), utc},
        {QStringLiteral("2024-05-01T12:20:30.123+02:00"), utc},
        {QStringLiteral("2024-05-01T12:20:30.123+0200"), utc},
        {QStringLiteral("2024-05-01T08:20:30.123-02"), utc},
        {QStringLiteral("2024-05-01T10:20:30Z"), QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30), Qt::UTC)},
        {QStringLiteral("2024-05-01T10:20:30"), QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30), Qt::LocalTime)},
        {QStringLiteral("2024-05-01"), QDateTime(QDate(2024, 5, 1), QTime(0, 0), Qt::LocalTime)},
        // Any number of fraction digits, and the basic form.
        {QStringLiteral("2024-05-01T10:20:30.123456789Z"), utc},
        {QStringLiteral("2024-05-01T10:20:30,1239Z"), utc},
        {QStringLiteral("20240501T102030.123Z"), utc},
        {QStringLiteral("20240501T122030.123+0200"), utc},
        {QStringLiteral("20240501"), QDateTime(QDate(2024, 5, 1), QTime(0, 0), Qt::LocalTime)},
        // Offsets must be real ones.
        {QStringLiteral("2024-05-01T15:20:30.123+05:00"), utc},
        {QStringLiteral("2024-05-01T10:20:30+05:99"), std::nullopt},
        {QStringLiteral("2024-05-01T10:20:30+24:00"), std::nullopt},
        // A local time the clocks skip (TZ=Europe/Berlin), and the hour after it.
        {QStringLiteral("2024-03-31T02:30:00"), std::nullopt},
        {QStringLiteral("2024-03-31T03:30:00"), QDateTime(QDate(2024, 3, 31), QTime(3, 30), Qt::LocalTime)},
        {QStringLiteral("2024-13-01T00:00:00Z"), std::nullopt},
        // The common UTC form's edges: a short fraction, a lower-case zone,
        // no such day or hour, a separator without digits.
        {QStringLiteral("2024-05-01T10:20:30.1z"), QDateTime(QDate(2024, 5, 1), QTime(10, 20, 30, 100), Qt::UTC)},
        {QStringLiteral("2024-02-30T10:20:30.123Z"), std::nullopt},
        {QStringLiteral("2024-05-01T24:00:00Z"), std::nullopt},
        {QStringLiteral("2024-05-01T10:20:30.Z"), std::nullopt},
        {QStringLiteral("2024-05-01T10:20:30.12xZ"), std::nullopt},
        {QStringLiteral(" 2024-05-01T10:20:30.123Z "), utc},
        {QStringLiteral("2024051"), std::nullopt},
        {QStringLiteral("yesterday"), std::nullopt},
        {QString(), std::nullopt},
    };
    for (const auto &c : cases) {
        const auto parsed = parseIso8601(c.text);
        // Stops the test on a mismatch, so that the expected value is not read below when there is
        // none.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text.toStdString();
        if (parsed) {
            // A plain comparison would also accept a local time for the same instant, so the kind
            // is compared too.
            EXPECT_TRUE(sameTimeAndSpec(*parsed, *c.expected))
                << c.text.toStdString() << " -> " << parsed->toString(Qt::ISODateWithMs).toStdString();
        }
    }
}

TEST(Time, WritersAndUnixSeconds)
{
    const QDateTime utc(QDate(2024, 5, 1), QTime(10, 20, 30, 5), Qt::UTC);
    EXPECT_EQ(toIso8601(utc), QStringLiteral("2024-05-01T10:20:30.005Z"));
    // Local time is written without an offset. In May Berlin is two hours ahead of UTC, so 10:20
    // becomes 12:20.
    EXPECT_EQ(toIso8601(utc.toLocalTime()), QStringLiteral("2024-05-01T12:20:30.005")); // TZ=Europe/Berlin
    EXPECT_EQ(toUnixSeconds(utc), 1714558830);
    // Rounds down and not towards zero: -1500 ms is -1.5 s and gives -2.
    EXPECT_EQ(toUnixSeconds(QDateTime::fromMSecsSinceEpoch(-1500, Qt::UTC)), -2);
    EXPECT_EQ(fromUnixSeconds(1714558830).timeSpec(), Qt::LocalTime);
    // The 5 ms were lost in the conversion to seconds, so they are taken off the expected value.
    // The comparison holds although one side is local and the other UTC.
    EXPECT_EQ(fromUnixSeconds(1714558830), utc.addMSecs(-5));
}

TEST(Time, SameTimeAndSpecSeesUtcVersusLocal)
{
    const QDateTime utc = QDateTime::fromSecsSinceEpoch(100, Qt::UTC);
    EXPECT_TRUE(utc == utc.toLocalTime());
    EXPECT_FALSE(sameTimeAndSpec(utc, utc.toLocalTime()));
    EXPECT_TRUE(sameTimeAndSpec(utc, QDateTime::fromSecsSinceEpoch(100, Qt::UTC)));
    // The first day of year 1 stands for a missing time, while the Unix epoch is a real one.
    EXPECT_TRUE(isMissingTime(QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC)));
    EXPECT_FALSE(isMissingTime(epochLocal()));
}

TEST(Time, ScopedClockReplacesNow)
{
    ManualClock manual(QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC));
    {
        // Replaces the application clock until the end of the inner block.
        ScopedClock scoped(manual);
        EXPECT_EQ(appClock().nowUtc(), QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC));
        manual.advanceMillis(1500);
        // Advancing the manual clock shows through appClock() at once, so the scope refers to that
        // clock and does not hold a copy of its time.
        EXPECT_EQ(appClock().nowMicros(), manual.nowMicros());
        EXPECT_EQ(appClock().now().timeSpec(), Qt::LocalTime);
    }
    // The manual clock stood in 2024, so a later year shows that the replacement ended with the
    // block.
    EXPECT_GT(appClock().nowUtc().date().year(), 2024);
}

} // namespace test_time
