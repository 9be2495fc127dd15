/*
 * Text helpers for the partner integration: public links, random texts, path resolution, a token
 * claims test and JSON output. PublicBaseUrl reads the settings on each call, and
 * AbsolutePublicUrl builds on it. Error answers run from Refuse through JsonError to WriteJson, so
 * they share one shape and one treatment of bad UTF-8.
 */
#include "integration/PartnerText.h"

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/Crypto.h"
#include "common/JsonParse.h"
#include "common/Random.h"
#include "common/Settings.h"

namespace Integration {
namespace {

// Lets callers append a path that begins with "/" without doubling the slash. A text of slashes
// alone keeps one.
std::string WithoutTrailingSlashes(std::string url) {
    while (url.size() > 1 && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string PublicBaseUrl() {
    namespace S = Common::Settings;
    if (std::string url = Common::Read(S::kIntegrationPublicUrl); !url.empty()) {
        return WithoutTrailingSlashes(std::move(url));
    }
    const int port = Common::Read(S::kPort);
    std::string address = Common::Read(S::kAddress);
    // An address with a scheme is taken as a complete base, so Port is not added; a port it needs
    // has to be part of it.
    if (StartsWith(address, "http://") || StartsWith(address, "https://")) {
        return WithoutTrailingSlashes(std::move(address));
    }
    std::string url = "https://" + address;
    // 443 is the default of https and can stay out of the link; 8443 would add ":8443".
    if (port != 443) url += ":" + std::to_string(port);
    return url;
}

std::string AbsolutePublicUrl(std::string_view text) {
    if (!text.empty() && text.front() == '/') return PublicBaseUrl() + std::string(text);
    return std::string(text);
}

// count is bytes, not characters: 24 bytes give 48 hex digits or 32 base64url characters.
std::string RandomText(std::size_t count, bool hex) {
    return hex ? Common::RandomHex(count) : Common::Base64UrlEncode(Common::RandomBytes(count));
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    // substr stops at the end of the text, so a text shorter than the prefix compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

std::string Trim(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r\n";
    const size_t first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(kBlank);
    // For "  ab " first is 2 and last is 3, which gives length 2.
    return std::string(text.substr(first, last - first + 1));
}

std::string ResolveDatabasePath(std::string_view configured, std::string_view mainDbPath) {
    std::filesystem::path path{std::string(configured)};
    if (!path.has_root_directory()) {
        const std::filesystem::path folder =
            std::filesystem::path(std::string(mainDbPath)).parent_path();
        // "../p.db" beside "/srv/data/main.db" becomes "/srv/data/../p.db", folded below to
        // "/srv/p.db" without consulting the file system.
        if (!folder.empty()) path = folder / path;
    }
    return path.lexically_normal().string();
}

bool IsServiceJwt(std::string_view token) {
    const size_t first = token.find('.');
    if (first == std::string_view::npos) return false;
    const size_t second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return false;
    }
    // The claims sit between the two dots: in "aaa.bbb.ccc" the dots are at 3 and 7, so three
    // characters are taken from 4.
    const auto decoded = Common::Base64UrlDecode(token.substr(first + 1, second - first - 1));
    if (!decoded) return false;
    nlohmann::json doc;
    if (!Common::ParseJson(*decoded, doc) || !doc.is_object()) return false;
    const auto service = doc.find("service");
    // Only a JSON true counts. The text "true" or the number 1 falls through to the
    // service_account test.
    if (service != doc.end() && service->is_boolean() && service->get<bool>()) return true;
    const auto account = doc.find("service_account");
    return account != doc.end() && account->is_string() &&
           !account->get_ref<const std::string&>().empty();
}

std::string JsonError(int status, std::string_view message) {
    return WriteJson({{"message", message}, {"result", status}});
}

std::string Refuse(int* status, int code, std::string_view message) {
    *status = code;
    return JsonError(code, message);
}

std::string WriteJson(const nlohmann::json& doc) {
    // The library's default handler throws on invalid UTF-8; replace keeps a bad byte from a
    // partner from failing the whole answer.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace Integration
