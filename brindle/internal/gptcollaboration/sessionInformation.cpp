/*
 * Finds a page's identity record inside its own session.
 */
#include "brindle/internal/gptcollaboration/sessionInformation.hpp"

namespace brindle::gptcollaboration::sessionInformation {

// The type selects the state; callers change it through the reference.
SessionInformation& Of(Session& session) { return session.ModuleState<SessionInformation>(); }

}  // namespace brindle::gptcollaboration::sessionInformation
