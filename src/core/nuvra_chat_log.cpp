#include "nuvra_chat_log.h"

#include <QRegularExpression>

namespace nuvra_chat {

Q_LOGGING_CATEGORY(logCore, "nuvra_chat.core")

QString redactUrl(const QString &text)
{
    // scheme://rest up to whitespace or a quote; cut at the first '?' or '#'.
    static const QRegularExpression url(QStringLiteral(R"(([A-Za-z][A-Za-z0-9+.\-]*://[^\s?#"'<>]*)[?#][^\s"'<>]*)"));
    // A query right after a path or a name ("/x?a=1&b=2"); a question mark
    // that ends a sentence has no "=" behind it.
    static const QRegularExpression query(QStringLiteral(R"((\S)\?[^\s"'<>=]*=[^\s"'<>]*)"));
    // The parameter and field names whose values are secrets: every name
    // that ends in "token", "secret", "password" or "key", whatever comes
    // before ("sidecar_api_token", "sessionToken", "x-api-key", "apikey").
    static const QString names = QStringLiteral("([A-Za-z0-9_-]*(?:token|secret|password|key))");
    // "token=..." and "\"access_token\":\"...\"" (a member of a JSON text):
    // the name and its separator stay, the value goes.
    // Also "token: ..." (a header or a log field) and "token%3D..." (a query
    // that was percent-encoded once more, whose value ends at an encoded "&"
    // and whose name may follow an encoded character such as "%3F").
    static const QRegularExpression secret(QStringLiteral(R"(\b)") + names +
                                               QStringLiteral(R"((\s*[=:]\s*|["']\s*:\s*["']?)[^\s&"',;<>]+)"),
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression encodedSecret(QStringLiteral(R"((?:(?<![A-Za-z0-9_])|(?<=%[0-9A-Fa-f]{2})))") +
                                                      names + QStringLiteral(R"((%3D)(?:(?!%26)[^\s&"',;<>])+)"),
                                                  QRegularExpression::CaseInsensitiveOption);
    // The sidecar's command line: "--api-token x", "--api-token=x", and the
    // argument list as Qt prints it ("--api-token", "x").
    static const QRegularExpression tokenArgument(
        QStringLiteral(R"((--api[_-]?token)(\s*=\s*|\s+|["']\s*,\s*["'])[^\s"',;<>]+)"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression bearer(QStringLiteral(R"(\b(Bearer\s+)[^\s"',;<>]+)"),
                                           QRegularExpression::CaseInsensitiveOption);
    // A user name and password in an address: "scheme://user:pass@host".
    static const QRegularExpression userInfo(QStringLiteral(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^\s/?#@"'<>]+@)"));
    // A password in a header: "Authorization: Basic <base64 of user:password>".
    static const QRegularExpression basic(
        QStringLiteral(R"(\b(Authorization["']?\s*[:=]\s*["']?Basic\s+)[^\s"',;<>]+)"),
        QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    out.replace(url, QStringLiteral("\\1"));
    out.replace(query, QStringLiteral("\\1"));
    out.replace(userInfo, QStringLiteral("\\1[redacted]@"));
    out.replace(bearer, QStringLiteral("\\1[redacted]"));
    out.replace(basic, QStringLiteral("\\1[redacted]"));
    out.replace(tokenArgument, QStringLiteral("\\1\\2[redacted]"));
    out.replace(encodedSecret, QStringLiteral("\\1\\2[redacted]"));
    out.replace(secret, QStringLiteral("\\1\\2[redacted]"));
    return out;
}

} // namespace nuvra_chat
