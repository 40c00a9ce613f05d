/*
 * Checks the bytes of the HTTP client in both directions, without a socket. Answers are fed to
 * HttpResponseReader from a buffer that it empties as it reads, while body bytes are added to a
 * second buffer up to a limit given per call. Each call returns an event that tells the caller
 * whether to bring more bytes, make room or stop. Requests are checked as the exact text of their
 * head, and a multipart form as the exact bytes it yields when read like a device. Most
 * expectations concern refusal: unclear framing, an early end or a header that could split the
 * head.
 */
#include "core/nuvra_chat_http_wire.h"
#include "core/nuvra_chat_multipart_form.h"
#include "support/nuvra_chat_http_reading.h"

#include <QBuffer>

#include <gtest/gtest.h>

#include <ostream>

// A failed comparison names the reader's event ("Complete") instead of
// printing the enum's bytes; GoogleTest finds this by argument-dependent
// lookup, so it lives in the enum's namespace. No other test prints it.
namespace nuvra_chat::detail
{
inline void PrintTo(HttpResponseReader::Event event, std::ostream *out)
{
    // Each named event returns from its case, so the line after the switch is reached only by a
    // value outside the enum and prints its number.
    switch (event) {
    case HttpResponseReader::Event::NeedMore:
        *out << "NeedMore";
        return;
    case HttpResponseReader::Event::Head:
        *out << "Head";
        return;
    case HttpResponseReader::Event::Body:
        *out << "Body";
        return;
    case HttpResponseReader::Event::Complete:
        *out << "Complete";
        return;
    case HttpResponseReader::Event::Failed:
        *out << "Failed";
        return;
    }
    *out << "Event(" << int(event) << ")";
}
} // namespace nuvra_chat::detail

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_http_wire
{
using namespace nuvra_chat;
using detail::HttpResponseReader;
using Event = HttpResponseReader::Event;

using nuvra_chat::testing::HttpReading;

// What a reader made of a response's bytes, given in pieces of `step` bytes
// and with 7 body bytes taken per call.
HttpReading readInSteps(const QByteArray &wire, qsizetype step, bool headRequest = false, bool thenClosed = false)
{
    // Seven bytes per call is less than the 11 of "hello world", so a body is taken over several
    // calls even when the whole answer is already there.
    return nuvra_chat::testing::readHttpAnswerInSteps(wire, step, 7, headRequest, thenClosed);
}

// Runs each answer in several piece sizes and expects the same outcome, so no result may depend on
// where a read from the connection happens to end. A new case needs only a row in the table.
TEST(LoopbackHttpReader, ReadsEveryFramingWhateverPiecesTheBytesComeIn)
{
    const struct {
        const char *name;
        QByteArray wire;
        // An answer to HEAD ends with its head, whatever length it announces: with
        // "Content-Length: 99" it is complete and has an empty body.
        bool headRequest;
        // Whether the connection ends after the bytes. Without a length or chunks this end
        // completes the body. With a length of 20 and only "hello" received, the same end makes
        // the answer fail.
        bool closedAfter;
        // False means that the reader has to report a failure, not that it may go on waiting for
        // more bytes.
        bool complete;
        // Stays 0 when no valid status line was read, as for "HTTP/1.2" or "2x0". A failure in a
        // later header or in the body keeps the status, so 200 alone does not mean success.
        int status;
        // The body bytes handed out, also for an answer that fails later: the chunk "ab" without
        // its line end has delivered "ab" before the fault is seen. A caller must therefore not
        // take a body as whole before Complete.
        QByteArray body;
        // Whether the connection may carry another answer. This is false for each case that fails,
        // for a body that ran to the end of the connection, for HTTP/1.0 and where "close" is
        // asked for. It is also false where bytes of an announced but unread body could still
        // follow, as they would be taken for the next answer.
        bool keeps;
        // The value "X-A" is read with, where a case says.
        const char *xA = nullptr;
    } cases[] = {
        {"by length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", false, false, true, 200,
         "hello world", true},
        {"by chunks with an extension and a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n",
         false, false, true, 200, "hello world", true},
        {"up to the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello world", false, true, true, 200,
         "hello world", false},
        {"after an interim answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}",
         false, false, true, 201, "{}", true},
        {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\n", false, false, true, 204, "", true},
        // A bodiless answer that announced a body may be followed by it: its
        // connection is not kept; nor one that switched protocols.
        {"no body for HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true, false, true, 200, "", false},
        {"no body for HEAD, none announced", "HTTP/1.1 200 OK\r\n\r\n", true, false, true, 200, "", true},
        {"204 announcing a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, false, true, 204, "",
         false},
        {"304 announcing chunks", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", false, false, true,
         304, "", false},
        {"204 with a length of 0", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", false, false, true, 204, "",
         true},
        {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", false, false, true, 101, "",
         false},
        {"identity content", "HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 2\r\n\r\n{}", false,
         false, true, 200, "{}", true},
        {"a status without a reason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\n{}", false, false, true, 200, "{}",
         true},
        {"bare line feeds", "HTTP/1.1 302 Found\nLocation: /x\nContent-Length: 0\n\n", false, false, true, 302, "",
         true},
        {"closing asked for", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}", false, false, true,
         200, "{}", false},
        {"an old peer", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", false, false, true, 200, "{}", false},
        // Cut short: the answer is incomplete, never a shorter body.
        {"length cut by the end", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nhello", false, true, false, 200,
         "hello", false},
        {"chunks cut by the end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", false, true, false,
         200, "hel", false},
        {"no head", "", false, true, false, 0, "", false},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, false, false, 0, "", false},
        {"a malformed length", "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\n", false, false, false, 200, "", false},
        {"a malformed chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, false, false, 200,
         "", false},
        // Strict framing: what another reader could read otherwise is refused.
        {"white space before the first header", "HTTP/1.1 200 OK\r\n X-A: 1\r\nContent-Length: 2\r\n\r\n{}", false,
         false, false, 200, "", false},
        {"a header name with a space before its colon", "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello", false,
         false, false, 200, "", false},
        {"a header name that is no token", "HTTP/1.1 200 OK\r\nX(A): 1\r\nContent-Length: 2\r\n\r\n{}", false, false,
         false, 200, "", false},
        {"a NUL in a header value", QByteArrayLiteral("HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 2\r\n\r\n{}"),
         false, false, false, 200, "", false},
        {"a carriage return inside a header value", "HTTP/1.1 200 OK\r\nX-A: a\rb\r\nContent-Length: 2\r\n\r\n{}",
         false, false, false, 200, "", false},
        {"a chunk size after a space", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 2\r\n{}\r\n0\r\n\r\n",
         false, false, false, 200, "", false},
        // A length beside chunks: read as chunks, and the connection is not
        // trusted with another answer.
        {"a length together with chunks",
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", false, false,
         true, 200, "{}", false},
        // Tolerance that real servers need.
        {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}", false, false,
         true, 200, "{}", true},
        {"an empty content encoding", "HTTP/1.1 200 OK\r\nContent-Encoding:\r\nContent-Length: 2\r\n\r\n{}", false,
         false, true, 200, "{}", true},
        {"a tab before the reason", "HTTP/1.1 200\tOK\r\nContent-Length: 2\r\n\r\n{}", false, false, true, 200, "{}",
         true},
        {"a chunk size with white space before its extension",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2 ;x\r\n{}\r\n0\r\n\r\n", false, false, true, 200, "{}",
         true},
        // A folded line continues the value before it after a space, and
        // is never a header of its own.
        {"a folded header line", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  2 \r\nContent-Length: 2\r\n\r\n{}", false, false, true,
         200, "{}", true, "1 2"},
        {"a folded line by a tab", "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-A: 2\r\n\tx\r\nContent-Length: 2\r\n\r\n{}", false,
         false, true, 200, "{}", true, "1, 2 x"},
        {"a folded line that looks like a length",
         "HTTP/1.1 200 OK\r\nX-A: 1\r\n Content-Length: 2\r\nConnection: close\r\n\r\nhello", false, true, true, 200,
         "hello", false, "1 Content-Length: 2"},
        {"a status of four digits", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", false, false, false, 0, "", false},
        {"a status of letters", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", false, false, false, 0, "", false},
        {"a status with a sign", "HTTP/1.1 +20 OK\r\nContent-Length: 0\r\n\r\n", false, false, false, 0, "", false},
        {"an unknown minor version", "HTTP/1.x 200 OK\r\nContent-Length: 0\r\n\r\n", false, false, false, 0, "", false},
        {"version 1.2", "HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n", false, false, false, 0, "", false},
        {"chunks after another coding",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", false, false, false, 200,
         "", false},
        {"a coding that ends in chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: xchunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         false, false, false, 200, "", false},
        {"compressed content", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}", false, false,
         false, 200, "", false},
        {"a length with a sign", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", false, false, false, 200, "",
         false},
        {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}x", false, false,
         false, 200, "", false},
        {"a chunk size with a sign", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+2\r\n{}\r\n0\r\n\r\n",
         false, false, false, 200, "", false},
        {"a chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY\r\n0\r\n\r\n",
         false, false, false, 200, "ab", false},
    };
    for (const auto &c : cases) {
        // Pieces of 1 byte split each line end and each chunk size, pieces of 3 cut at shifting
        // places, and 1000 is more than any case holds, so there the answer comes whole.
        for (const qsizetype step : {qsizetype(1), qsizetype(3), qsizetype(1000)}) {
            const HttpReading r = readInSteps(c.wire, step, c.headRequest, c.closedAfter);
            EXPECT_EQ(r.complete, c.complete) << c.name << " / " << step;
            // Checked as well as complete, because a reader stuck waiting for more is neither
            // complete nor failed and would pass the check above in the failing cases.
            EXPECT_EQ(r.failed, !c.complete) << c.name << " / " << step;
            EXPECT_EQ(r.status, c.status) << c.name << " / " << step;
            EXPECT_EQ(r.body, c.body) << c.name << " / " << step;
            EXPECT_EQ(r.keepsConnection, c.keeps) << c.name << " / " << step;
            // Repeated headers are joined with a comma and a folded line is added after a space,
            // so "1", "2" and the folded "x" read as "1, 2 x". The text "(none)" shows up only if
            // the header is missing.
            if (c.xA)
                EXPECT_EQ(r.header("X-A").value_or("(none)"), c.xA) << c.name << " / " << step;
        }
    }
}

// Covers the two limits that keep an answer from filling memory: the room the caller gives for
// body bytes, and the reader's own bound on the size of heads.
TEST(LoopbackHttpReader, TakesNoMoreBodyThanItHasRoomForAndBoundsTheHead)
{
    HttpResponseReader reader;
    // Head and body arrive in one buffer, so the reader has to stop at the border between them by
    // itself.
    QByteArray in = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
    QByteArray body;
    // The head is reported on its own, before any body byte is taken, although all ten are there.
    // This lets a caller look at the status first.
    EXPECT_EQ(reader.read(in, body, 4), Event::Head);
    EXPECT_EQ(reader.read(in, body, 4), Event::Body);
    EXPECT_EQ(body, "0123");
    // Without room the reader answers Body again, not NeedMore: bytes are waiting, and it is the
    // caller who has to act. Nothing is taken from the input.
    EXPECT_EQ(reader.read(in, body, 0), Event::Body);
    EXPECT_EQ(in, "456789"); // left for when there is room
    // The six bytes left fit into the room of 100. The call that takes the last of them also
    // reports the end, so a caller has to use the body bytes that come with Complete.
    EXPECT_EQ(reader.read(in, body, 100), Event::Complete);
    EXPECT_EQ(body, "0123456789");

    HttpResponseReader endless;
    QByteArray head = "HTTP/1.1 200 OK\r\n";
    // Each line has 10 + 20 + 2 = 32 bytes, so 5000 of them make 160000 bytes of head without the
    // empty line that would end it. The reader has to give up here instead of asking for more.
    for (int i = 0; i < 5000; ++i)
        head += "X-Filler: " + QByteArray(20, 'x') + "\r\n";
    EXPECT_EQ(endless.read(head, body, 100), Event::Failed);
    EXPECT_FALSE(endless.failure().isEmpty());

    // Interim answers count in the bound: a stream of large "100 Continue"
    // heads ends the answer, however each of them stays under it.
    HttpResponseReader interims;
    const QByteArray interim = "HTTP/1.1 100 Continue\r\nX-Filler: " + QByteArray(30 * 1024, 'x') + "\r\n\r\n";
    Event event = Event::NeedMore;
    // The same reader is used for all rounds, as the total it keeps is what is tested. One head
    // has about 30 KB, so ten would come to about 300 KB, and the loop ends at the first failure.
    for (int i = 0; i < 10 && event != Event::Failed; ++i) {
        // A fresh copy for each round, because read() removes what it has used from its input.
        QByteArray in = interim;
        event = interims.read(in, body, 100);
    }
    EXPECT_EQ(event, Event::Failed);
}

TEST(LoopbackHttpRequest, TheHeadSaysWhatTheConnectionNeedsAndNothingInjected)
{
    // Most of these headers must not reach the wire. The last argument is the body's length, which
    // replaces the caller's "999". The value with a NUL is built with an explicit length of 3, as
    // a plain C string would end at the NUL and leave a harmless "a".
    const QByteArray head =
        detail::httpRequestHead("POST", QUrl(QStringLiteral("http://127.0.0.1:8791/messages/send?a=b%20c#frag")),
                                {{"Authorization", "Bearer tok"},
                                 {"Content-Length", "999"},
                                 {"Connection", "close"},
                                 {"X-Evil", "a\r\nInjected: yes"},
                                 {"X-Evil-Lf", "a\nInjected: yes"},
                                 {"X-Evil-Cr", "a\rb"},
                                 {"X-Evil-Nul", QByteArray("a\0b", 3)},
                                 {"X-Evil\rName", "v"},
                                 {"X-Evil Name", "v"},
                                 {"X-Evil:Name", "v"},
                                 {"", "v"}},
                                12);
    // Headers with a line break or NUL in the value, or with a name that is empty or no token, are
    // left out whole and not repaired. Connection is left out too, the fragment is cut off the
    // target, and "%20" stays encoded.
    EXPECT_EQ(head, "POST /messages/send?a=b%20c HTTP/1.1\r\nHost: 127.0.0.1:8791\r\nAuthorization: Bearer tok\r\n"
                    "Content-Length: 12\r\n\r\n");
    // Without a body length there is no Content-Length line, which differs from a length of 0. The
    // IPv6 address keeps its brackets in Host, as its colons would otherwise run into the port.
    EXPECT_EQ(detail::httpRequestHead("GET", QUrl(QStringLiteral("http://[::1]:9/")), {}, std::nullopt),
              "GET / HTTP/1.1\r\nHost: [::1]:9\r\n\r\n");
    // The Connection header is set through the last argument alone: the caller's "keep-alive"
    // gives way to "close" and does not appear beside it.
    EXPECT_EQ(detail::httpRequestHead("GET", QUrl(QStringLiteral("http://[::1]:9/")), {{"Connection", "keep-alive"}},
                                      std::nullopt, "close"),
              "GET / HTTP/1.1\r\nHost: [::1]:9\r\nConnection: close\r\n\r\n");
}

// Reads a form made of a text part and a device part through pieces smaller than either border,
// then one whose device runs dry.
TEST(MultipartForm, ReadsItsPartsInOrderWithTheirLengthKnownAhead)
{
    NuvraChatMultipartForm form;
    form.append({{"Content-Disposition", "form-data; name=\"a\""}}, "1");
    auto *file = new QBuffer;
    file->setData("file bytes");
    file->open(QIODevice::ReadOnly);
    form.append({{"Content-Disposition", "form-data; name=\"file\""}, {"Content-Type", "application/octet-stream"}},
                file);
    // The form makes its own boundary, so the expected bytes are built around the one it reports.
    const QByteArray b = form.boundary();
    const QByteArray expected = "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + b +
                                "\r\nContent-Disposition: form-data; name=\"file\"\r\nContent-Type: "
                                "application/octet-stream\r\n\r\nfile bytes\r\n--" +
                                b + "--\r\n";
    // Compared before anything is read: the size has to count borders, part headers and the
    // device's content, since the request head is sent ahead of the body.
    EXPECT_EQ(form.size(), expected.size());
    QByteArray read;
    // Five bytes are fewer than a border line or the file's content, so single reads stop in the
    // middle of both and the next has to go on from there.
    char piece[5];
    // The loop ends at 0 and also at a negative result. A failure therefore shows in the
    // comparison below, where bytes would be missing.
    for (qint64 got = 0; (got = form.read(piece, sizeof piece)) > 0;)
        read.append(piece, qsizetype(got));
    EXPECT_EQ(read, expected);
    EXPECT_EQ(form.contentType(), "multipart/form-data; boundary=" + b);

    // A device that ends before its length fails the read.
    NuvraChatMultipartForm shortForm;
    auto *shortFile = new QBuffer;
    shortFile->setData("abc");
    shortFile->open(QIODevice::ReadOnly);
    shortForm.append({}, shortFile);
    // Shortened only after the append, when the form has seen a device of 3 bytes. One byte is
    // left to read, so two of the announced ones never come.
    shortFile->buffer().chop(2);
    char all[256];
    qint64 got = 0;
    while ((got = shortForm.read(all, sizeof all)) > 0) {
    }
    // The last result has to be -1 and not 0, because 0 is how a whole form ends and the caller
    // could not tell the two apart.
    EXPECT_EQ(got, -1);
}

} // namespace test_http_wire
