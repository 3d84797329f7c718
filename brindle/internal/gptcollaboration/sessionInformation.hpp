#pragma once

#include <string>

#include "brindle/pkg/types/session.hpp"

// What an assistant page's connection keeps about itself.
namespace brindle::gptcollaboration {

// The identity that the page's last confirmed "connect" stated. Written by that
// connect under the registry's exclusive lock and read under the same lock (the
// registry's own changes and a closing page's removal), never without it.
struct SessionInformation {
    bool Identified = false;  // a connect was confirmed; the two IDs below are set
    std::string UserID;       // the stated "user_id"
    std::string SessionID;    // the stated "session_id" (credential)
};

namespace sessionInformation {

// The connection's state, made empty on first use.
SessionInformation& Of(Session& session);

}  // namespace sessionInformation
}  // namespace brindle::gptcollaboration
