// The core's side of the directory: the operations of users, groups and contacts forward to
// the Directory, made here over its hooks on the core's settings (CoreDirectoryHooks) and told
// who may answer whom.
#include "processor/Processor.h"
#include "processor/conference/Conferences.h"
#include "processor/directory/CoreDirectoryHooks.h"
#include "processor/directory/Directory.h"
#include "processor/logon/ClientGrants.h"
#include "processor/messaging/IMManager.h"
#include "processor/registry/Client.h"

namespace Processor {

// Builds the directory area once the registries, the password pool and its shares, the address
// bans and the media area exist, since each is dereferenced here. It must run before the
// forwarding methods below: they use directory_ without testing it, so a call made earlier would
// go through a null pointer.
void Processor::MakeDirectory() {
    // The hooks come first because the Directory is given a reference to them. ClientGrantsOfUser
    // goes in as a plain function, so the directory side can turn a user's grant word into the
    // client's word without including the logon code.
    directoryLink_ = std::make_unique<CoreDirectoryHooks>(settings_, &ClientGrantsOfUser);
    directory_ = std::make_unique<Directory>(
        *clients_, *conferences_, *users_, mainDbPath_,
        Directory::PasswordChecks{*passwordChecks_, *passwordCheckShares_, *fail2Ban_},
        *media_, *directoryLink_, system_, error_);
    // A user his contact list hides may still be answered once he has reached out.
    directory_->SetAnswerCheck([this](int64_t to, int64_t from) {
        // Both tests take the ids as (to, from), and ringing is looked up only when no private
        // message is found. messages_ and conferenceArea_ are read when the check runs, not when
        // it is set, so they need not exist yet while MakeDirectory runs, but must by the first
        // check.
        return messages_->HasPrivateMessage(to, from) || conferenceArea_->IsRinging(to, from);
    });
}

long Processor::CreateGroup(long parentId, std::string_view name, std::string_view tag,
                            std::string_view password, bool limited, std::string_view guid,
                            long ownerId, const std::vector<int64_t>* members,
                            EditResult* outcome) {
    // The two pointers go through untested, so what a null member list or outcome means is settled
    // in the Directory alone.
    return directory_->CreateGroup(parentId, name, tag, password, limited, guid, ownerId, members,
                                   outcome);
}

// The arguments are not in CreateGroup's order: here the owner comes before the password, there
// after the guid. Name, tag, password and guid share one type, so two of them swapped would still
// compile.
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

// The second argument is accepted and ignored; the start group alone selects what the Directory
// puts into groups.
void Processor::GetAPIGroups(long startGroupId, int /*unused*/,
                             std::vector<Proto::Group>& groups) const {
    directory_->GetAPIGroups(startGroupId, groups);
}

// The three adjacent flags are all bool, so their order has to match the Directory's exactly; the
// compiler would not notice a swap.
long Processor::CreateUser(const std::vector<Proto::Group>& groups, std::string_view displayName,
                           std::string_view login, std::string_view password, int number,
                           unsigned long timeLimit, bool mayCreateConferences, bool udpDenied,
                           bool consolidatorTransport, std::string_view guid) {
    return directory_->CreateUser(groups, displayName, login, password, number, timeLimit,
                                  mayCreateConferences, udpDenied, consolidatorTransport, guid);
}

// Differs from CreateUser in taking the grants as one whole word instead of three separate flags,
// and the remaining personal data as a profile.
long Processor::CreateUserWithProfile(const std::vector<Proto::Group>& groups,
                                      std::string_view displayName, std::string_view login,
                                      std::string_view password, int number,
                                      unsigned long timeLimit, uint32_t grants,
                                      const UserProfile& profile) {
    return directory_->CreateUserWithProfile(groups, displayName, login, password, number,
                                             timeLimit, grants, profile);
}

// An edit has to tell "leave it" from "make it empty". The eight profile texts from avatar to
// digitalFootprint each have a has flag for that, in the same order as the texts, while guid has
// none. The conference and transport switches are int rather than bool, which leaves room for the
// -1 that UserEdit uses as its default. replaceGroups does the same service for the group list,
// which as a plain vector cannot say that it was not given.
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

// This and the other handlers taking a Session return nothing, so the caller learns no outcome
// from the call itself.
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

// Takes the asking client first and the target second, the reverse of the (to, from) order of the
// answer check set in MakeDirectory.
bool Processor::MayStartContact(const Client& from, int64_t to) {
    return directory_->MayStartContact(from, to);
}

}  // namespace Processor
