#include "brindle/internal/webmeeting/debug.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "brindle/internal/webmeeting/sessionInformation.hpp"
#include "brindle/pkg/logger/logger.hpp"
#include "brindle/pkg/mapper/mapper.hpp"

namespace brindle::webmeeting {
namespace {

using Out = std::back_insert_iterator<std::string>;

std::string list(const std::vector<std::string>& ids) { return fmt::format("[{}]", fmt::join(ids, " ")); }

void connections(Out out, const Dataset& dataset) {
    fmt::format_to(out, "\n\t=================== Connections ======================");
    for (const auto& [clientID, connection] : dataset.Connections) {
        auto info = sessionInformation::Get(*connection.Session);
        fmt::format_to(out,
                       "\n\t\t=============== Connection [{}] ==================\n\t\t\tconnectID                 : "
                       "{}\n\t\t\tsessionInfo.ClientID      : {}\n\t\t\tsessionInfo.ConnectID     : "
                       "{}\n\t\t\tsessionInfo.Role          : {}\n\t\t\tsessionInfo.EventMetaData : {}",
                       clientID, connection.ConnectID, info.ClientID, info.ConnectID, info.Role,
                       info.EventMetaData ? mapper::Marshal(*info.EventMetaData) : "null");
    }
    fmt::format_to(out,
                   "\n\n\tTotal number of connections: {}\n\n\n\t==================== Meetings ========================",
                   dataset.Connections.size());
}

void meeting(Out out, const std::string& connectID, const Meeting& m) {
    fmt::format_to(out,
                   "\n\t\t=============== Meeting [{}] ==================\n\t\t\tChair       : {}\n\t\t\tNormal      : "
                   "{}\n\t\t\tResolution  : {}\n\t\t\tFrameRate   : {}\n\t\t\tUserIDMap -------------------------",
                   connectID, list(m.Chair), list(m.Normal), m.VideoQuality.Resolution, m.VideoQuality.FrameRate);
    if (m.UserIDMap.empty()) {
        fmt::format_to(out, "\n\t\t\t\tNo Item");
    } else {
        fmt::format_to(out, "\n\t\t\t\t[clientID]           : [userID]");
        for (const auto& [clientID, userID] : m.UserIDMap) fmt::format_to(out, "\n\t\t\t\t{} : {:>8}", clientID, userID);
    }
    fmt::format_to(out, "\n\t\t\tWebRTCStatus -------------------------");
    for (const auto& status : m.WebRTCStatus) {
        fmt::format_to(out, "\n\t\t\t\tID: {}\n\t\t\t\tOfferTo -------------------------", status.ID);
        if (status.OfferTo.empty()) {
            fmt::format_to(out, "\n\t\t\t\t\tNo Item");
        } else {
            fmt::format_to(out, "\n\t\t\t\t\t[clientID]           : [state]");
            for (const auto& [peer, state] : status.OfferTo) fmt::format_to(out, "\n\t\t\t\t\t{} : {:>7}", peer, state);
        }
        fmt::format_to(out, "\n\t\t\t\t---------------------------------\n\t\t\t\t");
    }
}

}  // namespace

void LoggingData(Dataset& dataset, const SessionPtr&, std::source_location where) {
    std::shared_lock lock(dataset.Mutex);
    std::string text;
    Out out(text);
    connections(out, dataset);
    for (const auto& [connectID, m] : dataset.Meetings) meeting(out, connectID, m);
    fmt::format_to(out, "\n\n\tTotal number of meetings: {}\n\t", dataset.Meetings.size());
    logger::PrintWithCallStack("debug", text, where);
}

}  // namespace brindle::webmeeting
