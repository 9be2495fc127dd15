/*
 * Lets a test drive Processor::API without a running server. Call passes a request to the API,
 * whose core looks the token up in a map and answers with fixed JSON. A test fills the tokens and
 * the save or throw fields first, then checks the returned status and body against core_calls,
 * where the overridden operations, token lookup excepted, leave their names in call order. This
 * state carries over from one Call to the next on the same object.
 */
#pragma once

// A core for the administration API's tests: tokens map to a user id and grant word, and the
// operations the API calls answer what the test sets and record how they were called. The API
// object is built over it with real, empty registries.
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Logger.h"
#include "integration/IntegrationManager.h"
#include "processor/admin/API.h"
#include "processor/can/CanManager.h"
#include "processor/messaging/IMManager.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "tests/support/FakeProcessor.h"

namespace mvtest {

class ApiTestCore : public FakeProcessor {
public:
    struct Identity {
        long id;
        unsigned grants;
    };
    // The transparent std::less<> lets find take a string_view without building a std::string.
    std::map<std::string, Identity, std::less<>> tokens;
    bool save_ok = true;
    std::string save_error;
    std::string throw_from_settings;  // "json" or "other": GetAdminServerSettings throws
    std::vector<std::string> core_calls;

    bool GetAccessTokenIdentity(std::string_view token, long& id, unsigned& grants,
                                std::string_view scope) const override {
        // Set before the lookup, so a refused token or a scope other than "api" never leaves the
        // caller's old values in place.
        id = -1;
        grants = 0;
        const auto it = tokens.find(token);
        if (scope != "api" || it == tokens.end()) return false;
        id = it->second.id;
        grants = it->second.grants;
        return true;
    }
    std::string GetServerInfo(bool full) override {
        core_calls.push_back(full ? "GetServerInfo(full)" : "GetServerInfo(public)");
        return full ? R"({"form":"full"})" : R"({"form":"public"})";
    }
    std::string GetAdminServerSettings() override {
        core_calls.push_back("GetAdminServerSettings");
        // The call is already recorded when either error is thrown. The two differ in type:
        // nlohmann's type_error is not a std::runtime_error.
        if (throw_from_settings == "json") {
            const nlohmann::json five = 5;
            return five.get<std::string>();  // the library's type error
        }
        if (throw_from_settings == "other") throw std::runtime_error("disk on fire");
        return R"({"company":"Acme"})";
    }
    bool SaveAdminServerSettings(std::string_view body, std::string& error) override {
        core_calls.push_back("SaveAdminServerSettings(" + std::string(body) + ")");
        // Assigned on success too, so save_ok and save_error are set independently.
        error = save_error;
        return save_ok;
    }
    std::string GetRecordingsArchive() override {
        core_calls.push_back("GetRecordingsArchive");
        return R"({"recordings":[]})";
    }
    std::string GetCanStats() override {
        core_calls.push_back("GetCanStats");
        return R"({"nodes":[]})";
    }
    std::string SubmitCanJob(std::string_view body, int* status) override {
        core_calls.push_back("SubmitCanJob(" + std::string(body) + ")");
        *status = 202;
        return R"({"job":1})";
    }
    std::string RefreshAccessToken(std::string_view body, int* status) override {
        core_calls.push_back("RefreshAccessToken(" + std::string(body) + ")");
        *status = 401;
        return R"({"code":401})";
    }
    std::string LogoutAccessToken(std::string_view token, std::string_view body,
                                  int* status) override {
        // Token and body are joined by a bar, as in "LogoutAccessToken(t|{})"; *status keeps the
        // caller's value.
        core_calls.push_back("LogoutAccessToken(" + std::string(token) + "|" + std::string(body) +
                             ")");
        return R"({"ok":true})";
    }
};

// The API over the fake core.
struct ApiUnderTest {
    // Members are built from top to bottom and destroyed in reverse. The later ones take the
    // earlier ones in their constructors, so messages, integration and api must stay below what
    // they are given.
    ApiTestCore core;
    Processor::ClientContainer clients;
    Processor::UserList users;
    Processor::ConferenceContainer conferences;
    Processor::IMManager messages{clients, conferences, users};
    Processor::CanManager can;
    Integration::IntegrationManager integration{core, can, conferences,
                                                Common::GetLogger(Common::kSystemLogger),
                                                Common::GetLogger(Common::kErrorLogger)};
    Processor::API api{core, can, clients, users, messages, integration};

    struct Reply {
        int status;
        std::string body;
    };
    Reply Call(std::string_view token, int method, std::string_view path,
               std::string_view body = {}, int version = 1) {
        int status = 200;
        // Handle runs before the Reply is put together: braces evaluate from left to right, so
        // calling it inside them would copy status while it is still 200.
        std::string text = api.Handle(token, method, version, path, body, &status);
        return {status, std::move(text)};
    }
};

}  // namespace mvtest
