#include <gtest/gtest.h>

#include <random>

#include "brindle/internal/gptcollaboration/dataset.hpp"
#include "brindle/internal/gptcollaboration/notice.hpp"
#include "brindle/internal/gptcollaboration/sessionInformation.hpp"
#include "brindle/pkg/types/memorySession.hpp"

// Random registrations (new pages, pages stating their user again with another
// session, pages moving to another user) and departures; after each step the
// user that a session's notices go to must be the one a walk over every listed
// page finds first, and the index must hold nothing that no page stated.
namespace brindle::gptcollaboration {
namespace {

// The first user in user id order with a listed page that stated the session id.
std::string firstByWalk(const Dataset& dataset, const std::string& sessionID) {
    for (const auto& [userID, list] : dataset.Connections) {
        for (const auto& page : list) {
            if (sessionInformation::Of(*page).SessionID == sessionID) return userID;
        }
    }
    return {};
}

TEST(UsersBySession, AgreesWithAWalkOverEveryListedPage) {
    std::mt19937 rng(7);
    const std::vector<std::string> users = {"u1", "u2", "u3"};
    const std::vector<std::string> sessionIDs = {"s1", "s2", "s3", "s4"};
    Dataset dataset;
    std::vector<SessionPtr> pages;
    for (int i = 0; i < 8; ++i) pages.push_back(std::make_shared<types::MemorySession>());
    for (int step = 0; step < 3000; ++step) {
        const SessionPtr& page = pages[rng() % pages.size()];
        if (rng() % 4 == 0) {
            dataset::Unregister(dataset, page);
            sessionInformation::Of(*page) = {};  // the page closed; a later registration is a new page
        } else {
            dataset::Register(dataset, page, users[rng() % users.size()], sessionIDs[rng() % sessionIDs.size()]);
        }
        for (const auto& sessionID : sessionIDs) {
            auto [userID, err] = notice::getUserIDFromSessionID(dataset, sessionID);
            ASSERT_EQ(err ? std::string() : userID, firstByWalk(dataset, sessionID))
                << "step " << step << " session " << sessionID;
        }
        for (const auto& [sessionID, byUser] : dataset.UsersBySession) {
            ASSERT_FALSE(byUser.empty()) << sessionID;
            for (const auto& [userID, count] : byUser) ASSERT_GT(count, 0) << sessionID << " " << userID;
        }
    }
}

}  // namespace
}  // namespace brindle::gptcollaboration
