#include "brindle/internal/common/identification.hpp"

#include "brindle/internal/common/common.hpp"

namespace brindle::common {

void AwaitIdentification(const SessionPtr& session, types::Message timeoutReply) {
    // The timer lives in the session itself, so it must not own the session. The
    // closing line is written even when the connection has gone meanwhile.
    std::weak_ptr<Session> weak = session;
    std::string remoteAddr = session->RemoteAddr();
    auto timer = session->AfterFunc(session->Identity().Wait(), [weak, remoteAddr, timeoutReply] {
        auto s = weak.lock();
        if (s && !s->Identity().Expire()) return;
        OutputWebSocketLogf("Start connection closing. reason: [not auth] RemoteAddr: [{}]", remoteAddr);
        if (!s) return;
        s->Write(timeoutReply);
        s->Close();
    });
    session->Identity().Arm(std::move(timer));
}

}  // namespace brindle::common
