/*
 * Looks up meetings by connect id, with a logging lookup built on the silent one; the returned
 * pointer leads into the map and dies with its entry.
 */
#include "brindle/internal/webmeeting/dataset.hpp"

#include "brindle/internal/common/common.hpp"

namespace brindle::webmeeting {

Meeting* Dataset::FindMeeting(const std::string& connectID) {
    auto it = Meetings.find(connectID);
    return it == Meetings.end() ? nullptr : &it->second;
}

Meeting* Dataset::GetMeeting(const std::string& connectID) {
    Meeting* m = FindMeeting(connectID);
    if (m == nullptr) common::ErrorWithLogf("No meeting information found. connectID: [{}]", connectID);
    return m;
}

}  // namespace brindle::webmeeting
