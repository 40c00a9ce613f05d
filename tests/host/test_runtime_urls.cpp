/*
 * Checks the URL helpers as plain functions, with no fixture or shared state, so the tests can run
 * in any order. One group turns a runtime address into a loopback port, the list of addresses to
 * try and a listen address. The other splits a link, reads its query, judges the return address
 * and rebuilds it with the runtime and token in the fragment. Refused text shows up as an empty
 * optional, while an unusable runtime address falls back to port 8791.
 */
#include "nuvra_chat_runtime_urls.h"

#include <gtest/gtest.h>

using namespace nuvra_chat::runner;

namespace
{

QStringList basesOf(std::initializer_list<int> ports)
{
    QStringList bases;
    for (const int port : ports)
        bases.append(baseURLOfPort(port));
    return bases;
}

// Both ends count, so the range holds 20 ports. Leaving out 8795 gives 19 addresses; leaving out
// 9000, which lies outside, gives all 20.
QStringList defaultRangeWithout(int port)
{
    QStringList bases;
    for (int p = 8791; p <= 8810; ++p) {
        if (p != port)
            bases.append(baseURLOfPort(p));
    }
    return bases;
}

} // namespace

TEST(RuntimeUrls, NormalisationKeepsOnlyALoopbackPort)
{
    // Only the port is taken over; scheme, user, path, query and fragment are dropped, and "[::1]"
    // becomes 127.0.0.1. A foreign host loses its port too, and the host name is compared with its
    // letter case. In "localhost:9000" the part before the colon reads as a scheme, so there is no
    // host to accept.
    const struct {
        const char *input;
        const char *expected;
    } cases[] = {
        {"http://localhost:9000", "http://127.0.0.1:9000"},
        {"http://127.0.0.1:8795/some/path?x=1#f", "http://127.0.0.1:8795"},
        {"ws://[::1]:9000", "http://127.0.0.1:9000"},
        {"http://example.com:9000", "http://127.0.0.1:8791"},
        {"http://localhost", "http://127.0.0.1:8791"},
        {"http://localhost:", "http://127.0.0.1:8791"},
        {"http://LOCALHOST:9000", "http://127.0.0.1:8791"},
        {"http://user@localhost:9100", "http://127.0.0.1:9100"},
        {"not a url", "http://127.0.0.1:8791"},
        {"", "http://127.0.0.1:8791"},
        {"localhost:9000", "http://127.0.0.1:8791"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(normalizedRuntimeURL(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected)) << c.input;
}

TEST(RuntimeUrls, CandidatesStartAtTheAskedPortThenTheRange)
{
    const QStringList outside = candidateBaseURLs(QStringLiteral("http://127.0.0.1:9000"));
    // The asked port plus the 20 of the range.
    EXPECT_EQ(outside.size(), 21);
    EXPECT_EQ(outside, basesOf({9000}) + defaultRangeWithout(9000));

    const QStringList inside = candidateBaseURLs(QStringLiteral("http://127.0.0.1:8795"));
    // The asked port lies in the range and is not listed twice: 1 + 19.
    EXPECT_EQ(inside.size(), 20);
    EXPECT_EQ(inside, basesOf({8795}) + defaultRangeWithout(8795));

    // Unusable text is normalised to 8791 first, so the list is simply the range in order.
    EXPECT_EQ(candidateBaseURLs(QStringLiteral("garbage")), basesOf({8791}) + defaultRangeWithout(8791));
    EXPECT_EQ(candidateBaseURLs(QStringLiteral("http://127.0.0.1:41000"), PortRange{40000, 40002}),
              basesOf({41000, 40000, 40001, 40002}));
}

TEST(RuntimeUrls, ListenAddressIsTheLoopbackPort)
{
    EXPECT_EQ(listenAddress(QStringLiteral("http://127.0.0.1:8792")), QStringLiteral("127.0.0.1:8792"));
    // A missing port and unreadable text both lead to the default port.
    EXPECT_EQ(listenAddress(QStringLiteral("http://127.0.0.1")), QStringLiteral("127.0.0.1:8791"));
    EXPECT_EQ(listenAddress(QStringLiteral("%%%")), QStringLiteral("127.0.0.1:8791"));
}

TEST(RuntimeUrls, QueryItemsDecodeOnceAndTheLastDuplicateWins)
{
    // The runtime value is escaped so that its colons and slashes survive as data. The token
    // behind the # belongs to the fragment and must not override "second".
    const auto url = splitUrl(
        QStringLiteral("nuvrachat://runtime/"
                       "start?token=first&token=second&runtime=http%3A%2F%2Flocalhost%3A9000&plus=a+b&bare#token=x"));
    ASSERT_TRUE(url);
    const auto params = queryItems(*url);
    EXPECT_EQ(params.value(QStringLiteral("token")), QStringLiteral("second"));
    EXPECT_EQ(params.value(QStringLiteral("runtime")), QStringLiteral("http://localhost:9000"));
    EXPECT_EQ(params.value(QStringLiteral("plus")), QStringLiteral("a+b"));
    // Needed beside the next check, because value() gives an empty string for a missing key as
    // well.
    EXPECT_TRUE(params.contains(QStringLiteral("bare")));
    EXPECT_EQ(params.value(QStringLiteral("bare")), QString());
}

TEST(RuntimeUrls, SplittingKeepsLetterCaseAndRefusesMalformedText)
{
    // QUrl would turn scheme and host into lower case; the link check depends on seeing them as
    // written.
    const auto url = splitUrl(QStringLiteral("NuvraChat://Runtime:5/start"));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, QStringLiteral("NuvraChat"));
    EXPECT_EQ(url->host(), QStringLiteral("Runtime"));
    EXPECT_EQ(url->port(), 5);
    EXPECT_EQ(url->path, QStringLiteral("/start"));
    // Refused are empty text, a blank in the host and a percent sign without two hex digits.
    EXPECT_FALSE(splitUrl(QString()));
    EXPECT_FALSE(splitUrl(QStringLiteral("http://a b")));
    EXPECT_FALSE(splitUrl(QStringLiteral("http://x/?a=%zz")));
}

TEST(RuntimeUrls, ReturnAddressesAllowedOnlyOverHttpToKnownHosts)
{
    const QString allowed = QStringLiteral("web.example.test");
    // User, port and path play no part in the decision. The host is compared as a whole, so a name
    // that merely begins with the allowed one is refused, and "[::1]" is refused here although it
    // is accepted as a runtime address.
    const struct {
        const char *url;
        bool allowed;
    } cases[] = {
        {"https://127.0.0.1:4443/any/path?q=1", true},
        {"http://localhost/", true},
        {"https://web.example.test/start", true},
        {"https://user@web.example.test:8443/", true},
        {"ftp://localhost/", false},
        {"HTTPS://localhost/", false},
        {"https://LOCALHOST/", false},
        {"http://[::1]:3000/", false},
        {"https://other.example.test/", false},
        {"https://web.example.test.evil.test/", false},
        {"mailto:someone@localhost", false},
        {"http:///path", false},
    };
    for (const auto &c : cases) {
        const auto url = splitUrl(QString::fromUtf8(c.url));
        // The refused addresses must split as well, so that a false below comes from the scheme or
        // host and not from malformed text.
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(isAllowedReturnURL(*url, allowed), c.allowed) << c.url;
    }
}

TEST(RuntimeUrls, ReturnAddressDropsOldRuntimeItemsAndAppendsTheNewOnes)
{
    const QString base = QStringLiteral("http://127.0.0.1:8792");
    const QString token = QStringLiteral("tok_en-0123456789abcdefghij");
    const QString allowed = QStringLiteral("web.example.test");
    // In the first case x=1 stays in the query, y=2 stays from the fragment, and the new items
    // follow them. The third shows that the names nuvraChatRuntimeUrl and nuvraChatRuntimeToken
    // are removed too, and that the question mark goes when no query item is left. A fragment of
    // blanks alone counts as empty, so no & precedes the new items.
    const struct {
        const char *returnText;
        const char *expected; // empty: refused
    } cases[] = {
        {"http://localhost:3000/app?x=1&nuvraChatToken=old#/chats/route?y=2&nuvraChatRuntime=old",
         "http://localhost:3000/app?x=1#y=2&nuvraChatRuntime=http://127.0.0.1:8792&nuvraChatToken="
         "tok_en-0123456789abcdefghij"},
        {"https://web.example.test/p#section",
         "https://web.example.test/p#section&nuvraChatRuntime=http://127.0.0.1:8792&nuvraChatToken="
         "tok_en-0123456789abcdefghij"},
        {"https://web.example.test/p?nuvraChatRuntimeUrl=a&nuvraChatRuntimeToken=b",
         "https://web.example.test/p#nuvraChatRuntime=http://127.0.0.1:8792&nuvraChatToken="
         "tok_en-0123456789abcdefghij"},
        // Kept items keep their own encoding; fragment values are re-encoded
        // so that they read back as the same items.
        {"http://127.0.0.1/?q=a%20b#v=a%26b&w",
         "http://127.0.0.1/?q=a%20b#v=a%26b&w&nuvraChatRuntime=http://127.0.0.1:8792&nuvraChatToken="
         "tok_en-0123456789abcdefghij"},
        {"http://localhost/#%20%0A",
         "http://localhost/#nuvraChatRuntime=http://127.0.0.1:8792&nuvraChatToken=tok_en-0123456789abcdefghij"},
        {"", ""},
        {"not a url", ""},
        {"javascript://localhost/%0Aalert(1)", ""},
        {"https://evil.example.test/", ""},
    };
    for (const auto &c : cases) {
        const auto opened = runtimeReturnURL(QString::fromUtf8(c.returnText), base, token, allowed);
        if (*c.expected == '\0') {
            // A refusal is an empty optional; an optional holding an empty string would fail here.
            EXPECT_FALSE(opened) << c.returnText;
        } else {
            ASSERT_TRUE(opened) << c.returnText;
            EXPECT_EQ(*opened, QString::fromUtf8(c.expected)) << c.returnText;
        }
    }
}

TEST(RuntimeUrls, FragmentItemsComeFromAfterTheFirstQuestionMark)
{
    EXPECT_TRUE(fragmentQueryItems(std::nullopt).isEmpty());
    EXPECT_TRUE(fragmentQueryItems(QStringLiteral(" \n")).isEmpty());
    // The first question mark ends the route, leaving "a=1?b&c". The second one is ordinary text
    // in the value of a.
    const auto items = fragmentQueryItems(QStringLiteral("/route?a=1?b&c"));
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].name, QStringLiteral("a"));
    EXPECT_EQ(items[0].value, QStringLiteral("1?b"));
    EXPECT_EQ(items[1].name, QStringLiteral("c"));
    // No value is kept apart from an empty one, so that a bare item can be written back without an
    // equals sign, like "w" in the return address cases.
    EXPECT_EQ(items[1].value, std::nullopt);
}

TEST(RuntimeUrls, GraphemesCountAsOneCharacterEach)
{
    EXPECT_EQ(graphemeCount(QStringLiteral("abc")), 3);
    // A flag is two code points (four UTF-16 units) but one character.
    EXPECT_EQ(graphemeCount(QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA")), 1);
    // The letter e followed by a combining accent: two code points, one character.
    EXPECT_EQ(graphemeCount(QString::fromUtf8("e\xCC\x81")), 1);
}
