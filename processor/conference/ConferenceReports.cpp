// Reports on conferences for the administration API and the partner integration: which are
// running (with their sessions), the statistics dashboard, and users' reviews of runs.
#include <nlohmann/json.hpp>

#include "processor/conference/ConferenceStatistics.h"
#include "processor/conference/Conferences.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"

namespace Processor {

std::vector<std::string> Conferences::GetActiveConferenceTags() {
    std::vector<std::string> tags;
    for (const ConferenceContainer::Conference& c : conferences_.GetActiveConferences())
        tags.push_back(c.tag);
    return tags;
}

std::string Conferences::GetActiveConferencesJson() {
    nlohmann::json out = nlohmann::json::array();
    for (const ConferenceContainer::Conference& c : conferences_.GetActiveConferences()) {
        nlohmann::json clients = nlohmann::json::array();
        for (const ConferenceContainer::Client& e : c.clients) {
            const Client entry = clients_.GetClient(e.session);
            std::string login;
            std::string name;
            if (entry.id != -1) {
                login = entry.login;
                name = entry.name;
            } else {
                // The session has left the registry already: any entry of the same user names it.
                name = clients_.GetName(e.id);
            }
            clients.push_back({{"grants", e.grants},
                               {"id", e.id},
                               {"login", login},
                               {"name", name},
                               {"order", e.order}});
        }
        out.push_back(
            {{"clients", std::move(clients)}, {"id", c.id}, {"name", c.name}, {"tag", c.tag}});
    }
    // Broken UTF-8 in a name must not cost the caller the whole report.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Conferences::GetConferenceStatistics() { return statistics_.GetDashboard(); }

bool Conferences::SubmitConferenceReview(long userId, std::string_view conferenceTag, int rating,
                                         std::string_view comment, std::string& error) {
    const Client user = users_.GetClient(static_cast<int64_t>(userId));
    if (user.id == -1) {
        error = "User not found";
        return false;
    }
    return statistics_.SubmitReview(user.id, user.name, conferenceTag, rating, comment, error);
}

}  // namespace Processor
