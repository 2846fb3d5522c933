// The multipart request's choices: method, idempotency key, the part's MIME type and the form's bytes.

#include <gtest/gtest.h>

#include "app/src/transfer/upload/multipart_send.hpp"

namespace velorn::app::transfer::upload {
namespace {

TEST(MultipartMethod, OnlyPutInAnyCaseSendsPut) {
    for (const auto& [given, sent] : std::vector<std::pair<std::string, std::string>>{
             {"put", "PUT"}, {"PuT", "PUT"}, {"POST", "POST"}, {"PATCH", "POST"}, {"get", "POST"}, {"", "POST"},
             {" PUT", "POST"}}) {
        EXPECT_EQ(multipart_method(given), sent) << given;
    }
}

TEST(IdempotencyKey, UsableOnlyFromTheAllowedSetUpTo128) {
    EXPECT_TRUE(usable_idempotency_key(std::string(128, 'a')));
    EXPECT_TRUE(usable_idempotency_key("A-z.0:9_"));
    for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("a/b"), std::string("a=b"),
                                  std::string("a b"), std::string("ş")}) {
        EXPECT_FALSE(usable_idempotency_key(bad)) << bad;
    }
}

TEST(PartMimeType, TypeSlashSubtypeWithOptionalParameters) {
    for (const char* good : {"application/pdf", "text/plain; charset=utf-8", "image/svg+xml"})
        EXPECT_TRUE(valid_mime_type(good)) << good;
    for (const char* bad : {"pdf", "text/", "/plain", "text/plain\r\nX-Evil: 1", "te xt/plain", "text/plain;\n"})
        EXPECT_FALSE(valid_mime_type(bad)) << bad;
}

TEST(MultipartFrame, FieldsInOrderThenTheFilePart) {
    SendJob job;
    job.field = "file";
    job.file_name = "a\"b.txt";
    job.mime = "text/plain";
    job.fields = {{"a", "1"}, {"b", "2"}};
    const auto frame = multipart_frame(job, "XYZ");
    EXPECT_EQ(frame.content_type, "multipart/form-data; boundary=XYZ");
    EXPECT_EQ(frame.prefix,
              "--XYZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
              "--XYZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n"
              "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a%22b.txt\"\r\n"
              "Content-Type: text/plain\r\n\r\n");
    EXPECT_EQ(frame.suffix, "\r\n--XYZ--\r\n");
    job.fields.clear();
    job.mime.reset();
    EXPECT_EQ(multipart_frame(job, "XYZ").prefix,
              "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a%22b.txt\"\r\n\r\n");
}

}  // namespace
}  // namespace velorn::app::transfer::upload
