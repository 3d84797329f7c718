#include "push.hpp"

namespace kelpcast {

class FCMClient {};

FCMGlobalInit::FCMGlobalInit() = default;
FCMGlobalInit::~FCMGlobalInit() = default;

Result<std::shared_ptr<FCMClient>> getFCMClient() {
    return {nullptr, Error("FCM delivery is not available in this build yet")};
}

Result<std::vector<SendResult>> pushFCM(FCMClient&, const std::map<std::string, std::string>&,
                                        const std::vector<std::string>&, size_t, size_t,
                                        const std::map<std::string, std::string>&, const std::string&) {
    return {{}, Error("FCM delivery is not available in this build yet")};
}

}  // namespace kelpcast
