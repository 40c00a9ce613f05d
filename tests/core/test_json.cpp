#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_json.h"

#include <gtest/gtest.h>

#include <limits>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_json
{
using namespace nuvra_chat;

TEST(Json, StrictReadersGiveDefaultsForAbsentOrNullAndThrowOnWrongKind)
{
    const Json object = parseJson(QStringLiteral(R"({"s":"x","n":null,"i":3,"f":1.5,"b":true,"l":["a"],"o":{}})"));
    EXPECT_EQ(readString(object, "s"), QStringLiteral("x"));
    EXPECT_EQ(readString(object, "n", QStringLiteral("d")), QStringLiteral("d"));
    EXPECT_EQ(readString(object, "missing", QStringLiteral("d")), QStringLiteral("d"));
    EXPECT_EQ(readInt(object, "i"), 3);
    EXPECT_DOUBLE_EQ(readDouble(object, "i"), 3.0);
    EXPECT_TRUE(readBool(object, "b"));
    EXPECT_EQ(readStringList(object, "l"), QStringList{QStringLiteral("a")});
    EXPECT_TRUE(readObject(object, "missing").is_object());
    EXPECT_FALSE(readOptionalString(object, "n").has_value());

    EXPECT_THROW(readString(object, "i"), JsonTypeError);
    EXPECT_THROW(readInt(object, "f"), JsonTypeError);
    // Beyond the signed range: refused rather than read back as -1.
    const Json huge = parseJson(std::string_view(R"({"max":9223372036854775807,"over":18446744073709551615})"));
    EXPECT_EQ(readInt(huge, "max"), std::numeric_limits<qint64>::max());
    EXPECT_THROW(readInt(huge, "over"), JsonTypeError);
    EXPECT_THROW(readOptionalInt(huge, "over"), JsonTypeError);
    EXPECT_THROW(readBool(object, "s"), JsonTypeError);
    EXPECT_THROW(readObject(object, "l"), JsonTypeError);
    EXPECT_EQ(readString(Json::array(), "s", QStringLiteral("d")), QStringLiteral("d"));
}

TEST(Json, ObjectCheckNamesTheRecordAndTheKindFound)
{
    EXPECT_NO_THROW(requireJsonObject(Json::object(), "chat"));
    const struct {
        Json value;
        const char *message;
    } cases[] = {
        {Json::array(), "Expected map for chat but found array"},
        {Json(), "Expected map for chat but found null"},
        {Json("c"), "Expected map for chat but found string"},
        {Json(2.5), "Expected map for chat but found double"},
    };
    for (const auto &c : cases) {
        try {
            requireJsonObject(c.value, "chat");
            ADD_FAILURE() << c.message;
        } catch (const JsonTypeError &error) {
            EXPECT_EQ(error.message(), QString::fromLatin1(c.message));
        }
    }
}

TEST(Json, LenientReaders)
{
    const struct {
        const char *json;
        bool asBool;
        std::optional<bool> asBoolOrNone;
        std::optional<qint64> asInt;
        std::optional<double> asDouble;
    } cases[] = {
        {"true", true, true, std::nullopt, std::nullopt},
        {"0", false, false, 0, 0.0},
        {"2.9", true, true, 2, 2.9},
        {"\"true\"", true, true, std::nullopt, std::nullopt},
        {"\" 1 \"", true, true, 1, 1.0},
        {"\"TRUE\"", true, true, std::nullopt, std::nullopt},
        {"\" False \"", false, false, std::nullopt, std::nullopt},
        {"\"12.5\"", false, std::nullopt, 12, 12.5},
        {"\"abc\"", false, std::nullopt, std::nullopt, std::nullopt},
        {"null", false, std::nullopt, std::nullopt, std::nullopt},
        {"{}", false, std::nullopt, std::nullopt, std::nullopt},
        // Beyond the 64-bit range: clamped, never a cast out of range.
        {"18446744073709551615", true, true, std::numeric_limits<qint64>::max(), 18446744073709551615.0},
        {"1e19", true, true, std::numeric_limits<qint64>::max(), 1e19},
        {"-1e300", true, true, std::numeric_limits<qint64>::min(), -1e300},
        {"\"99999999999999999999\"", false, std::nullopt, std::numeric_limits<qint64>::max(), 99999999999999999999.0},
        {"\"-9223372036854775808\"", false, std::nullopt, std::numeric_limits<qint64>::min(), -9223372036854775808.0},
    };
    for (const auto &c : cases) {
        const Json value = parseJson(std::string_view(c.json));
        EXPECT_EQ(lenientBool(value), c.asBool) << c.json;
        EXPECT_EQ(lenientBool(value, true), c.asBoolOrNone.value_or(true)) << c.json;
        EXPECT_EQ(lenientBoolOrNone(value), c.asBoolOrNone) << c.json;
        EXPECT_EQ(lenientInt(value), c.asInt) << c.json;
        EXPECT_EQ(lenientDouble(value), c.asDouble) << c.json;
    }
    EXPECT_EQ(lenientString(parseJson(std::string_view("12"))), QStringLiteral("12"));
    EXPECT_EQ(lenientString(Json(), QStringLiteral("d")), QStringLiteral("d"));
}

TEST(Json, WritersKeepInsertionOrderNumberKindsAndIndentation)
{
    Json object = Json::object();
    object["zeta"] = 1;
    object["alpha"] = 1.0;
    object["text"] = toStd(QStringLiteral("\u00e9"));
    object["list"] = Json::array({1, 2});
    EXPECT_EQ(writeJsonCompact(object), QStringLiteral(R"({"zeta":1,"alpha":1.0,"text":"é","list":[1,2]})"));
    EXPECT_EQ(writeJsonIndented(Json::object({{"b", 1}, {"a", Json::object({{"c", true}})}})),
              QStringLiteral("{\n  \"b\": 1,\n  \"a\": {\n    \"c\": true\n  }\n}"));
    EXPECT_EQ(writeJsonCompact(parseJson(QStringLiteral("\"scalar\""))), QStringLiteral("\"scalar\""));
}

TEST(Json, ParsingFailuresAreFormatErrors)
{
    EXPECT_THROW(parseJson(QStringLiteral("{")), FormatError);
    try {
        parseJson(QStringLiteral(R"({"qr":"2@secret-pairing-code")"));
        FAIL() << "expected a format error";
    } catch (const FormatError &e) {
        EXPECT_FALSE(e.message().contains(QStringLiteral("secret"))) << e.message().toStdString();
    }
    EXPECT_FALSE(tryParseJson(QStringLiteral("nope")).has_value());
    EXPECT_TRUE(parseJsonObjectOrEmpty(QStringLiteral("[1]")).empty());
    EXPECT_TRUE(parseJsonObjectOrEmpty(QString()).is_object());
}

TEST(Json, NestingDeeperThanTheLimitIsRefusedWhileBracketsInTextsDoNotCount)
{
    const auto nested = [](int depth, const std::string &inner = "1") {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += i % 2 ? "[" : "{\"k\":";
        text += inner;
        for (int i = depth - 1; i >= 0; --i)
            text += i % 2 ? "]" : "}";
        return text;
    };
    EXPECT_NO_THROW(parseJson(std::string_view(nested(kMaxJsonDepth))));
    EXPECT_TRUE(tryParseJson(QString::fromStdString(nested(kMaxJsonDepth))).has_value());
    // Quoted brackets, escaped quotes among them, are text.
    const std::string quoted = nested(kMaxJsonDepth, R"("[[{{\"]]")");
    EXPECT_EQ(parseJson(std::string_view(quoted)).dump().size(), quoted.size());

    // A hostile event of 100,000 levels: refused before anything recurses.
    for (const int depth : {kMaxJsonDepth + 1, 100000}) {
        const std::string text = nested(depth);
        EXPECT_THROW(parseJson(std::string_view(text)), FormatError) << depth;
        EXPECT_FALSE(tryParseJson(QString::fromStdString(text)).has_value()) << depth;
        EXPECT_TRUE(parseJsonObjectOrEmpty(QString::fromStdString(text)).empty()) << depth;
    }
}

} // namespace test_json
