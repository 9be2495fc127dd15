// The core's directory operations: users, groups and contacts, each going to the Directory.
#include "processor/directory/Directory.h"
#include "processor/root/CoreParts.h"
#include "processor/root/Processor.h"

namespace Processor {

// Members and outcome are passed as raw pointers without a null check here; whether null is
// acceptable is decided by the Directory. The caller keeps ownership of both, and they must stay
// valid until the call returns.
long Processor::CreateGroup(long parentId, std::string_view name, std::string_view tag,
                            std::string_view password, bool limited, std::string_view guid,
                            long ownerId, const std::vector<int64_t>* members,
                            EditResult* outcome) {
    return parts_->DirectoryArea().CreateGroup(parentId, name, tag, password, limited, guid,
                                               ownerId, members, outcome);
}

// The argument order differs from CreateGroup: the owner comes before the password here, and
// grants takes the place of the limited flag. Check each position when copying a call from one to
// the other.
EditResult Processor::EditGroup(long groupId, long parentId, std::string_view name,
                                std::string_view tag, long ownerId, std::string_view password,
                                int grants, std::string_view guid,
                                const std::vector<int64_t>* members) {
    return parts_->DirectoryArea().EditGroup(groupId, parentId, name, tag, ownerId, password,
                                             grants, guid, members);
}

// Gives no result, so a caller cannot learn from this call whether the group existed.
void Processor::DeleteGroup(long groupId) { parts_->DirectoryArea().DeleteGroup(groupId); }

std::string Processor::GetGroupTag(long groupId) {
    return parts_->DirectoryArea().GetGroupTag(groupId);
}

bool Processor::IsGroupTagDuplicated(std::string_view tag) {
    return parts_->DirectoryArea().IsGroupTagDuplicated(tag);
}

// The int is accepted for the interface's sake and dropped, so its value cannot affect the result.
// Groups come back through the reference; the caller's vector is passed on without being cleared
// here.
void Processor::GetAPIGroups(long startGroupId, int /*unused*/,
                             std::vector<Proto::Group>& groups) const {
    parts_->DirectoryArea().GetAPIGroups(startGroupId, groups);
}

// The last three booleans are matched by position only. Passing true, false, true allows creating
// conferences, leaves UDP undenied and selects the consolidator transport; udpDenied is phrased as
// a denial, so true there takes something away.
long Processor::CreateUser(const std::vector<Proto::Group>& groups, std::string_view displayName,
                           std::string_view login, std::string_view password, int number,
                           unsigned long timeLimit, bool mayCreateConferences, bool udpDenied,
                           bool consolidatorTransport, std::string_view guid) {
    return parts_->DirectoryArea().CreateUser(groups, displayName, login, password, number,
                                              timeLimit, mayCreateConferences, udpDenied,
                                              consolidatorTransport, guid);
}

// A separate operation in the Directory, not a wrapper over CreateUser, so a change made for one
// is not picked up by the other at this level.
long Processor::CreateUserWithProfile(const std::vector<Proto::Group>& groups,
                                      std::string_view displayName, std::string_view login,
                                      std::string_view password, int number,
                                      unsigned long timeLimit, uint32_t grants,
                                      const UserProfile& profile) {
    return parts_->DirectoryArea().CreateUserWithProfile(groups, displayName, login, password,
                                                         number, timeLimit, grants, profile);
}

// The three options are ints here but booleans in CreateUser, and timeLimit is signed here but
// unsigned there. Values outside a plain yes or no, or below zero, can thus be expressed and reach
// the Directory unconverted.
EditResult Processor::EditUser(
    long userId, const std::vector<Proto::Group>& groups, std::string_view name,
    std::string_view login, std::string_view password, int number, long timeLimit,
    int allowCreateConference, int useOnlyTcp, int useConsolidator, std::string_view guid,
    std::string_view avatar, std::string_view position, std::string_view phone,
    std::string_view email, std::string_view bio, std::string_view birthDate,
    std::string_view gender, std::string_view digitalFootprint, bool hasAvatar, bool hasPosition,
    bool hasPhone, bool hasEmail, bool hasBio, bool hasBirthDate, bool hasGender,
    bool hasDigitalFootprint, long grants, bool replaceGroups) {
    // Passed on in exactly the declared order. Long runs of string_view and bool sit side by side,
    // so a new field must be added at the same place in the declaration, the definition and this
    // call; a mismatch between two of the same type would compile silently.
    return parts_->DirectoryArea().EditUser(
        userId, groups, name, login, password, number, timeLimit, allowCreateConference, useOnlyTcp,
        useConsolidator, guid, avatar, position, phone, email, bio, birthDate, gender,
        digitalFootprint, hasAvatar, hasPosition, hasPhone, hasEmail, hasBio, hasBirthDate,
        hasGender, hasDigitalFootprint, grants, replaceGroups);
}

void Processor::DeleteUser(long userId) { parts_->DirectoryArea().DeleteUser(userId); }

// Uses the Directory's EndOtherSessions with a null last argument: this call comes with no session
// of its own to name, only a user id and a time.
void Processor::EndUserSessions(long userId, int64_t changedAt) {
    parts_->DirectoryArea().EndOtherSessions(userId, changedAt, nullptr);
}

void Processor::RefreshContactLists() { parts_->DirectoryArea().RefreshContactLists(); }

void Processor::LoadUsersList(std::string_view text) {
    parts_->DirectoryArea().LoadUsersList(text);
}

// There is no user id parameter, so whatever the setting applies to has to be carried by the key
// or the value.
void Processor::ChangeUserSetting(std::string_view key, std::string_view value) {
    parts_->DirectoryArea().ChangeUserSetting(key, value);
}

// The client's own route to changing a user: it brings a Session and a protocol command, where
// EditUser takes a user id and separate fields. Each has its own operation in the Directory.
void Processor::UserUpdate(Session session, const Proto::USER_UPDATE_REQUEST::Command& cmd) {
    parts_->DirectoryArea().UserUpdate(session, cmd);
}

void Processor::GroupList(Session session) { parts_->DirectoryArea().GroupList(session); }

void Processor::SearchContact(Session session, const Proto::SEARCH_CONTACT::Command& cmd) {
    parts_->DirectoryArea().SearchContact(session, cmd);
}

void Processor::UpdateContacts(Session session, const Proto::CONTACTS_UPDATE::Command& cmd) {
    parts_->DirectoryArea().UpdateContacts(session, cmd);
}

void Processor::UpdateGroup(Session session, const Proto::GROUP_UPDATE_REQUEST::Command& cmd) {
    parts_->DirectoryArea().UpdateGroup(session, cmd);
}

}  // namespace Processor
