/*
 * Checks that credential values are masked in JSON text meant for the log. RedactForLog replaces
 * the value behind each credential name with a quoted "***" and leaves the other bytes as they
 * were, even when the text is cut short or is not JSON. With a length as second argument it also
 * shortens the masked text. IsCredentialKey is the test on the name alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "proto/Redact.h"

namespace redact_test {

TEST(RedactTest, MasksCredentialValues) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case kCases[] = {
        {"connect request",
         R"({"connect_request":{"login":"anna","password":"s3cret","access_token":"eyJ.x.y"}})",
         R"({"connect_request":{"login":"anna","password":"***","access_token":"***"}})"},
        {"connect response",
         R"({"connect_response":{"result":1,"refresh_token":"r1","secure_key":"ab12","name":"A"}})",
         R"({"connect_response":{"result":1,"refresh_token":"***","secure_key":"***","name":"A"}})"},
        {"sso tokens", R"({"sso_negotiate_request":{"step":1,"in_token_b64":"YII="}})",
         R"({"sso_negotiate_request":{"step":1,"in_token_b64":"***"}})"},
        {"sso answer", R"({"sso_negotiate_response":{"status":2,"out_token_b64":"oYG="}})",
         R"({"sso_negotiate_response":{"status":2,"out_token_b64":"***"}})"},
        {"push keys object replaced whole",
         R"({"push_subscription_update":{"endpoint":"e","keys":{"p256dh":"B","auth":"x"}}})",
         R"({"push_subscription_update":{"endpoint":"e","keys":"***"}})"},
        {"push keys at the top", R"({"p":{"p256dh":"BPx","auth":"k9","author_id":5}})",
         R"({"p":{"p256dh":"***","auth":"***","author_id":5}})"},
        {"group password",
         R"({"group_update_request":{"action":4,"group":{"tag":"t","password":"pw"}}})",
         R"({"group_update_request":{"action":4,"group":{"tag":"t","password":"***"}}})"},
        {"blanks, numbers and escapes",
         "{ \"Password\" : 12345 , \"tok\\u0065n\":\"a\\\"b\" ,\"PWD\":null}",
         "{ \"Password\" : \"***\" , \"tok\\u0065n\":\"***\" ,\"PWD\":\"***\"}"},
        {"escaped quote inside the value", R"({"password":"a\",\"login\":\"x","login":"anna"})",
         R"({"password":"***","login":"anna"})"},
        {"cut inside the value", R"({"connect_request":{"login":"anna","password":"s3cr)",
         R"({"connect_request":{"login":"anna","password":"***")"},
        {"cut after the colon", R"({"password": )", R"({"password": "***")"},
        {"cut inside a nested value", R"({"keys":{"auth":"x)", R"({"keys":"***")"},
        {"credential words in values are not names",
         R"({"text":"my password is \"password\":\"x\"","login":"password"})",
         R"({"text":"my password is \"password\":\"x\"","login":"password"})"},
        {"names in arrays are not keys", R"({"load_blobs":["password","token"]})",
         R"({"load_blobs":["password","token"]})"},
        {"not JSON at all", "password=s3cret", "password=s3cret"},
        {"empty", "", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Proto::RedactForLog(c.in), c.out);
    }
}

TEST(RedactTest, CutsAfterRedacting) {
    const std::string frame = R"({"connect_request":{"password":"s3cret","login":"anna"}})";
    // The limit counts the masked text: its first 30 characters end right after the name
    // "password". The dots are added on top, giving 33.
    EXPECT_EQ(Proto::RedactForLog(frame, 30), R"({"connect_request":{"password")"
                                              "...");
    // Six more characters take in the colon and the five of "***", so the cut falls exactly behind
    // the mask.
    EXPECT_EQ(Proto::RedactForLog(frame, 36), R"({"connect_request":{"password":"***")"
                                              "...");
    EXPECT_EQ(Proto::RedactForLog(R"({"a":1})", 100), R"({"a":1})");
}

TEST(RedactTest, CredentialNames) {
    for (const char* name : {"password", "new_password", "access_token", "refresh_token",
                             "in_token_b64", "out_token_b64", "auth", "p256dh", "secure_key",
                             "token", "client_secret", "Authorization", "keys", "pwd"}) {
        EXPECT_TRUE(Proto::IsCredentialKey(name)) << name;
    }
    // The author_ names begin with "auth", so matching that word as a mere prefix would wrongly
    // mask them.
    for (const char* name : {"login", "author_id", "author_name", "name", "endpoint", "id",
                             "avatar_hashes", "sdp", "text"}) {
        EXPECT_FALSE(Proto::IsCredentialKey(name)) << name;
    }
}

}  // namespace
