/*
 * Checks how the media JSON of a message is cut down to a fixed set of keys. A table of input and
 * output pairs goes through sanitizeMediaJson and is compared as exact text, so key order and
 * number format count as well as content. A second test feeds in the whole set of kept keys at
 * once. A third asks detail::hasThumbnail directly, the rule by which the has_thumbnail flag is
 * judged.
 */
#include "model/nuvra_chat_message_media.h"
#include "data/sync/nuvra_chat_media_json_sanitizer.h"

#include <gtest/gtest.h>

using namespace nuvra_chat;

// Input that is blank, malformed or not a JSON object gives an empty string, and so does an object
// with no kept key left, such as one with just local_path and url. Key names are matched with
// their case: Kind and MIME_TYPE go, kind stays.
TEST(MediaSanitizer, KeepsWhitelistedKeysInOrderAndDerivesTheThumbnailFlag)
{
    // A thumbnail field is dropped but leaves has_thumbnail true behind, added at the end: width,
    // thumbnail_b64, height becomes width, height, has_thumbnail. A flag already in the input
    // keeps its place. There " TRUE " and 1 become true, 0 and "yes" pass through unchanged, and
    // false stays false even beside thumbnail_b64.
    const struct {
        const char *input;
        const char *output;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"[1,2]", ""},
        {R"("text")", ""},
        {"{not json", ""},
        {"null", ""},
        {R"({"local_path":"/tmp/x","url":"https://h/x?token=t"})", ""},
        {R"({"thumbnail_url":" https://h/t "})", R"({"has_thumbnail":true})"},
        {R"({"thumbnail_url":"   ","kind":"image"})", R"({"kind":"image"})"},
        {R"({"width":10,"thumbnail_b64":"AAAA","height":20})", R"({"width":10,"height":20,"has_thumbnail":true})"},
        {R"({"has_thumbnail":false,"thumbnail_b64":"AAAA"})", R"({"has_thumbnail":false})"},
        {R"({"has_thumbnail":" TRUE ","kind":"image"})", R"({"has_thumbnail":true,"kind":"image"})"},
        {R"({"has_thumbnail":"yes"})", R"({"has_thumbnail":"yes"})"},
        {R"({"has_thumbnail":1,"thumbnail_url":"u"})", R"({"has_thumbnail":true})"},
        {R"({"has_thumbnail":0})", R"({"has_thumbnail":0})"},
        {R"({"Kind":"image","MIME_TYPE":"x","kind":"video"})", R"({"kind":"video"})"},
        {R"({"caption":{"nested":[1,{"a":null}]},"duration":1.50,"file_length":12345678901234})",
         R"({"caption":{"nested":[1,{"a":null}]},"duration":1.5,"file_length":12345678901234})"},
        {R"({"reaction_emoji":"👍","reaction_removed":false,"reaction_target_message_id":"m"})",
         R"({"reaction_emoji":"👍","reaction_removed":false,"reaction_target_message_id":"m"})"},
        {R"({"location_degrees_clockwise_from_magnetic_north":90,"location_name":"Café"})",
         R"({"location_degrees_clockwise_from_magnetic_north":90,"location_name":"Café"})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sanitizeMediaJson(QString::fromUtf8(c.input)), QString::fromUtf8(c.output)) << c.input;
}

TEST(MediaSanitizer, EveryWhitelistedKeySurvives)
{
    const char *keys[] = {"kind",
                          "mime_type",
                          "mimetype",
                          "file_name",
                          "filename",
                          "caption",
                          "width",
                          "height",
                          "duration",
                          "duration_seconds",
                          "file_length",
                          "file_size",
                          "seconds",
                          "page_count",
                          "is_view_once",
                          "media_status",
                          "media_store_id",
                          "thumbnail_store_id",
                          "media_store_backend",
                          "has_thumbnail",
                          "paired_media_type",
                          "message_association_type",
                          "parent_message_id",
                          "parent_chat_id",
                          "parent_participant",
                          "parent_from_me",
                          "reaction_target_message_id",
                          "reaction_target_chat_id",
                          "reaction_target_from_me",
                          "reaction_target_sender_jid",
                          "reaction_emoji",
                          "reaction_grouping_key",
                          "reaction_sender_timestamp_ms",
                          "reaction_removed",
                          "location_latitude",
                          "location_longitude",
                          "location_name",
                          "location_address",
                          "location_url",
                          "location_is_live",
                          "location_accuracy_meters",
                          "location_speed_mps",
                          "location_degrees_clockwise_from_magnetic_north",
                          "location_comment",
                          "location_caption",
                          "location_sequence_number",
                          "location_time_offset"};
    // The flag has_thumbnail gets the string "v" like the other keys. That is not a true value, so
    // it has to come back as "v" although thumbnail_url is present.
    Json all = Json::object();
    for (const char *key : keys)
        all[key] = "v";
    all["thumbnail_url"] = "dropped";
    all["media_url"] = "dropped";
    // Copying first and erasing afterwards keeps the remaining keys in the order of the input,
    // which the text comparison depends on.
    Json expected = all;
    expected.erase("thumbnail_url");
    expected.erase("media_url");
    // A name listed twice above would collapse into one key and give 46, a slip that the
    // comparison below would not notice.
    EXPECT_EQ(expected.size(), 47u);
    EXPECT_EQ(sanitizeMediaJson(writeJsonCompact(all)), writeJsonCompact(expected));
}

// A flag that holds a value decides alone: false wins over a thumbnail_url, and the string "1" and
// the number 2 count as false. With null or no flag the thumbnail fields decide, and the number 5
// is no thumbnail.
TEST(MediaSanitizer, ThumbnailTest)
{
    const struct {
        const char *media;
        bool expected;
    } cases[] = {
        {R"({})", false},
        {R"({"has_thumbnail":true})", true},
        {R"({"has_thumbnail":false,"thumbnail_url":"u"})", false},
        {R"({"has_thumbnail":"True"})", true},
        {R"({"has_thumbnail":"1","thumbnail_url":"u"})", false},
        {R"({"has_thumbnail":2})", false},
        {R"({"has_thumbnail":null,"thumbnail_b64":" x "})", true},
        {R"({"thumbnail_url":5})", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(detail::hasThumbnail(parseJson(std::string_view(c.media))), c.expected) << c.media;
}
