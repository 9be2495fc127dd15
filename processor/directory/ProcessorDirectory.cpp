// The core's side of the directory: the operations of users, groups and contacts forward to
// the Directory, and the adapter through which the directory reaches the core's settings and
// grants; and who may reach whom.
#include "processor/Processor.h"
#include "processor/conference/Conferences.h"
#include "processor/directory/Directory.h"
#include "processor/directory/DirectoryHooks.h"
#include "processor/logon/ClientGrants.h"
#include "processor/messaging/IMManager.h"
#include "processor/registry/Client.h"

namespace Processor {

// A nested class, so that it may change the core's settings.
class Processor::DirectoryLink final : public DirectoryHooks {
public:
    explicit DirectoryLink(Processor& core) : core_(core) {}

    DirectorySettings Settings() const override {
        const Processor::Settings s = core_.GetSettings();
        return {s.usersSortType, s.allowRegisterOnClient, s.showNumberOnContactList};
    }
    void SetSetting(DirectorySetting setting, bool value) override {
        core_.settings_.Update([setting, value](Processor::Settings& s) {
            switch (setting) {
                case DirectorySetting::UsersSortType:
                    s.usersSortType = value;
                    break;
                case DirectorySetting::AllowRegisterOnClient:
                    s.allowRegisterOnClient = value;
                    break;
                case DirectorySetting::ShowNumberOnContactList:
                    s.showNumberOnContactList = value;
                    break;
            }
        });
    }
    uint32_t ClientGrantsOf(uint32_t userGrants) const override {
        return ClientGrantsOfUser(userGrants);
    }

private:
    Processor& core_;
};

void Processor::MakeDirectory() {
    directoryLink_ = std::make_unique<DirectoryLink>(*this);
    directory_ = std::make_unique<Directory>(
        *clients_, *conferences_, *users_, mainDbPath_,
        Directory::PasswordChecks{*passwordChecks_, *passwordCheckShares_, *fail2Ban_},
        *media_, *directoryLink_, system_, error_);
}

long Processor::CreateGroup(long parentId, std::string_view name, std::string_view tag,
                            std::string_view password, bool limited, std::string_view guid,
                            long ownerId, const std::vector<int64_t>* members,
                            EditResult* outcome) {
    return directory_->CreateGroup(parentId, name, tag, password, limited, guid, ownerId, members,
                                   outcome);
}

EditResult Processor::EditGroup(long groupId, long parentId, std::string_view name,
                                std::string_view tag, long ownerId, std::string_view password,
                                int grants, std::string_view guid,
                                const std::vector<int64_t>* members) {
    return directory_->EditGroup(groupId, parentId, name, tag, ownerId, password, grants, guid,
                                 members);
}

void Processor::DeleteGroup(long groupId) { directory_->DeleteGroup(groupId); }

std::string Processor::GetGroupTag(long groupId) { return directory_->GetGroupTag(groupId); }

bool Processor::IsGroupTagDuplicated(std::string_view tag) {
    return directory_->IsGroupTagDuplicated(tag);
}

void Processor::GetAPIGroups(long startGroupId, int /*unused*/,
                             std::vector<Proto::Group>& groups) const {
    directory_->GetAPIGroups(startGroupId, groups);
}

long Processor::CreateUser(const std::vector<Proto::Group>& groups, std::string_view displayName,
                           std::string_view login, std::string_view password, int number,
                           unsigned long timeLimit, bool mayCreateConferences, bool udpDenied,
                           bool consolidatorTransport, std::string_view guid) {
    return directory_->CreateUser(groups, displayName, login, password, number, timeLimit,
                                  mayCreateConferences, udpDenied, consolidatorTransport, guid);
}

long Processor::CreateUserWithProfile(const std::vector<Proto::Group>& groups,
                                      std::string_view displayName, std::string_view login,
                                      std::string_view password, int number,
                                      unsigned long timeLimit, uint32_t grants,
                                      const UserProfile& profile) {
    return directory_->CreateUserWithProfile(groups, displayName, login, password, number,
                                             timeLimit, grants, profile);
}

EditResult Processor::EditUser(
    long userId, const std::vector<Proto::Group>& groups, std::string_view name,
    std::string_view login, std::string_view password, int number, long timeLimit,
    int allowCreateConference, int useOnlyTcp, int useConsolidator, std::string_view guid,
    std::string_view avatar, std::string_view position, std::string_view phone,
    std::string_view email, std::string_view bio, std::string_view birthDate,
    std::string_view gender, std::string_view digitalFootprint, bool hasAvatar, bool hasPosition,
    bool hasPhone, bool hasEmail, bool hasBio, bool hasBirthDate, bool hasGender,
    bool hasDigitalFootprint, long grants, bool replaceGroups) {
    return directory_->EditUser(userId, groups, name, login, password, number, timeLimit,
                                allowCreateConference, useOnlyTcp, useConsolidator, guid, avatar,
                                position, phone, email, bio, birthDate, gender, digitalFootprint,
                                hasAvatar, hasPosition, hasPhone, hasEmail, hasBio, hasBirthDate,
                                hasGender, hasDigitalFootprint, grants, replaceGroups);
}

void Processor::DeleteUser(long userId) { directory_->DeleteUser(userId); }

void Processor::RefreshContactLists() { directory_->RefreshContactLists(); }

void Processor::LoadUsersList(std::string_view text) { directory_->LoadUsersList(text); }

void Processor::ChangeUserSetting(std::string_view key, std::string_view value) {
    directory_->ChangeUserSetting(key, value);
}

void Processor::UserUpdate(Session session, const Proto::USER_UPDATE_REQUEST::Command& cmd) {
    directory_->UserUpdate(session, cmd);
}

void Processor::GroupList(Session session) { directory_->GroupList(session); }

void Processor::SearchContact(Session session, const Proto::SEARCH_CONTACT::Command& cmd) {
    directory_->SearchContact(session, cmd);
}

void Processor::UpdateContacts(Session session, const Proto::CONTACTS_UPDATE::Command& cmd) {
    directory_->UpdateContacts(session, cmd);
}

void Processor::UpdateGroup(Session session, const Proto::GROUP_UPDATE_REQUEST::Command& cmd) {
    directory_->UpdateGroup(session, cmd);
}

std::vector<Proto::Group> Processor::GetUserGroups(int64_t userId) const {
    return directory_->GetUserGroups(userId);
}

void Processor::SendChangeContactState(int64_t userId, bool online) {
    directory_->SendChangeContactState(userId, online);
}

bool Processor::MayStartContact(const Client& from, int64_t to) {
    if (directory_->MaySee(from.id, from.groups, to)) return true;
    // Answering stays open: the other user wrote to this one, or rings this one now.
    return messages_->HasPrivateMessage(to, from.id) || conferenceArea_->IsRinging(to, from.id);
}

}  // namespace Processor
