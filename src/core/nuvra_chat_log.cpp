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
    // "token=..." and "\"access_token\":\"...\"" (a member of a JSON text):
    // the name and its separator stay, the value goes.
    // Also "token: ..." (a header or a log field) and "token%3D..." (a query
    // that was percent-encoded once more, whose value ends at an encoded "&"
    // and whose name may follow an encoded character such as "%3F").
    static const QRegularExpression secret(
        QStringLiteral(R"(\b(token|access_token|refresh_token|apikey)(\s*[=:]\s*|["']\s*:\s*["']?)[^\s&"',;<>]+)"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression encodedSecret(
        QStringLiteral(
            R"((?:(?<![A-Za-z0-9_])|(?<=%[0-9A-Fa-f]{2}))(token|access_token|refresh_token|apikey)(%3D)(?:(?!%26)[^\s&"',;<>])+)"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression bearer(QStringLiteral(R"(\b(Bearer\s+)[^\s"',;<>]+)"),
                                           QRegularExpression::CaseInsensitiveOption);
    // A user name and password in an address: "scheme://user:pass@host".
    static const QRegularExpression userInfo(QStringLiteral(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^\s/?#@"'<>]+@)"));
    QString out = text;
    out.replace(url, QStringLiteral("\\1"));
    out.replace(query, QStringLiteral("\\1"));
    out.replace(userInfo, QStringLiteral("\\1[redacted]@"));
    out.replace(bearer, QStringLiteral("\\1[redacted]"));
    out.replace(encodedSecret, QStringLiteral("\\1\\2[redacted]"));
    out.replace(secret, QStringLiteral("\\1\\2[redacted]"));
    return out;
}

} // namespace nuvra_chat
