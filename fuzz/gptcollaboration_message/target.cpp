// The messages of assistant pages: three pages send the input's lines to the
// module, which asks a scripted suite to confirm sessions; then the timers fire
// and every page leaves.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brindle/internal/gptcollaboration/websocketAPI.hpp"
#include "brindle/pkg/types/memorySession.hpp"
#include "support/gptPeers.hpp"

using namespace brindle;

// Outside the extern "C" function: gcc gives coroutine lambdas of such a
// function clashing symbol names.
static int testOneInput(const uint8_t* data, size_t size) {
    static bool ready = (fuzz::SetUpGPTPeers(), true);
    static unsigned runs = 0;
    (void)ready;
    if (++runs % 1000 == 0) fuzz::TruncateLogs();

    boost::asio::io_context io;
    gptcollaboration::Dataset dataset;
    std::vector<std::shared_ptr<types::MemorySession>> pages;
    for (int i = 0; i < 3; ++i) {
        pages.push_back(std::make_shared<types::MemorySession>("127.0.0.1:" + std::to_string(50000 + i)));
        fuzz::RunToEnd(io, gptcollaboration::OnConnect(pages.back()));
    }
    for (auto& step : fuzz::Steps(data, size, pages.size())) {
        fuzz::RunToEnd(io, gptcollaboration::OnMessage(dataset, pages[step.connection], std::move(step.text)));
    }
    for (auto& p : pages) p->FireTimers();
    for (auto& p : pages) {
        p->Close();
        fuzz::RunToEnd(io, gptcollaboration::OnDisconnect(dataset, p));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return testOneInput(data, size); }
