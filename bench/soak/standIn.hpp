#pragma once

#include <string>

#include "brindle/internal/httpClient/testing/testServer.hpp"

// The suite's web application as the soak's clients need it: every session is
// live and belongs to the user its id names, every meeting runs, every
// signalling client is admitted. Who is who follows from the ids:
//
//   /vode               session "vs-<user>"; meeting "V<n>" is presented by "vp<n>"
//   /signaling          admitted with event_metadata, so its departure is reported too
//   /gpt-collaboration  session "gs-<user>" belongs to <user>
namespace brindle::soak {

inline constexpr const char* kVodePath = "/cgi-bin/tvxa/tvxarsvwr.cgi";
inline constexpr const char* kWebhookPath = "/cgi-bin/tvxa/zvmtgrwebhook.cgi";

testhttp::Reply SuiteAnswer(const testhttp::RecordedRequest& request);

}  // namespace brindle::soak
