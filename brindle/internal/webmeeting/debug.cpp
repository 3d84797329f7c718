/*
 * Writes the registry as one multi-line log message: first the connections, then the meetings,
 * with a total after each section. LoggingData takes the reader lock and passes a single Layout
 * through the helpers, which only append to it and rely on the caller's lock. Both maps are
 * unordered, so the order of the blocks carries no meaning and may differ from one dump to the
 * next.
 */
#include "brindle/internal/webmeeting/debug.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "brindle/internal/webmeeting/sessionInformation.hpp"
#include "brindle/pkg/logger/logger.hpp"
#include "brindle/pkg/mapper/mapper.hpp"

namespace brindle::webmeeting {
namespace {

// The dump keeps its documented layout over many lines; its values are escaped.
using Out = logger::Layout&;

// Ids are parted by spaces: two ids a and b give "[a b]", an empty list gives "[]".
std::string list(const std::vector<std::string>& ids) { return fmt::format("[{}]", fmt::join(ids, " ")); }

void connections(Out out, const Dataset& dataset) {
    out.Append("\n\t=================== Connections ======================");
    for (const auto& [clientID, connection] : dataset.Connections) {
        auto info = sessionInformation::Get(*connection.Session);
        // The registry's own key and connect id stand beside the values held by the session, so a
        // mismatch between the two shows up in the dump.
        out.Append("\n\t\t=============== Connection [{}] ==================\n\t\t\tconnectID                 : "
                       "{}\n\t\t\tsessionInfo.ClientID      : {}\n\t\t\tsessionInfo.ConnectID     : "
                       "{}\n\t\t\tsessionInfo.Role          : {}\n\t\t\tsessionInfo.EventMetaData : {}",
                       clientID, connection.ConnectID, info.ClientID, info.ConnectID, info.Role,
                       info.EventMetaData ? mapper::Marshal(*info.EventMetaData) : "null");
    }
    // This also opens the meetings section, so it has to be written before the first meeting
    // block.
    out.Append("\n\n\tTotal number of connections: {}\n\n\n\t==================== Meetings ========================",
                   dataset.Connections.size());
}

void meeting(Out out, const std::string& connectID, const Meeting& m) {
    out.Append("\n\t\t=============== Meeting [{}] ==================\n\t\t\tChair       : {}\n\t\t\tNormal      : "
                   "{}\n\t\t\tResolution  : {}\n\t\t\tFrameRate   : {}\n\t\t\tUserIDMap -------------------------",
                   connectID, list(m.Chair), list(m.Normal), m.VideoQuality.Resolution, m.VideoQuality.FrameRate);
    if (m.UserIDMap.empty()) {
        out.Append("\n\t\t\t\tNo Item");
    } else {
        out.Append("\n\t\t\t\t[clientID]           : [userID]");
        // Short user ids are padded on the left to eight columns, so "u1" gets six spaces; longer
        // ones are printed whole and push the column out.
        for (const auto& [clientID, userID] : m.UserIDMap) out.Append("\n\t\t\t\t{} : {:>8}", clientID, userID);
    }
    out.Append("\n\t\t\tWebRTCStatus -------------------------");
    for (const auto& status : m.WebRTCStatus) {
        out.Append("\n\t\t\t\tID: {}\n\t\t\t\tOfferTo -------------------------", status.ID);
        if (status.OfferTo.empty()) {
            out.Append("\n\t\t\t\t\tNo Item");
        } else {
            out.Append("\n\t\t\t\t\t[clientID]           : [state]");
            for (const auto& [peer, state] : status.OfferTo) out.Append("\n\t\t\t\t\t{} : {:>7}", peer, state);
        }
        out.Append("\n\t\t\t\t---------------------------------\n\t\t\t\t");
    }
}

}  // namespace

void LoggingData(Dataset& dataset, const SessionPtr&, std::source_location where) {
    // Held until the function returns, printing included, so writers of the registry wait for the
    // whole dump.
    std::shared_lock lock(dataset.Mutex);
    logger::Layout out;
    connections(out, dataset);
    for (const auto& [connectID, m] : dataset.Meetings) meeting(out, connectID, m);
    out.Append("\n\n\tTotal number of meetings: {}\n\t", dataset.Meetings.size());
    logger::PrintWithCallStack("debug", out, where);
}

}  // namespace brindle::webmeeting
