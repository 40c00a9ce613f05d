#include "core/nuvra_chat_log.h"

#include <gtest/gtest.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_log
{
using namespace nuvra_chat;

TEST(Log, RedactUrlRemovesQueriesAndSecretValuesWhereverTheyStand)
{
    const struct {
        const char *text;
        const char *redacted;
    } cases[] = {
        {"GET http://127.0.0.1:8791/media/x?token=abc failed", "GET http://127.0.0.1:8791/media/x failed"},
        {"see https://h/p#access_token=abc&x=1.", "see https://h/p"},
        // A query on a bare path, and a secret after a space.
        {"/media/x?a=1 token=SECRET", "/media/x token=[redacted]"},
        {"reply: {\"access_token\":\"abc\",\"refresh_token\": \"def\"}",
         "reply: {\"access_token\":\"[redacted]\",\"refresh_token\": \"[redacted]\"}"},
        {"apikey = k1; Token=k2&x=1", "apikey = [redacted]; Token=[redacted]&x=1"},
        // A bearer, a header-like field, credentials in an address, a query
        // encoded once more.
        {"Authorization: Bearer eyJ.a-b_c~ failed", "Authorization: Bearer [redacted] failed"},
        {"token: abc123, next", "token: [redacted], next"},
        {"open https://user:pass@host/x failed", "open https://[redacted]@host/x failed"},
        {"next=%2Fx%3Ftoken%3Dabc%26y%3D1", "next=%2Fx%3Ftoken%3D[redacted]%26y%3D1"},
        // The sidecar's token in its other spellings: a parameter, a JSON
        // member, its command-line argument in each form.
        {"api_token=abc next", "api_token=[redacted] next"},
        {"{\"apiToken\":\"abc\",\"port\":8791}", "{\"apiToken\":\"[redacted]\",\"port\":8791}"},
        {"sidecar --addr 127.0.0.1:8791 --api-token abc --log-level OFF",
         "sidecar --addr 127.0.0.1:8791 --api-token [redacted] --log-level OFF"},
        {"--api-token=abc", "--api-token=[redacted]"},
        {"(\"--runtime-dir\", \"/r\", \"--api-token\", \"abc\")",
         "(\"--runtime-dir\", \"/r\", \"--api-token\", \"[redacted]\")"},
        // The cloud's other secrets: an identity token, a key header, a
        // password in a header.
        {"#id_token=abc&state=1", "#id_token=[redacted]&state=1"},
        {"X-Api-Key: k1, next", "X-Api-Key: [redacted], next"},
        {"Authorization: Basic dXNlcjpwYXNz failed", "Authorization: Basic [redacted] failed"},
        {"{\"authorization\": \"Basic dXNlcjpwYXNz\"}", "{\"authorization\": \"Basic [redacted]\"}"},
        // Any name that ends in a secret's word, whatever comes before it.
        {"sidecar_api_token=abc next", "sidecar_api_token=[redacted] next"},
        {"mytoken=abc", "mytoken=[redacted]"},
        {"{\"sessionToken\":\"abc\"}", "{\"sessionToken\":\"[redacted]\"}"},
        {"password=hunter2&user=me", "password=[redacted]&user=me"},
        {"client_secret: s3, db_password = p4, privateKey=k5",
         "client_secret: [redacted], db_password = [redacted], privateKey=[redacted]"},
        // Plain prose is left alone.
        {"Why? The token expired.", "Why? The token expired."},
        {"tokens=3 keys=2", "tokens=3 keys=2"},
        {"Basic settings; the api token is missing", "Basic settings; the api token is missing"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(redactUrl(QString::fromUtf8(c.text)), QString::fromUtf8(c.redacted)) << c.text;
}

} // namespace test_log
